// platform/posix/posix_system.cpp: Linux files, time, the worker thread and priorities.
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/worker_gate.h"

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

// The mailbox's identity, so that the log cannot be pointed at it (appending to FDE.BIN would
// write into the game's blocks, and rotating it would rename the mailbox away).
static dev_t MailboxDevice;
static ino_t MailboxInode;
static int MailboxKnown;

// What a name that is no plain file names, in words for a status line; null for a plain file.
static const char *KindWords(const struct stat &status) {
    if (S_ISREG(status.st_mode)) return nullptr;
    if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(status.st_mode)) return "a pipe (FIFO), not a file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device, not a file";
    return "not a plain file";
}

PlatformFile PlatformOpenSharedFile(const char *name) {
    // Not waiting for a FIFO's other end; and a FIFO or a device would hold every read of the
    // worker, so only a plain file is the mailbox.
    int fd = open(name, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return kNoFile;
    struct stat status;
    if (fstat(fd, &status) != 0 || KindWords(status)) {
        close(fd);
        return kNoFile;
    }
    MailboxDevice = status.st_dev;
    MailboxInode = status.st_ino;
    MailboxKnown = 1;
    return fd;
}

// An open file description's lock: it conflicts with those of every other open of the file (a
// plain fcntl lock would not with this process's own), and Wine's locks of its Windows
// programs are fcntl locks too, so a Linux quelmctl sees a bridge under Wine as well.
static flock MarkLock(short type, std::uint32_t offset) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    return lock;
}

int PlatformMarkFile(PlatformFile file, std::uint32_t offset) {
    flock lock = MarkLock(F_WRLCK, offset);
    return fcntl(static_cast<int>(file), F_OFD_SETLK, &lock) == 0;
}

int PlatformFileMarked(PlatformFile file, std::uint32_t offset) {
    flock lock = MarkLock(F_WRLCK, offset);
    return fcntl(static_cast<int>(file), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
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
    if (file == kNoFile) return;
    GateEnter();
    close(static_cast<int>(file));
    GateLeave();
}

// Why the open file `fd` is no file the bridge reads or logs to, or null when it is one: a
// plain file, not the mailbox. Anything else could hold the worker for ever (a FIFO nobody
// writes to or reads from, a terminal) or is no place for lines at all.
static const char *NotAPlainFile(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return std::strerror(errno);
    if (const char *kind = KindWords(status)) return kind;
    if (MailboxKnown && status.st_dev == MailboxDevice && status.st_ino == MailboxInode)
        return "the game's mailbox, not a file of its own";
    return nullptr;
}

// Opens `name` without waiting: O_NONBLOCK keeps open() from waiting for a FIFO's other end,
// and what is not a plain file is closed again at once. kNoFile with `failureText` (static
// storage, or the C library's) saying why: a FIFO with no reader fails to open for writing,
// and is named as what it is rather than by the C library's words for that.
static int OpenPlainFile(const char *name, int flags, const char **failureText) {
    int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        int error = errno;
        struct stat status;
        const char *kind = error != ENOENT && stat(name, &status) == 0 ? KindWords(status) : nullptr;
        *failureText = kind ? kind : std::strerror(error);
        errno = error;
        return -1;
    }
    if (const char *why = NotAPlainFile(fd)) {
        close(fd);
        *failureText = why;
        errno = 0;  // the name is there: no ENOENT left over from before
        return -1;
    }
    return fd;
}

int PlatformReadSmallFile(const char *name, char *buffer, int capacity, int *length, int *more,
                          const char **failureText) {
    static char reason[256];
    *length = 0;
    *more = 0;
    const char *why = nullptr;
    GateEnter();
    int fd = OpenPlainFile(name, O_RDONLY, &why);
    int error = fd < 0 ? errno : 0;
    int ok = fd >= 0;
    if (ok) {
        while (*length < capacity) {
            ssize_t got = read(fd, buffer + *length, static_cast<std::size_t>(capacity - *length));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                why = std::strerror(errno);
                ok = 0;
            }
            if (got <= 0) break;
            *length += static_cast<int>(got);
        }
        char extra;
        if (ok && *length == capacity) *more = read(fd, &extra, 1) == 1;
        close(fd);
    }
    GateLeave();
    if (!ok) {
        *failureText = nullptr;
        if (fd >= 0 || error != ENOENT) {
            std::snprintf(reason, sizeof reason, "%s", why);
            *failureText = reason;
        }
    }
    return ok;
}

// --- The log file ------------------------------------------------------------------------

PlatformFile PlatformOpenAppendFile(const char *name, const char **failureText) {
    GateEnter();
    int fd = OpenPlainFile(name, O_WRONLY | O_APPEND | O_CREAT, failureText);
    GateLeave();
    return fd < 0 ? kNoFile : fd;
}

// Standard error is shared with the shell and the game, so its own flags are left alone: a
// pipe or a terminal behind it is opened anew through /proc, giving a description of the
// bridge's own that can be non-blocking. A plain file is written as it is (a write there does
// not wait on a reader, and a new description would not share the file's position). Where the
// reopening fails (a socket) writes are still made only after a poll finds room.
static int OwnOutput(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISREG(status.st_mode)) return fd;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // O_NOCTTY: a bridge in a session of its own must not take the terminal as its own.
    int own = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return own >= 0 ? own : fd;
}

PlatformFile PlatformStandardError(const char **) { return OwnOutput(STDERR_FILENO); }

PlatformFile PlatformStandardOutput(const char **) { return OwnOutput(STDOUT_FILENO); }

int PlatformAppendFile(PlatformFile file, const void *data, std::uint32_t size, int *dropped,
                       const char **failureText) {
    const char *rest = static_cast<const char *>(data);
    int fd = static_cast<int>(file);
    int ok = 1;
    *dropped = 0;
    GateEnter();
    // A short write happens when the disk fills up mid-line; writing the rest either finishes
    // the line or fails with the reason. A pipe or terminal with no room takes nothing more,
    // and the rest is dropped rather than waited for.
    while (size > 0) {
        pollfd room = {fd, POLLOUT, 0};
        if (SystemPollNow(&room, 1) == 0) {
            *dropped = 1;
            break;
        }
        ssize_t put = SystemWrite(fd, rest, size);
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *dropped = 1;
            break;
        }
        if (put <= 0) {
            *failureText = put < 0 ? std::strerror(errno) : "nothing was written";
            ok = 0;
            break;
        }
        rest += put;
        size -= static_cast<std::uint32_t>(put);
    }
    GateLeave();
    return ok;
}

std::uint64_t PlatformFileSize(PlatformFile file) {
    struct stat status;
    GateEnter();
    int result = fstat(static_cast<int>(file), &status);
    GateLeave();
    return result == 0 && status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

int PlatformRenameFile(const char *from, const char *to, const char **failureText) {
    GateEnter();
    int result = std::rename(from, to);
    int error = errno;
    GateLeave();
    if (result == 0) return 1;
    *failureText = std::strerror(error);
    return 0;
}

const char *PlatformLineEnd() { return "\n"; }

// A drive letter is no part of a path here, and a backslash is a character of a file name.
int PlatformTakesWindowsPaths() { return 0; }

// --- Randomness ------------------------------------------------------------------------

int PlatformRandomBytes(void *bytes, std::uint32_t size) {
    auto *at = static_cast<std::uint8_t *>(bytes);
    std::uint32_t filled = 0;
    // getrandom() hands over at most 32 MiB a call and may be cut short by a signal; a kernel
    // older than 3.17 lacks it (ENOSYS), and then the pool is read through /dev/urandom.
    while (filled < size) {
        ssize_t got = getrandom(at + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::uint32_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    if (filled == size) return 1;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    while (filled < size) {
        ssize_t got = read(fd, at + filled, size - filled);
        if (got > 0) filled += static_cast<std::uint32_t>(got);
        else if (got < 0 && errno == EINTR) continue;
        else break;
    }
    close(fd);
    return filled == size;
}

// --- Time --------------------------------------------------------------------------------

std::uint32_t PlatformMilliseconds() {
    timespec now = MonotonicNow();
    std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(milliseconds);
}

void PlatformLocalTime(LocalTime *time) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    if (!localtime_r(&now.tv_sec, &local)) {
        *time = LocalTime{1970, 1, 1, 0, 0, 0, 0};
        return;
    }
    time->year = local.tm_year + 1900;
    time->month = local.tm_mon + 1;
    time->day = local.tm_mday;
    time->hour = local.tm_hour;
    time->minute = local.tm_min;
    time->second = local.tm_sec;
    time->millisecond = static_cast<int>(now.tv_nsec / 1000000L);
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
