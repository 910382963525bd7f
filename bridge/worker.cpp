// bridge/worker.cpp: the bridge's controller, running on the worker thread.
#include "bridge/worker.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bridge/router_lines.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "mailbox/mailbox.h"
#include "net/adapters.h"
#include "net/address_ranges.h"
#include "net/datagrams.h"
#include "net/search_list.h"
#include "platform/platform.h"
#include "platform/time_window.h"
#include "quelm_version.h"
#include "roles/proof.h"
#include "roles/roles.h"
#include "settings/settings.h"
#include "shell/shell.h"

static std::int32_t Mode = MODE_IDLE;
const std::int32_t &BridgeMode = Mode;
std::atomic<int> QuittingFlag;
static int NetworkReady = 1;
static std::uint16_t LastCommandSeq;
static int AddressCheckTicks;
static int GameRunning;               // launched, and its end not yet seen
static std::uint32_t GameStartedAt;   // when the launch returned

static char StatusLine[kStatusLineSize];
static char GameCommandLine[kCommandLineSize];
static Settings BridgeSettings;  // quelmudp.ini as read at start-up
static char SettingsLogFailure[2 * kLogFileNameSize];  // why the log the settings name could not be opened

// The router's forward of GAME_PORT (open_router_port): asked at start and after every rebuild,
// and again at half its lease, so that it never lapses while the bridge runs and a bridge killed
// outright leaves one that ends within the lease.
constexpr std::uint32_t kRouterLeaseSeconds = 3600;
constexpr std::uint32_t kRouterRenewMs = kRouterLeaseSeconds * 1000 / 2;
// The quit and the window's close wait no longer than this for the router to remove it.
constexpr std::uint32_t kRouterRemoveWaitMs = 1000;
static int RouterAsking;                   // an ask is out; its outcome not yet collected
static std::uint32_t RouterAskedAt;        // when the last ask went out
// The router's outcome in words: a few lines, each a whole thought ("Public address: ...").
constexpr int kRouterPanelTextSize = 320;
static char RouterText[kRouterPanelTextSize];  // the last one, drawn again only when it changes

// Label and value as one line in StatusLine; a value too long for the line buffer is cut,
// never written past it.
static const char *FormatLine(const char *label, const char *value) {
    std::size_t used = 0;
    for (const char *part : {label, value}) {
        for (; *part && used + 1 < sizeof StatusLine; ++part) StatusLine[used++] = *part;
    }
    StatusLine[used] = 0;
    MakeOutsideTextSafe(StatusLine);
    return StatusLine;
}

static void DrawFormatted(const char *label, const char *value) { DrawStatusLine(FormatLine(label, value)); }

// Draws `text` on the panel in lines of at most kStatusLineWidth characters, every one read
// whole: '\n' in `text` ends a line where its writer split it by sense, and a part still too
// long breaks at its last space that fits, the rest indented below it (a word longer than a
// line, such as a long file name, breaks where the line ends). Nothing is left out, and no
// empty line takes a row. Every line that a settings file brings (its messages, the log's, the
// search hosts', the router's) is drawn through here; `error` draws them as error lines. A
// control character in a line is shown as a mark (log/outside_text.h), never drawn.
constexpr char kContinuedIndent[] = "  ";
constexpr int kContinuedIndentLength = sizeof kContinuedIndent - 1;
static_assert(kStatusLineWidth > 2 * kContinuedIndentLength, "a continued line has room for its words");
static void DrawPanelText(const char *text, int error) {
    char line[kStatusLineWidth + 1];
    const char *at = text;
    while (*at) {
        const char *end = at;
        while (*end && *end != '\n') ++end;
        int indent = 0;
        while (*at == ' ' && at < end) ++at;
        while (at < end) {
            int room = kStatusLineWidth - indent;
            int take = static_cast<int>(end - at);
            if (take > room) {
                take = room;
                for (int i = room; i > 0; --i) {
                    if (at[i] != ' ') continue;
                    // A word that no line could hold whole fills this one rather than moving down.
                    int word = 0;
                    while (at + i + 1 + word < end && at[i + 1 + word] != ' ') ++word;
                    if (word <= kStatusLineWidth - kContinuedIndentLength) take = i;
                    break;
                }
            }
            std::memcpy(line, kContinuedIndent, static_cast<std::size_t>(indent));
            std::memcpy(line + indent, at, static_cast<std::size_t>(take));
            line[indent + take] = 0;
            MakeOutsideTextSafe(line);
            if (error) DrawErrorLine(line);
            else DrawStatusLine(line);
            at += take;
            while (*at == ' ' && at < end) ++at;
            indent = kContinuedIndentLength;
        }
        if (*at == '\n') ++at;
    }
}

// The same text as one line of the log: its parts joined by "; ", or by a space after a part
// that ends in its own punctuation.
static void LogPanelText(const char *text) {
    char line[kRouterPanelTextSize + 2 * kSettingsMessageSize];
    std::size_t used = 0;
    for (; *text && used + 3 < sizeof line; ++text) {
        if (*text != '\n') {
            line[used++] = *text;
            continue;
        }
        if (used > 0 && !std::strchr(",:;.", line[used - 1])) line[used++] = ';';
        line[used++] = ' ';
    }
    line[used] = 0;
    LogLine("%s", line);
}

// What the log kept for the player (it turned itself off when a write failed, a full file could
// not be set aside, ...), shown after the start-up step or at the end of the tick it came in.
static void ShowLogNotice() {
    if (const char *line = TakeLogNotice()) DrawPanelText(line, 1);
}

// Reads the settings file and turns on what it asks for: the log at once (so that it sees the
// whole start), the search list's lookups (so that they run during the start-up's waits).
static void ApplySettings() {
    ReadSettingsFile(&BridgeSettings);
    if (BridgeSettings.logFile[0]) {
        const char *failure = "";
        if (!LogOpen(BridgeSettings.logFile, &failure))
            std::snprintf(SettingsLogFailure, sizeof SettingsLogFailure, "%s: log %s: %s", kSettingsFileName,
                          BridgeSettings.logFile, failure ? failure : "");
    }
    LogLine("quelmudp %s starting; %s %s, %d problem%s", QUELM_VERSION, kSettingsFileName,
            BridgeSettings.found ? "read" : "not there", BridgeSettings.messageCount,
            BridgeSettings.messageCount == 1 ? "" : "s");
    for (int i = 0; i < BridgeSettings.messageCount; ++i) LogLine("%s", BridgeSettings.messages[i]);
    // The forward lets a client in only if the server's answers leave from the forwarded port:
    // the client's router takes them for the answers of the client's own flow then.
    int fromGamePort = BridgeSettings.sendFromGamePort || BridgeSettings.openRouterPort;
    SetSendFromGamePort(fromGamePort);
    if (fromGamePort) LogLine("network: every datagram leaves from port %u", GAME_PORT);
    SetUnprovenInternetPeers(BridgeSettings.unprovenInternetPeers);
    if (BridgeSettings.unprovenInternetPeers)
        LogLine("server: peers from off this host's networks may join without proving their address");
    SetSearchList(BridgeSettings.searchHosts, BridgeSettings.searchHostCount);
    LookUpSearchList(0);
    SetProofPassword(BridgeSettings.password);
    if (BridgeSettings.password[0])
        LogLine("network: a password is asked of the bridges that join and given to the servers that ask");
}

// After the start-up's own lines: what the settings file said, and what each listed name
// became. Nothing at all without a settings file.
static void ShowSettingsLines() {
    for (int i = 0; i < BridgeSettings.messageCount; ++i) DrawPanelText(BridgeSettings.messages[i], 1);
    if (SettingsLogFailure[0]) {
        DrawPanelText(SettingsLogFailure, 1);
        SettingsLogFailure[0] = 0;
    }
    if (SearchList.count == 0) return;
    // The names were asked for at the start; they get at most a search's wait more.
    AwaitSearchList();
    char line[kSearchListLineSize];
    for (int i = 0; SearchListLine(i, line); ++i) {
        DrawPanelText(line, 0);
        LogLine("%s", line);
    }
}

// The router's outcome, drawn and logged when it differs from the last.
static void ShowRouterText(const char *text) {
    if (std::strcmp(text, RouterText) == 0) return;
    std::snprintf(RouterText, sizeof RouterText, "%s", text);
    DrawPanelText(RouterText, 0);
    LogPanelText(RouterText);
}

// The router's report of its outside address, in lines for the panel: the address to tell
// friends, or why that address reaches nobody.
static void WriteAddressText(char *text, std::size_t size, const char *reported) {
    std::uint32_t address = 0;
    const char *range = ParseDottedAddress(reported, &address) ? NonGlobalRangeName(address) : nullptr;
    if (!reported[0]) std::snprintf(text, size, "%s", kPublicAddressUntold);
    else if (!ParseDottedAddress(reported, &address)) std::snprintf(text, size, "%s", kPublicAddressNotAnAddress);
    else if (!range) std::snprintf(text, size, kPublicAddress, reported);
    else std::snprintf(text, size, kOutsideAddressNotPublic, reported, range);
}

// Asks the router for the forward when the settings want one; the outcome comes in the poll loop.
static void AskRouterPort() {
    if (!BridgeSettings.openRouterPort) return;
    RouterAskedAt = PlatformMilliseconds();
    // The forward goes to the address through which the router is reached, which the platform
    // learns from the router; the host's first address stands in where it cannot.
    RouterAsking = PlatformAskRouterPort(GAME_PORT, kRouterLeaseSeconds, LocalAdapters.addresses[0]);
    if (!RouterAsking) ShowRouterText(kRouterNoThread);
}

// Takes the router's outcome when it has come, and renews at half the lease.
static void CollectRouterPort() {
    if (!BridgeSettings.openRouterPort) return;
    if (!RouterAsking) {
        if (WaitPassed(RouterAskedAt, kRouterRenewMs, PlatformMilliseconds())) AskRouterPort();
        return;
    }
    RouterOutcome outcome;
    if (!PlatformRouterPortDone(&outcome)) return;
    RouterAsking = 0;
    // The router's words are its own: a line break or a terminal command in them is only a mark.
    MakeOutsideTextSafe(outcome.publicAddress);
    MakeOutsideTextSafe(outcome.holder);
    MakeOutsideTextSafe(outcome.reason);
    char text[kRouterPanelTextSize];
    char address[kRouterPanelTextSize / 2];
    switch (outcome.result) {
    case ROUTER_FORWARDED:
        WriteAddressText(address, sizeof address, outcome.publicAddress);
        std::snprintf(text, sizeof text, kRouterForwarded, GAME_PORT, address);
        break;
    case ROUTER_TAKEN:
        std::snprintf(text, sizeof text, kRouterTaken, GAME_PORT, outcome.holder[0] ? ": " : "", outcome.holder);
        break;
    // The platform says what it asked in vain ("no UPnP answer"), or the router's refusal.
    default: std::snprintf(text, sizeof text, kRouterRefused, outcome.reason[0] ? outcome.reason : "no answer"); break;
    }
    ShowRouterText(text);
}

static void LogNetwork() {
    if (!LogEnabled()) return;
    LogLine("network: host name %s, %d address%s", HostName, LocalAdapters.count, LocalAdapters.count == 1 ? "" : "es");
    for (int i = 0; i < LocalAdapters.count; ++i) LogLine("network: address %d: %s", i, LocalAdapters.addressTexts[i]);
    if (!NetworkReady) LogLine("network: binding failed; the bridge stops here");
}

// The network's steps up to the bind. A failure before the bind is shown in a box and the
// start-up goes on without network (no result line); 0 then. A failed bind is shown in a box
// and then the result line, and ends the start-up: NetworkReady is 0.
static int BringNetworkUp() {
    const char *failure = "";
    if (!StartSocketLibrary(&failure)) {
        SoundBeep();
        ShowErrorBox(failure);
        return 0;
    }
    if (!FindLocalAddresses(&failure) || !CreateAdapterSockets(&failure)) {
        ShowErrorBox(failure);
        return 0;
    }
    if (!BindAdapterSockets(&failure)) {
        ShowErrorBox(failure);
        DrawStatusLine("Start WinSock: Fail.");
        NetworkReady = 0;
        return 0;
    }
    DrawStatusLine("Start WinSock: Ok.");
    return 1;
}

int StartBridge() {
    ApplySettings();
    ShowLogNotice();
    PlatformSleep(200);
    BringNetworkUp();
    ReportLocalAddresses(LocalAdapters.count, LocalAdapters.addresses);
    LogNetwork();
    ShowLogNotice();
    PlatformSleep(300);
    if (!NetworkReady) {
        ShowSettingsLines();
        ShowLogNotice();
        return 0;
    }
    AskRouterPort();
    DrawFormatted("Local host name : ", HostName);
    for (int i = 0; i < LocalAdapters.count; ++i) DrawFormatted("Local IP address: ", LocalAdapters.addressTexts[i]);
    DrawStatusLine("----------------------------");
    DrawStatusLine("Running QUELM...");
    ShowSettingsLines();
    ShowLogNotice();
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
    if (PlatformLaunchGame(GameCommandLine, &failureText)) {
        GameRunning = 1;
        GameStartedAt = PlatformMilliseconds();
        LogLine("game: started: %s", GameCommandLine);
    } else {
        DrawErrorLine(FormatLine("Error starting QUELM: ", failureText ? failureText : ""));
        LogLine("game: %s", StatusLine);
    }
    ShowLogNotice();
}

void WatchGame() {
    const char *how = "";
    if (!GameRunning || !PlatformGameEnded(&how)) return;
    GameRunning = 0;
    std::uint32_t ranMs = PlatformMilliseconds() - GameStartedAt;
    if (ranMs >= kGameEarlyEndMs) {
        LogLine("game: ended by itself after %u s (%s)", static_cast<unsigned>(ranMs / 1000), how);
        return;
    }
    char line[kStatusLineSize];
    std::snprintf(line, sizeof line, "QUELM ended by itself (%s)", how);
    DrawErrorLine(line);
    LogLine("game: %s", line);
}

static const char *CommandName(std::uint16_t code) {
    switch (code) {
    case CMD_IDLE: return "idle";
    case CMD_SERVER_FRAME: return "server frame";
    case CMD_CLIENT_FRAME: return "client frame";
    case CMD_SEARCH: return "search";
    case CMD_PING: return "ping";
    case CMD_CONNECT: return "connect";
    case CMD_QUIT: return "quit";
    default: return "unknown";
    }
}

// Enters `mode` and shows its title; nothing happens when the bridge is in it already.
static void EnterMode(std::int32_t mode) {
    if (Mode == mode) return;
    LogLine("mode: %s", mode == MODE_SERVER ? "serving" : mode == MODE_CLIENT ? "playing as a client" : "idle");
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
    std::uint16_t code = CommandBlock.code;
    // Frames come many times a second: the mode they bring is told instead (EnterMode).
    if (code != CMD_SERVER_FRAME && code != CMD_CLIENT_FRAME && LogEnabled())
        LogLine("command: %s (code %u, seq %u)", CommandName(code), static_cast<unsigned>(code),
                static_cast<unsigned>(CommandBlock.seq));
    switch (code) {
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
        if (CheckAddressChange()) {
            DrainAdapterSockets();
            AskRouterPort();
        }
        CollectRouterPort();
        WatchGame();
        ShowLogNotice();
        return;
    }
    ReadCommandBlock();
    if (CommandBlock.seq != LastCommandSeq) DispatchCommand();
    LastCommandSeq = CommandBlock.seq;
    if (CommandBlock.code == CMD_SERVER_FRAME) ServerReceive();
    else if (CommandBlock.code == CMD_CLIENT_FRAME) ClientReceive();
    ShowLogNotice();
}

void ResetWorker() {
    Mode = MODE_IDLE;
    QuittingFlag.store(0);
    BridgeSettings = Settings{};
    SettingsLogFailure[0] = 0;
    NetworkReady = 1;
    LastCommandSeq = 0;
    AddressCheckTicks = 0;
    RouterAsking = 0;
    RouterAskedAt = 0;
    RouterText[0] = 0;
    GameRunning = 0;
    GameStartedAt = 0;
}

int TicksSinceAddressCheck() { return AddressCheckTicks; }

void SetTicksSinceAddressCheck(int ticks) { AddressCheckTicks = ticks; }

std::uint16_t LastSeenCommandSeq() { return LastCommandSeq; }

void QuitBridge() {
    LogLine("quit: the game is ended, and the bridge with it");
    PlatformNormalPriority();
    QuittingFlag.store(1);
    PlatformTerminateGame();
    PostDestroy();
    for (;;) PlatformSleep(10);
}

void BridgeOpen() {
    // Each step that fails has its box, and the bridge goes on: an unopened file fails both.
    const char *failure = "";
    if (!OpenMailbox(&failure)) ShowErrorBox(failure);
    if (!ClearMailbox(&failure)) ShowErrorBox(failure);
}

int BridgeStart() { return PlatformStartWorker(WorkerMain); }

void BridgeClose() {
    PlatformEndWorker();
    if (!QuittingFlag.load())
        LogLine("closed: the window was closed (or the bridge signalled); the game is left running");
    if (BridgeSettings.openRouterPort) {
        if (PlatformRemoveRouterPort(kRouterRemoveWaitMs)) LogLine(kRouterRemoved, GAME_PORT);
        else LogLine("%s", kRouterNoneRemoved);
    }
    ShowLogNotice();
    LogClose();
    CloseMailbox();
    CloseAdapterSockets();
}
