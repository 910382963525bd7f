// roles/discovery.cpp: finding a server by broadcast, pinging an address, joining a server.
// Each handler holds the worker for its whole wait; only an answer writes an event.
#include <cstdio>

#include "log/log.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "net/search_list.h"
#include "platform/platform.h"
#include "roles/proof.h"
#include "roles/roles.h"
#include "shell/shell.h"

static_assert(sizeof kPasswordAskedLine - 1 <= kStatusLineWidth && sizeof kPasswordRefusedLine - 1 <= kStatusLineWidth,
              "the connect's password lines are one panel line each");

static std::uint32_t CommandTarget() { return LoadAddress(CommandBlock.payload); }

// With no adapter a pass has no step that could sleep or look at the clock, so the wait idles
// in steps of its own until the time is up.
static bool IdleWithoutAdapters(std::uint32_t start, std::uint32_t wait) {
    if (LocalAdapters.count != 0) return false;
    if (WaitPassed(start, wait, PlatformMilliseconds())) return true;
    PlatformSleep(kWaitStepSleepMs);
    return false;
}

// What a request sent: `how` ("broadcast", "to") and on which of the host's networks.
static void LogSent(const char *request, const char *how, std::uint32_t target) {
    if (!LogEnabled()) return;
    char networks[kMaxAdapters * (kDottedTextSize + 2)];  // joined by ", "
    std::size_t used = 0;
    networks[0] = 0;
    for (int i = 0; i < LocalAdapters.count; ++i) {
        int n = std::snprintf(networks + used, sizeof networks - used, "%s%s", i ? ", " : "",
                              LocalAdapters.addressTexts[i]);
        if (n > 0) used += static_cast<std::size_t>(n);
        if (used >= sizeof networks) break;
    }
    LogLine("%s: %s %s, once through each of %d networks (%s)", request, how, DottedAddress(target).text,
            LocalAdapters.count, LocalAdapters.count ? networks : "none");
}

// Asks first: the time taken costs a reading of the clock.
static void LogAnswer(const char *request, std::uint32_t source, std::uint32_t start) {
    if (!LogEnabled()) return;
    LogLine("%s: answered by %s after %u ms", request, DottedAddress(source).text,
            static_cast<unsigned>(PlatformMilliseconds() - start));
}

static void LogNoAnswer(const char *request, std::uint32_t wait) {
    LogLine("%s: no answer in %u ms", request, static_cast<unsigned>(wait));
}

// A search reply is believed from where the request went: a broadcast reaches the host's own
// networks, and the search list's hosts are asked by name.
static int SearchReplyBelieved(std::uint32_t source) {
    if (OnOwnNetworks(source)) return 1;
    for (int i = 0; i < SearchList.count; ++i) {
        if (SearchList.entries[i].address != 0 && SearchList.entries[i].address == source) return 1;
    }
    return 0;
}

// A ping echo is believed from the address pinged (the host's own one too: it echoes itself),
// and from the host's own networks when the ping was a broadcast.
static int PingEchoBelieved(std::uint32_t source, std::uint32_t target) {
    return source == target || (IsOwnBroadcast(target) && OnOwnNetworks(source));
}

// The server's other address, or a server still streaming to this client, answers a connect from
// the host's own networks; from farther away only the server asked does.
static int JoinAnswerBelieved(std::uint32_t source, std::uint32_t target) {
    return source == target || OnOwnNetworks(source);
}

// The search's wait: 1 when a server answered (its event is written), 0 when the time ran out.
static int AwaitSearchReply(std::uint32_t start) {
    for (;;) {
        if (IdleWithoutAdapters(start, kSearchWaitMs)) return 0;
        AskSearchList();
        for (int i = 0; i < LocalAdapters.count; ++i) {
            if (WaitPassed(start, kSearchWaitMs, PlatformMilliseconds())) return 0;
            PlatformSleep(kWaitStepSleepMs);
            // The lookups that ended during the sleep are taken before the reads that may end the
            // search: a name left out of it is then told with its own reason, not as still being
            // looked up, though the first step's reads end it.
            AskSearchList();
            WaitStep step = {i, 0};
            Received received;
            bool believed = false;
            while (!believed && NextOfKinds(&step, KindBit(kKindSearchReply), &received))
                believed = SearchReplyBelieved(received.source);
            if (!believed) continue;
            std::uint8_t found[kAddressSize];
            StoreAddress(found, received.source);
            PostEvent(EVT_FOUND, found, sizeof found);
            SetTitle(kTitleFound);
            LogAnswer("search", received.source, start);
            return 1;
        }
    }
}

void SearchServers() {
    SetTitle(kTitleSearch);
    DrainAdapterSockets();
    BeginSearchListRound();
    SendSearchEverywhere();
    LogSent("search", "broadcast", kBroadcastAddress);
    std::uint32_t start = PlatformMilliseconds();
    AskSearchList();
    if (!AwaitSearchReply(start)) LogNoAnswer("search", kSearchWaitMs);
    EndSearchListRound();
}

void PingServer() {
    SetTitle(kTitlePing);
    DrainAdapterSockets();
    SendControlEverywhere(PKT_PING, CommandTarget(), 0);
    LogSent("ping", "to", CommandTarget());
    std::uint32_t start = PlatformMilliseconds();
    for (;;) {
        if (IdleWithoutAdapters(start, kPingWaitMs)) return LogNoAnswer("ping", kPingWaitMs);
        for (int i = 0; i < LocalAdapters.count; ++i) {
            if (WaitPassed(start, kPingWaitMs, PlatformMilliseconds())) return LogNoAnswer("ping", kPingWaitMs);
            WaitStep step = {i, 0};
            Received received;
            bool believed = false;
            while (!believed && NextOfKinds(&step, KindBit(kKindPing), &received))
                believed = PingEchoBelieved(received.source, CommandTarget());
            if (believed) {
                PostEvent(EVT_PING_OK);
                SetTitle(kTitlePingOk);
                LogAnswer("ping", received.source, start);
                return;
            }
            // The ping polls without pause while nothing comes, and gives way after a step
            // that read only what it does not take.
            if (step.reads) PlatformSleep(kWaitStepSleepMs);
        }
    }
}

// A challenge to the connect's hello from the server asked: sent back through the adapter it came
// by, which makes this bridge a proven peer there.
static void AnswerChallenge(int adapter, const Received &challenge, std::uint32_t start) {
    std::uint8_t response[kProofResponseLength];
    if (!TakeChallenge(challenge.bytes, challenge.source, response)) return;
    SendFrame(adapter, response, kProofResponseLength, challenge.source);
    if (LogEnabled())
        LogLine("connect: %s challenged this bridge's address after %u ms", DottedAddress(challenge.source).text,
                static_cast<unsigned>(PlatformMilliseconds() - start));
}

void ConnectServer() {
    DrainAdapterSockets();
    SetTitle(kTitleConnecting);
    // The join goes as ever, for a server of any kind; a hello beside it asks a server of this
    // project to challenge the address, and the join tells it that a proof follows.
    std::uint8_t hello[kProofHelloLength];
    const int proves = BeginProof(hello);
    const std::uint8_t join[kControlLength] = {PKT_CONNECT, proves ? kJoinAwaitsProof : std::uint8_t{0}};
    if (!SendEverywhere(join, kControlLength, CommandTarget(), 1)) {
        LogLine("connect: a send failed; nothing more sent");
        return;
    }
    if (proves) SendEverywhere(hello, kProofHelloLength, CommandTarget(), 0);
    LogSent("connect", "to", CommandTarget());
    std::uint32_t start = PlatformMilliseconds();
    do {
        for (int i = 0; i < LocalAdapters.count; ++i) {
            WaitStep step = {i, 0};
            Received received;
            while (NextOfKinds(&step, KindBit(kKindJoinAnswer) | KindBit(kKindProofChallenge), &received)) {
                // A frame or a challenge from off the host's networks that is not the server asked
                // must not make the client send its game to its sender.
                if (!JoinAnswerBelieved(received.source, CommandTarget())) continue;
                if (KindOf(received.bytes, received.length, KindBit(kKindProofChallenge)) == kKindProofChallenge) {
                    AnswerChallenge(i, received, start);
                    continue;
                }
                JoinServer(i, received.source);
                PostEvent(EVT_CONNECTED);
                SetTitle(kTitleConnected);
                LogAnswer("connect", received.source, start);
                PlatformSleep(kWaitStepSleepMs);
                return;
            }
        }
        PlatformSleep(kWaitStepSleepMs);
    } while (!WaitPassed(start, kConnectWaitMs, PlatformMilliseconds()));
    LogNoAnswer("connect", kConnectWaitMs);
    // A server that wants a password it was not given, or refused the one it was, says so in its
    // challenge: the player reads why the game could not join.
    if (const char *trouble = PasswordTrouble()) {
        LogLine("connect: %s", trouble);
        DrawStatusLine(trouble);
    }
}
