// bridge/worker.cpp: the bridge's controller, running on the worker thread.
#include "bridge/worker.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mailbox/mailbox.h"
#include "net/adapters.h"
#include "platform/platform.h"
#include "roles/roles.h"
#include "shell/shell.h"

static std::int32_t Mode = MODE_IDLE;
const std::int32_t &BridgeMode = Mode;
std::atomic<int> QuittingFlag;
static int NetworkReady = 1;
static std::uint16_t LastCommandSeq;
static int AddressCheckTicks;

static char StatusLine[kStatusLineSize];
static char GameCommandLine[kCommandLineSize];

// Label and value as one line in StatusLine; a value too long for the line buffer is cut,
// never written past it.
static const char *FormatLine(const char *label, const char *value) {
    std::size_t used = 0;
    for (const char *part : {label, value}) {
        for (; *part && used + 1 < sizeof StatusLine; ++part) StatusLine[used++] = *part;
    }
    StatusLine[used] = 0;
    return StatusLine;
}

static void DrawFormatted(const char *label, const char *value) { DrawStatusLine(FormatLine(label, value)); }

int StartBridge() {
    PlatformSleep(200);
    if (StartNetwork() && CreateAdapterSockets()) {
        if (BindAdapterSockets()) {
            DrawStatusLine("Start WinSock: Ok.");
        } else {
            DrawStatusLine("Start WinSock: Fail.");
            NetworkReady = 0;
        }
    }
    ReportLocalAddresses(LocalAdapters.count, LocalAdapters.addresses);
    PlatformSleep(300);
    if (!NetworkReady) return 0;
    DrawFormatted("Local host name : ", HostName);
    for (int i = 0; i < LocalAdapters.count; ++i) DrawFormatted("Local IP address: ", LocalAdapters.addressTexts[i]);
    DrawStatusLine("----------------------------");
    DrawStatusLine("Running QUELM...");
    PlatformSleep(1000);
    return 1;
}

void WorkerMain() {
    if (!StartBridge()) PlatformExitWorker(1);
    LaunchGame();
    PlatformRaisePriority();
    for (;;) PollTick();
}

void BuildGameCommandLine(char *commandLine, int size) {
    int used = std::snprintf(commandLine, static_cast<std::size_t>(size), "%s", kGameCommand);
    for (int i = 0; i < ProgramArgumentCount(); ++i) {
        const char *argument = ProgramArgument(i);
        if (argument[0] != '-') continue;
        int length = static_cast<int>(std::strlen(argument));
        if (used + 1 + length >= size) continue;
        commandLine[used] = ' ';
        std::memcpy(commandLine + used + 1, argument, static_cast<std::size_t>(length) + 1);
        used += 1 + length;
    }
}

void LaunchGame() {
    BuildGameCommandLine(GameCommandLine, kCommandLineSize);
    const char *failureText = "";
    // The bridge polls on either way: a game started by hand in this directory still plays.
    if (!PlatformLaunchGame(GameCommandLine, &failureText))
        DrawErrorLine(FormatLine("Error starting QUELM: ", failureText ? failureText : ""));
}

// Enters `mode` and shows its title; nothing happens when the bridge is in it already.
static void EnterMode(std::int32_t mode) {
    if (Mode == mode) return;
    switch (mode) {
    case MODE_SERVER:
        // What waited while the bridge was not serving (a stale search, ping or join) is not
        // answered or accepted now. Drained before the title is shown, so that a request that
        // comes in while it shows is answered in this very tick.
        DrainAdapterSockets();
        SetTitle(kTitleServer);
        break;
    case MODE_CLIENT: SetTitle(kTitleClient); break;
    default: SetTitle(kTitleIdle); break;
    }
    Mode = mode;
}

void DispatchCommand() {
    switch (CommandBlock.code) {
    case CMD_IDLE: EnterMode(MODE_IDLE); break;
    case CMD_SERVER_FRAME:
        EnterMode(MODE_SERVER);
        ServerSend();
        break;
    case CMD_CLIENT_FRAME:
        EnterMode(MODE_CLIENT);
        ClientSend();
        break;
    case CMD_SEARCH: SearchServers(); break;
    case CMD_PING: PingServer(); break;
    case CMD_CONNECT: ConnectServer(); break;
    case CMD_QUIT: QuitBridge();
    default: break;
    }
}

void PollTick() {
    PlatformSleep(kTickSleepMs);
    if (++AddressCheckTicks > kTicksBetweenAddressChecks) {
        AddressCheckTicks = 0;
        CheckAddressChange();
        return;
    }
    ReadCommandBlock();
    if (CommandBlock.seq != LastCommandSeq) DispatchCommand();
    LastCommandSeq = CommandBlock.seq;
    if (CommandBlock.code == CMD_SERVER_FRAME) ServerReceive();
    else if (CommandBlock.code == CMD_CLIENT_FRAME) ClientReceive();
}

void ResetWorker() {
    Mode = MODE_IDLE;
    QuittingFlag.store(0);
    NetworkReady = 1;
    LastCommandSeq = 0;
    AddressCheckTicks = 0;
}

int TicksSinceAddressCheck() { return AddressCheckTicks; }

void SetTicksSinceAddressCheck(int ticks) { AddressCheckTicks = ticks; }

std::uint16_t LastSeenCommandSeq() { return LastCommandSeq; }

void QuitBridge() {
    PlatformNormalPriority();
    QuittingFlag.store(1);
    PlatformTerminateGame();
    PostDestroy();
    for (;;) PlatformSleep(10);
}

void BridgeOpen() { OpenMailbox(); }

int BridgeStart() { return PlatformStartWorker(WorkerMain); }

void BridgeClose() {
    PlatformEndWorker();
    CloseMailbox();
    CloseAdapterSockets();
}
