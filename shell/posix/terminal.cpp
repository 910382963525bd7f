// shell/posix/terminal.cpp: the Linux front-end: the bridge's panel and title as lines on a
// terminal, error boxes on standard error, and signals ending the bridge as a closed window does.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bridge/worker.h"
#include "platform/posix/worker_gate.h"
#include "shell/shell.h"

static int ArgumentCount;
static char **Arguments;
static std::atomic<int> DestroyRequested;  // set by the quit command's PostDestroy
// The main thread has no messages to pump: it waits for one of these signals instead of waking
// every 10 ms. The first three end the bridge as a closed window does (the game is left
// running); the last is the worker's PostDestroy knocking.
constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kDestroySignal = SIGUSR1;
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
    if (n > 0)
        WriteAll(fd, OutputLine,
                 static_cast<std::size_t>(n < static_cast<int>(sizeof OutputLine) ? n : sizeof OutputLine - 1));
    GateLeave();
}

void DrawStatusLine(const char *text) { WriteLine(STDOUT_FILENO, "", text); }

// On the panel like any status line, and on standard error, where a player who redirected the
// panel away still sees why the game did not start.
void DrawErrorLine(const char *text) {
    DrawStatusLine(text);
    WriteLine(STDERR_FILENO, "quelmudp: ", text);
}

void SetTitle(const char *title) {
    WriteLine(STDOUT_FILENO, "Title: ", title);
    if (isatty(STDOUT_FILENO)) {
        GateEnter();
        int n = std::snprintf(OutputLine, sizeof OutputLine, "\033]0;%s\007", title);
        if (n > 0 && n < static_cast<int>(sizeof OutputLine))
            WriteAll(STDOUT_FILENO, OutputLine, static_cast<std::size_t>(n));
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
    }

    BridgeClose();
    return 0;
}
