// roles/client.cpp: the joined bridge: sends the client game's frames to its server and
// delivers the server's frames to the game, at most one a tick.
#include "log/log.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/roles.h"
#include "roles/traffic.h"

static ServerLinkRecord Link;
const ServerLinkRecord &ServerLink = Link;

// The window of the log's traffic line.
static TrafficWindow Traffic;

void JoinServer(int adapter, std::uint32_t address) {
    Link.adapter = adapter;
    Link.address = address;
}

// The tick's outcome in the link's record: a frame delivered, or the server falling silent;
// either change is told, and the traffic line once a window.
static void FollowServer(int delivered) {
    std::uint32_t now = PlatformMilliseconds();
    if (delivered) {
        if (Link.silent)
            LogLine("client: server %s heard again after %u ms", DottedAddress(Link.address).text,
                    static_cast<unsigned>(now - Link.lastFrameAt));
        Link.silent = 0;
        Link.heard = 1;
        Link.lastFrameAt = now;
        ++Link.framesDelivered;
    } else if (Link.heard && !Link.silent && WaitPassed(Link.lastFrameAt, kServerSilentMs, now)) {
        Link.silent = 1;
        LogLine("client: server %s silent for more than %u ms", DottedAddress(Link.address).text,
                static_cast<unsigned>(kServerSilentMs));
    }
    TrafficCounts counts;
    if (CloseTrafficWindow(&Traffic, now, Link.framesSent, Link.framesDelivered, &counts))
        LogLine("client: in the last %u s: %u frames sent to %s, %u server frames delivered",
                static_cast<unsigned>(counts.seconds), static_cast<unsigned>(counts.sent),
                DottedAddress(Link.address).text, static_cast<unsigned>(counts.taken));
}

void ClientSend() {
    if (CommandBlock.payload[0] == 0) return;
    if (SendFrame(Link.adapter, CommandBlock.payload, kClientFrameLength, Link.address)) ++Link.framesSent;
}

void ClientReceive() {
    int reads = 0;
    int lastReadOk = 0;
    Received last{};
    // Each read replaces the one before: only the newest of what waited reaches the game.
    while (reads < kClientReceiveReads && DatagramWaiting(Link.adapter)) {
        ++reads;
        lastReadOk = ReadDatagram(Link.adapter, &last);
    }
    // Before any join the link holds address 0, which no real server has.
    int delivered = lastReadOk && last.length >= kServerFrameMinimum && last.source == Link.address &&
                    last.source != 0 &&
                    // A frame longer than the event payload cannot reach the game whole; a cut frame
                    // would carry a length word that promises bytes it lacks: it is not delivered.
                    PostEvent(EVT_SERVER_FRAME, last.bytes, static_cast<std::uint32_t>(last.length));
    FollowServer(delivered);
}

void SetServerLinkForTest(int adapter, std::uint32_t address) {
    Link = ServerLinkRecord{};
    JoinServer(adapter, address);
}

void ResetClient() {
    Link = ServerLinkRecord{};
    Traffic = TrafficWindow{};
}
