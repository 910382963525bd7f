// platform/posix/posix_launch.cpp: Linux starting the game (as it stands, through Wine or through
// QUELM_LAUNCHER) in a process group of its own, and ending that group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/worker_gate.h"

extern char **environ;

// The game is started the way a Linux player runs it: a Windows program (a file that begins
// with "MZ") through `wine`, anything else as it stands, and every launch through the program
// that QUELM_LAUNCHER names when that is set (an emulator's script, say). It runs in a process
// group of its own, which the quit command ends as a whole: a launcher may start the game's
// process under it, so the leader alone is not always the game. It starts as a program of its
// own would: every signal at its default and none blocked, whatever the bridge ignores or
// blocks for itself.

// Every word of the command line takes a character and a separator, so no line that fits
// kCommandLineSize has more words than this: none is ever cut.
constexpr int kMaxGameArguments = kCommandLineSize / 2;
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
static pid_t GameUnreaped;   // the game's pid until its end is collected; 0 then, and when none runs
static char GameEnd[96];     // how the game ended, as PlatformGameEnded hands it over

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
    if (!SplitWords(GameWords, GameArguments, kMaxGameArguments, &count)) {
        *failureText = "the game's command line has too many words";
        return nullptr;
    }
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
        // The game is reaped by PlatformGameEnded (the poll loop asks), which needs its exit
        // status kept: whatever SIGCHLD the bridge was started with, an ignored one would have
        // the kernel reap the game and drop the status.
        signal(SIGCHLD, SIG_DFL);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group: a Ctrl+C meant for the bridge leaves the game running.
        posix_spawnattr_setpgroup(&attributes, 0);
        // The bridge blocks the signals its main thread waits for and ignores SIGPIPE and
        // SIGCHLD; a game (or a launcher script) that waits for a child of its own would get
        // ECHILD under the ignored SIGCHLD.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        int error = searchPath ? posix_spawnp(&pid, program, nullptr, &attributes, SpawnArguments, environ)
                               : posix_spawn(&pid, program, nullptr, &attributes, SpawnArguments, environ);
        if (error == 0) {
            GameGroup = pid;
            GameUnreaped = pid;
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
    // Ended by the bridge, not by itself: reaped here, told nowhere.
    if (GameUnreaped > 0 && waitpid(GameUnreaped, nullptr, WNOHANG) != 0) GameUnreaped = 0;
    GateLeave();
}

int PlatformGameEnded(const char **howText) {
    GateEnter();
    int status = 0;
    // The pid names the game until it is reaped here: no other process can have it meanwhile.
    pid_t reaped = GameUnreaped > 0 ? waitpid(GameUnreaped, &status, WNOHANG) : 0;
    // -1: it was reaped elsewhere, and how it ended is not known.
    if (reaped != 0) GameUnreaped = 0;
    int ended = reaped > 0;
    if (ended) {
        if (WIFSIGNALED(status))
            std::snprintf(GameEnd, sizeof GameEnd, "signal %d, %s", WTERMSIG(status), strsignal(WTERMSIG(status)));
        else std::snprintf(GameEnd, sizeof GameEnd, "exit status %d", WEXITSTATUS(status));
        *howText = GameEnd;
    }
    GateLeave();
    return ended;
}
