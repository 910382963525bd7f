// platform/posix/posix_system.cpp: Linux files, time, the worker thread, priorities and the
// game process.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/worker_gate.h"

extern char **environ;

// --- The worker gate ---------------------------------------------------------------------

static pthread_mutex_t GateMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t GateCondition;
static pthread_once_t GateConditionOnce = PTHREAD_ONCE_INIT;
static int GateClosed;                // guarded by GateMutex
static thread_local int IsWorkerThread;

static void InitGateCondition() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&GateCondition, &attributes);
    pthread_condattr_destroy(&attributes);
}

// Called with GateMutex held and the gate closed: never returns.
[[noreturn]] static void ParkForever() {
    for (;;) pthread_cond_wait(&GateCondition, &GateMutex);
}

void GateMarkWorker() {
    pthread_once(&GateConditionOnce, InitGateCondition);
    IsWorkerThread = 1;
}

void GateEnter() {
    if (!IsWorkerThread) return;
    pthread_mutex_lock(&GateMutex);
    if (GateClosed) ParkForever();
}

void GateLeave() {
    if (IsWorkerThread) pthread_mutex_unlock(&GateMutex);
}

static timespec MonotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

static timespec AddMilliseconds(timespec when, std::uint32_t milliseconds) {
    when.tv_sec += milliseconds / 1000;
    when.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

void GateSleep(std::uint32_t milliseconds) {
    timespec deadline = AddMilliseconds(MonotonicNow(), milliseconds);
    if (!IsWorkerThread) {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        return;
    }
    pthread_mutex_lock(&GateMutex);
    for (;;) {
        if (GateClosed) ParkForever();
        if (pthread_cond_timedwait(&GateCondition, &GateMutex, &deadline) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&GateMutex);
}

void GateClose() {
    pthread_once(&GateConditionOnce, InitGateCondition);
    pthread_mutex_lock(&GateMutex);
    GateClosed = 1;
    pthread_cond_broadcast(&GateCondition);
    pthread_mutex_unlock(&GateMutex);
}

// --- Files -------------------------------------------------------------------------------

PlatformFile PlatformOpenSharedFile(const char *name) {
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd < 0 ? kNoFile : fd;
}

void PlatformSeekFile(PlatformFile file, std::uint32_t offset) {
    GateEnter();
    lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET);
    GateLeave();
}

int PlatformReadFile(PlatformFile file, void *data, std::uint32_t size) {
    GateEnter();
    ssize_t got = read(static_cast<int>(file), data, size);
    GateLeave();
    return got >= 0;
}

int PlatformWriteFile(PlatformFile file, const void *data, std::uint32_t size, std::uint32_t *written) {
    GateEnter();
    ssize_t put = write(static_cast<int>(file), data, size);
    GateLeave();
    *written = put > 0 ? static_cast<std::uint32_t>(put) : 0;
    return put >= 0;
}

void PlatformCloseFile(PlatformFile file) {
    if (file != kNoFile) close(static_cast<int>(file));
}

// --- Time --------------------------------------------------------------------------------

std::uint32_t PlatformMilliseconds() {
    timespec now = MonotonicNow();
    std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(milliseconds);
}

void PlatformSleep(std::uint32_t milliseconds) { GateSleep(milliseconds); }

// --- The worker thread and priorities ------------------------------------------------------

static void (*WorkerBody)();
static pid_t MainThreadId;

static void *WorkerTrampoline(void *) {
    GateMarkWorker();
    WorkerBody();
    return nullptr;
}

int PlatformStartWorker(void (*body)()) {
    pthread_once(&GateConditionOnce, InitGateCondition);
    MainThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    WorkerBody = body;
    pthread_t thread;
    return pthread_create(&thread, nullptr, WorkerTrampoline, nullptr) == 0;
}

void PlatformEndWorker() { GateClose(); }

void PlatformExitWorker(int exitCode) {
    static int workerExitCode;
    workerExitCode = exitCode;
    pthread_exit(&workerExitCode);
}

// Linux keeps a nice value per thread: the worker gets the most, the main thread standing in
// for the process class a little less. Without the privilege to raise them nothing changes.
constexpr int kWorkerNice = -15;
constexpr int kProcessNice = -10;

void PlatformRaisePriority() {
    GateEnter();
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kWorkerNice);
    setpriority(PRIO_PROCESS, static_cast<id_t>(MainThreadId), kProcessNice);
    GateLeave();
}

void PlatformNormalPriority() {
    GateEnter();
    setpriority(PRIO_PROCESS, static_cast<id_t>(MainThreadId), 0);
    GateLeave();
}

// --- The game process ----------------------------------------------------------------------

constexpr int kMaxGameArguments = 64;
constexpr int kPathSize = 4096;

static char GameWords[kCommandLineSize];
static char *GameArguments[kMaxGameArguments + 1];
static char GamePath[kPathSize];
static int GamePidFd = -1;  // a pid file descriptor: signals can never reach a recycled pid
static char LaunchFailure[256];
static int CandidateDenied;  // a file of the name was there but could not be run

// As execvp: a file that is there but cannot be run makes the search fail with EACCES.
static int IsExecutable(const char *path) {
    if (access(path, X_OK) == 0) return 1;
    if (errno != ENOENT && errno != ENOTDIR) CandidateDenied = 1;
    return 0;
}

static int JoinPath(char *out, const char *directory, std::size_t directoryLength, const char *name) {
    int n = std::snprintf(out, kPathSize, "%.*s/%s", static_cast<int>(directoryLength), directory, name);
    return n > 0 && n < kPathSize;
}

// Looks for `name` where Windows would: the bridge's own directory, the current directory,
// then each directory of PATH. A name with a slash is taken as it stands.
static int FindProgram(const char *name) {
    if (std::strchr(name, '/')) {
        std::snprintf(GamePath, kPathSize, "%s", name);
        return IsExecutable(GamePath);
    }
    static char self[kPathSize];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        const char *slash = std::strrchr(self, '/');
        if (slash && JoinPath(GamePath, self, static_cast<std::size_t>(slash - self), name) && IsExecutable(GamePath))
            return 1;
    }
    if (JoinPath(GamePath, ".", 1, name) && IsExecutable(GamePath)) return 1;
    const char *path = std::getenv("PATH");
    while (path && *path) {
        const char *end = std::strchr(path, ':');
        std::size_t length = end ? static_cast<std::size_t>(end - path) : std::strlen(path);
        if (length > 0 && JoinPath(GamePath, path, length, name) && IsExecutable(GamePath)) return 1;
        path = end ? end + 1 : nullptr;
    }
    return 0;
}

int PlatformLaunchGame(const char *commandLine, const char **failureText) {
    GateEnter();
    std::snprintf(GameWords, sizeof GameWords, "%s", commandLine);
    int count = 0;
    for (char *word = std::strtok(GameWords, " "); word && count < kMaxGameArguments; word = std::strtok(nullptr, " "))
        GameArguments[count++] = word;
    GameArguments[count] = nullptr;
    int ok = 0;
    int error = ENOENT;
    CandidateDenied = 0;
    if (count > 0 && FindProgram(GameArguments[0])) {
        // Children are reaped by the kernel, so a game that ends by itself leaves no zombie.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ignore.sa_flags = SA_NOCLDWAIT;
        sigaction(SIGCHLD, &ignore, nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group: a Ctrl+C meant for the bridge leaves the game running.
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        error = posix_spawn(&pid, GamePath, nullptr, &attributes, GameArguments, environ);
        if (error == 0) {
            GamePidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            ok = 1;
        }
        posix_spawnattr_destroy(&attributes);
    } else if (CandidateDenied) {
        error = EACCES;
    }
    if (!ok) {
        std::snprintf(LaunchFailure, sizeof LaunchFailure, "%s", std::strerror(error));
        *failureText = LaunchFailure;
    }
    GateLeave();
    return ok;
}

void PlatformTerminateGame() {
    GateEnter();
    if (GamePidFd >= 0) {
        syscall(SYS_pidfd_send_signal, GamePidFd, SIGKILL, nullptr, 0);
        pollfd ended = {GamePidFd, POLLIN, 0};
        poll(&ended, 1, 1000);
        close(GamePidFd);
        GamePidFd = -1;
    }
    GateLeave();
}
