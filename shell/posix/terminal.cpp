// shell/posix/terminal.cpp: the Linux front-end: the bridge's panel and title as lines on a
// terminal, error boxes on standard error, and signals ending the bridge as a closed window does.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bridge/worker.h"
#include "log/outside_text.h"
#include "platform/platform.h"
#include "shell/shell.h"

static int ArgumentCount;
static char **Arguments;
static std::atomic<int> DestroyRequested;  // set by the quit command's PostDestroy
// The main thread has no messages to pump: it waits for one of these signals instead of waking
// every 10 ms. The first three end the bridge as a closed window does (the game is left
// running); the last is the worker's PostDestroy knocking.
constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kDestroySignal = SIGUSR1;

// The panel (standard output) and the errors (standard error), as the platform opens them for
// writes that never wait: a pipe nobody reads loses lines, and never holds the worker.
static PlatformFile Panel = kNoFile;
static PlatformFile Errors = kNoFile;
static int PanelIsTerminal;
// The worker and the main thread (titles held back, error boxes, the closing lines) both write
// lines. An ended worker may have parked holding it: the main thread's line is then left out.
static pthread_mutex_t OutputMutex = PTHREAD_MUTEX_INITIALIZER;
constexpr long kOutputWaitNs = 200000000L;

static int LockOutput() {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kOutputWaitNs;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(&OutputMutex, &until) == 0;
}

static char OutputLine[512];

// Title lines under a flood: every answer to a search or a ping sets a title, so the terminal
// writes a burst of them as they come and then at most one a second, the latest title winning;
// the main thread writes the one held back when its turn comes.
constexpr int kTitleLinesBurst = 20;
constexpr std::uint32_t kTitleLineEveryMs = 1000;
static int TitleCredit = kTitleLinesBurst;  // these guarded by OutputMutex
static std::uint32_t TitleCreditAt;          // when credit was last added
static const char *HeldTitle;                // the latest title not yet written for want of credit
static unsigned TitlesNotShown;              // since the last title line

// Writes `prefix` and `text` as one line; text that does not fit is cut, the line end never.
// OutputMutex is held.
static void WriteLine(PlatformFile file, const char *prefix, const char *text) {
    int n = std::snprintf(OutputLine, sizeof OutputLine - 1, "%s%s", prefix, text);
    if (n < 0) return;
    std::size_t length = static_cast<std::size_t>(n) < sizeof OutputLine - 2 ? static_cast<std::size_t>(n)
                                                                             : sizeof OutputLine - 2;
    // Whatever a line carries from outside, the terminal shows it and acts on none of it.
    MakeOutsideTextSafe(OutputLine, length);
    OutputLine[length++] = '\n';
    int dropped = 0;
    const char *failure = nullptr;
    PlatformAppendFile(file, OutputLine, static_cast<std::uint32_t>(length), &dropped, &failure);
}

static void Say(PlatformFile file, const char *prefix, const char *text) {
    if (!LockOutput()) return;
    WriteLine(file, prefix, text);
    pthread_mutex_unlock(&OutputMutex);
}

void DrawStatusLine(const char *text) { Say(Panel, "", text); }

// On the panel like any status line, and on standard error, where a player who redirected the
// panel away still sees why the game did not start.
void DrawErrorLine(const char *text) {
    DrawStatusLine(text);
    Say(Errors, "quelmudp: ", text);
}

// OutputMutex is held.
static int TakeTitleCredit() {
    std::uint32_t now = PlatformMilliseconds();
    std::uint32_t earned = (now - TitleCreditAt) / kTitleLineEveryMs;
    if (TitleCredit + static_cast<std::int64_t>(earned) >= kTitleLinesBurst) {
        TitleCredit = kTitleLinesBurst;
        TitleCreditAt = now;
    } else {
        TitleCredit += static_cast<int>(earned);
        TitleCreditAt += earned * kTitleLineEveryMs;
    }
    if (TitleCredit == 0) return 0;
    --TitleCredit;
    return 1;
}

// OutputMutex is held.
static void WriteTitle(const char *title) {
    if (TitlesNotShown > 0) {
        char count[64];
        std::snprintf(count, sizeof count, "(%u titles not shown)", TitlesNotShown);
        WriteLine(Panel, "", count);
        TitlesNotShown = 0;
    }
    WriteLine(Panel, "Title: ", title);
    if (PanelIsTerminal) {
        int n = std::snprintf(OutputLine, sizeof OutputLine, "\033]0;%s\007", title);
        int dropped = 0;
        const char *failure = nullptr;
        if (n > 0 && n < static_cast<int>(sizeof OutputLine))
            PlatformAppendFile(Panel, OutputLine, static_cast<std::uint32_t>(n), &dropped, &failure);
    }
}

// Writes the title held back, when there is credit for it. OutputMutex is held.
static void WriteHeldTitleLocked() {
    if (HeldTitle && TakeTitleCredit()) {
        WriteTitle(HeldTitle);
        HeldTitle = nullptr;
    }
}

void SetTitle(const char *title) {
    if (!LockOutput()) return;
    if (HeldTitle) ++TitlesNotShown;
    HeldTitle = title;
    WriteHeldTitleLocked();
    pthread_mutex_unlock(&OutputMutex);
}

// Main thread, at each wake-up: the title held back, once its turn has come.
static void WriteHeldTitle() {
    if (!LockOutput()) return;
    WriteHeldTitleLocked();
    pthread_mutex_unlock(&OutputMutex);
}

void ShowErrorBox(const char *text) {
    static char prefix[sizeof kErrorCaption + 2];
    std::snprintf(prefix, sizeof prefix, "%s: ", kErrorCaption);
    Say(Errors, prefix, text);
}

void SoundBeep() {
    if (!isatty(STDERR_FILENO)) return;
    int dropped = 0;
    const char *failure = nullptr;
    PlatformAppendFile(Errors, "\a", 1, &dropped, &failure);
}

void PostDestroy() {
    DestroyRequested.store(1);
    kill(getpid(), kDestroySignal);
}

int ProgramArgumentCount() { return ArgumentCount; }

const char *ProgramArgument(int index) { return Arguments[index]; }

int main(int argc, char **argv) {
    ArgumentCount = argc;
    Arguments = argv;
    // Blocked in every thread (the worker inherits the mask; the game is started with an empty
    // one), so the main thread alone takes them, with sigtimedwait.
    sigset_t awaited;
    sigemptyset(&awaited);
    for (int number : kCloseSignals) sigaddset(&awaited, number);
    sigaddset(&awaited, kDestroySignal);
    pthread_sigmask(SIG_BLOCK, &awaited, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const char *failure = nullptr;
    Panel = PlatformStandardOutput(&failure);
    Errors = PlatformStandardError(&failure);
    PanelIsTerminal = isatty(STDOUT_FILENO);

    BridgeOpen();
    SetTitle(kTitleIdle);
    if (!BridgeStart()) {
        ShowErrorBox(kErrorNoWorker);
        BridgeClose();
        return 1;
    }

    const timespec wakeAtLeastEvery = {1, 0};
    while (!DestroyRequested.load()) {
        int number = sigtimedwait(&awaited, nullptr, &wakeAtLeastEvery);
        if (number != kDestroySignal && number > 0) break;
        WriteHeldTitle();
    }

    BridgeClose();
    return 0;
}
