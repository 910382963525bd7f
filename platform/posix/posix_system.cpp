// platform/posix/posix_system.cpp: Linux files, time, the worker thread, priorities and the
// game process.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
//
// The game is started the way a Linux player runs it: a Windows program (a file that begins
// with "MZ") through `wine`, anything else as it stands, and every launch through the program
// that QUELM_LAUNCHER names when that is set (an emulator's script, say). It runs in a process
// group of its own, which the quit command ends as a whole: a launcher may start the game's
// process under it, so the leader alone is not always the game.

constexpr int kMaxGameArguments = 64;
constexpr int kMaxLauncherWords = 16;
constexpr int kPathSize = 4096;
constexpr int kLauncherSize = 1024;
constexpr char kLauncherVariable[] = "QUELM_LAUNCHER";

constexpr int PROGRAM_NONE = 0;
constexpr int PROGRAM_NATIVE = 1;    // executed as it stands
constexpr int PROGRAM_WINDOWS = 2;   // needs wine (or a launcher); no execute bit needed

static char GameWords[kCommandLineSize];
static char *GameArguments[kMaxGameArguments + 1];
static char LauncherWords[kLauncherSize];
static char *LauncherArguments[kMaxLauncherWords + 1];
static char *SpawnArguments[kMaxLauncherWords + 1 + kMaxGameArguments + 1];
static char GamePath[kPathSize];
static char WinePath[kPathSize];
static char LaunchFailure[kPathSize + 64];
static int CandidateDenied;  // a file of the name was there but could not be started
static int GameKind;         // PROGRAM_ of the game FindGame found
static char WineWord[] = "wine";
static int GamePidFd = -1;   // a pid file descriptor: signals can never reach a recycled pid
static pid_t GameGroup;      // the game's process group (its leader's pid); 0 when none was started

// Splits `text` in place on spaces; 0 when there are more than `capacity` words.
static int SplitWords(char *text, char **words, int capacity, int *count) {
    *count = 0;
    for (char *p = text; *p;) {
        while (*p == ' ') *p++ = 0;
        if (!*p) break;
        if (*count == capacity) return 0;
        words[(*count)++] = p;
        while (*p && *p != ' ') ++p;
    }
    words[*count] = nullptr;
    return 1;
}

// How `path` can be started, PROGRAM_NONE when it cannot (CandidateDenied is set when a file
// is there all the same, as execvp reports EACCES rather than ENOENT for it).
static int ProgramKind(const char *path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        if (errno == EACCES) CandidateDenied = 1;
        return PROGRAM_NONE;
    }
    CandidateDenied = 1;
    if (!S_ISREG(info.st_mode)) return PROGRAM_NONE;
    char magic[2] = {0, 0};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, magic, sizeof magic);
        close(fd);
        if (got == 2 && magic[0] == 'M' && magic[1] == 'Z') return PROGRAM_WINDOWS;
    }
    return access(path, X_OK) == 0 ? PROGRAM_NATIVE : PROGRAM_NONE;
}

static int JoinPath(char *out, const char *directory, std::size_t directoryLength, const char *name) {
    int n = std::snprintf(out, kPathSize, "%.*s/%s", static_cast<int>(directoryLength), directory, name);
    return n > 0 && n < kPathSize;
}

// `name` in the directories of PATH, into `out`: the first that `accept` takes.
static int SearchPath(const char *name, char *out, int (*accept)(const char *)) {
    const char *path = std::getenv("PATH");
    while (path && *path) {
        const char *end = std::strchr(path, ':');
        std::size_t length = end ? static_cast<std::size_t>(end - path) : std::strlen(path);
        if (length > 0 && JoinPath(out, path, length, name) && accept(out)) return 1;
        path = end ? end + 1 : nullptr;
    }
    return 0;
}

static int IsGame(const char *path) { return (GameKind = ProgramKind(path)) != PROGRAM_NONE; }

static int IsNativeProgram(const char *path) { return ProgramKind(path) == PROGRAM_NATIVE; }

// Looks for the game where Windows would: the bridge's own directory, the current directory,
// then each directory of PATH. A name with a slash is taken as it stands. Returns 0 when found
// (GamePath names it), else the error number execvp would give.
static int FindGame(const char *name) {
    CandidateDenied = 0;
    if (std::strchr(name, '/')) {
        std::snprintf(GamePath, kPathSize, "%s", name);
        if (IsGame(GamePath)) return 0;
        return CandidateDenied ? EACCES : ENOENT;
    }
    static char self[kPathSize];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        const char *slash = std::strrchr(self, '/');
        if (slash && JoinPath(GamePath, self, static_cast<std::size_t>(slash - self), name) && IsGame(GamePath))
            return 0;
    }
    // The current directory by its name: the path is the game's first argument under wine or a
    // launcher, which may change directory before they read it.
    static char here[kPathSize];
    const char *current = getcwd(here, sizeof here) ? here : ".";
    if (JoinPath(GamePath, current, std::strlen(current), name) && IsGame(GamePath)) return 0;
    if (SearchPath(name, GamePath, IsGame)) return 0;
    return CandidateDenied ? EACCES : ENOENT;
}

static const char *Failure(const char *program, int error) {
    if (program)
        std::snprintf(LaunchFailure, sizeof LaunchFailure, "%s: %s", program, std::strerror(error));
    else
        std::snprintf(LaunchFailure, sizeof LaunchFailure, "%s", std::strerror(error));
    return LaunchFailure;
}

// SpawnArguments: the `count` words of `first`, then the game's path and its arguments.
static void ArgumentsThrough(char **first, int count) {
    int used = 0;
    for (int i = 0; i < count; ++i) SpawnArguments[used++] = first[i];
    SpawnArguments[used++] = GamePath;
    for (char **argument = GameArguments + 1; *argument; ++argument) SpawnArguments[used++] = *argument;
    SpawnArguments[used] = nullptr;
}

// Fills SpawnArguments and names the program to run; null with `failureText` set when the
// game cannot be started. `searchPath` tells whether the name still goes through PATH.
static const char *PrepareLaunch(const char *commandLine, int *searchPath, const char **failureText) {
    std::snprintf(GameWords, sizeof GameWords, "%s", commandLine);
    int count = 0;
    SplitWords(GameWords, GameArguments, kMaxGameArguments, &count);
    if (count == 0) {
        *failureText = Failure(nullptr, ENOENT);
        return nullptr;
    }
    int error = FindGame(GameArguments[0]);
    if (error) {
        *failureText = Failure(nullptr, error);
        return nullptr;
    }
    const char *launcher = std::getenv(kLauncherVariable);
    if (launcher && *launcher) {
        int words = 0;
        int fits = std::snprintf(LauncherWords, sizeof LauncherWords, "%s", launcher) < kLauncherSize &&
                   SplitWords(LauncherWords, LauncherArguments, kMaxLauncherWords, &words);
        if (!fits || words == 0) {
            std::snprintf(LaunchFailure, sizeof LaunchFailure, "%s is too long or only spaces", kLauncherVariable);
            *failureText = LaunchFailure;
            return nullptr;
        }
        ArgumentsThrough(LauncherArguments, words);
        *searchPath = 1;
        return LauncherArguments[0];
    }
    *searchPath = 0;
    if (GameKind == PROGRAM_WINDOWS) {
        if (!SearchPath(WineWord, WinePath, IsNativeProgram)) {
            *failureText = "a Windows program, and no wine on PATH";
            return nullptr;
        }
        char *wine = WineWord;
        ArgumentsThrough(&wine, 1);
        return WinePath;
    }
    int used = 0;
    for (char **argument = GameArguments; *argument; ++argument) SpawnArguments[used++] = *argument;
    SpawnArguments[used] = nullptr;
    return GamePath;
}

int PlatformLaunchGame(const char *commandLine, const char **failureText) {
    GateEnter();
    int searchPath = 0;
    const char *program = PrepareLaunch(commandLine, &searchPath, failureText);
    int ok = 0;
    if (program) {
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
        int error = searchPath ? posix_spawnp(&pid, program, nullptr, &attributes, SpawnArguments, environ)
                               : posix_spawn(&pid, program, nullptr, &attributes, SpawnArguments, environ);
        if (error == 0) {
            GameGroup = pid;
            GamePidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            ok = 1;
        } else {
            // The game's own failure is told bare; one of wine's or the launcher's names it.
            *failureText = Failure(program == GamePath ? nullptr : program, error);
        }
        posix_spawnattr_destroy(&attributes);
    }
    GateLeave();
    return ok;
}

void PlatformTerminateGame() {
    GateEnter();
    if (GameGroup > 0) {
        // The group first: what a launcher started (wine's process of the game) goes with it.
        // Wine's server and the prefix's services put themselves in sessions of their own, so
        // they stay for other programs. The group's number cannot be taken by another group
        // while anything of the game is left in it.
        kill(-GameGroup, SIGKILL);
        GameGroup = 0;
    }
    if (GamePidFd >= 0) {
        syscall(SYS_pidfd_send_signal, GamePidFd, SIGKILL, nullptr, 0);
        pollfd ended = {GamePidFd, POLLIN, 0};
        poll(&ended, 1, 1000);
        close(GamePidFd);
        GamePidFd = -1;
    }
    GateLeave();
}
