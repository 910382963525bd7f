// roles/client.cpp: the joined bridge: sends the client game's frames to its server and
// delivers the server's frames to the game, at most one a tick.
#include <cstring>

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

// The newest deliverable frame of the tick, copied out of the datagram buffer, which a later
// read overwrites even when it fails (a datagram too long for it).
static std::uint8_t Kept[kPayloadSize];

void ClientReceive() {
    int reads = 0;
    int keptLength = 0;  // 0: no server frame was read this tick
    // What waits is read, up to the bound, and the newest of the server's frames among it reaches
    // the game: anything else (a stranger's datagram, a short one, a failed read standing for a
    // reset) costs no frame, whether it came before or after the server's.
    while (reads < kClientReceiveReads && DatagramWaiting(Link.adapter)) {
        ++reads;
        Received received;
        if (!ReadDatagram(Link.adapter, &received)) continue;
        // Before any join the link holds address 0, which no real server has.
        if (received.source != Link.address || received.source == 0 ||
            KindOf(received.bytes, received.length, KindBit(kKindServerFrame)) != kKindServerFrame)
            continue;
        keptLength = received.length;
        std::memcpy(Kept, received.bytes, static_cast<std::size_t>(keptLength));
    }
    int delivered = keptLength && PostEvent(EVT_SERVER_FRAME, Kept, static_cast<std::uint32_t>(keptLength));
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
