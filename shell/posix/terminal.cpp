// shell/posix/terminal.cpp: the Linux front-end: the bridge's panel and title as lines on a
// terminal, error boxes on standard error, and signals taking the road of a closed window.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bridge/worker.h"
#include "mailbox/mailbox.h"
#include "net/adapters.h"
#include "platform/platform.h"
#include "platform/posix/worker_gate.h"
#include "shell/shell.h"

std::atomic<int> QuittingFlag;

static int ArgumentCount;
static char **Arguments;
static std::atomic<int> DestroyRequested;      // the quit command's road
static volatile sig_atomic_t CloseRequested;   // a signal: the closed window's road
static char OutputLine[512];

static void WriteAll(int fd, const char *text, std::size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, text, length);
        if (put <= 0) return;
        text += put;
        length -= static_cast<std::size_t>(put);
    }
}

// Writes one formatted line; the gate keeps an ended worker from writing anything more.
static void WriteLine(int fd, const char *prefix, const char *text) {
    GateEnter();
    int n = std::snprintf(OutputLine, sizeof OutputLine, "%s%s\n", prefix, text);
    if (n > 0) WriteAll(fd, OutputLine, static_cast<std::size_t>(n < static_cast<int>(sizeof OutputLine) ? n : sizeof OutputLine - 1));
    GateLeave();
}

void DrawStatusLine(const char *text) { WriteLine(STDOUT_FILENO, "", text); }

void SetTitle(const char *title) {
    WriteLine(STDOUT_FILENO, "Title: ", title);
    if (isatty(STDOUT_FILENO)) {
        GateEnter();
        int n = std::snprintf(OutputLine, sizeof OutputLine, "\033]0;%s\007", title);
        if (n > 0 && n < static_cast<int>(sizeof OutputLine)) WriteAll(STDOUT_FILENO, OutputLine, static_cast<std::size_t>(n));
        GateLeave();
    }
}

void ShowErrorBox(const char *text) {
    static char prefix[sizeof kErrorCaption + 2];
    std::snprintf(prefix, sizeof prefix, "%s: ", kErrorCaption);
    WriteLine(STDERR_FILENO, prefix, text);
}

void SoundBeep() {
    if (!isatty(STDERR_FILENO)) return;
    GateEnter();
    WriteAll(STDERR_FILENO, "\a", 1);
    GateLeave();
}

void PostDestroy() { DestroyRequested.store(1); }

int ProgramArgumentCount() { return ArgumentCount; }

const char *ProgramArgument(int index) { return Arguments[index]; }

static void OnCloseSignal(int) { CloseRequested = 1; }

int main(int argc, char **argv) {
    ArgumentCount = argc;
    Arguments = argv;
    struct sigaction close {};
    close.sa_handler = OnCloseSignal;
    sigemptyset(&close.sa_mask);
    sigaction(SIGINT, &close, nullptr);
    sigaction(SIGTERM, &close, nullptr);
    sigaction(SIGHUP, &close, nullptr);
    signal(SIGPIPE, SIG_IGN);

    OpenMailbox();
    SetTitle(kTitleIdle);
    PlatformStartWorker(WorkerMain);

    for (;;) {
        if (!QuittingFlag.load()) PlatformSleep(10);
        if (DestroyRequested.load() || CloseRequested) break;
    }

    PlatformEndWorker();
    CloseMailbox();
    CloseAdapterSockets();
    return 0;
}
