// roles/client.cpp: the joined bridge: sends the client game's frames to its server and
// delivers the server's frames to the game, at most one a tick.
#include <cstring>

#include "log/log.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/proof.h"
#include "roles/roles.h"
#include "roles/traffic.h"

static ServerLinkRecord Link;
const ServerLinkRecord &ServerLink = Link;

// The window of the log's traffic line.
static TrafficWindow Traffic;

void JoinServer(int adapter, std::uint32_t address) {
    Link.adapter = adapter;
    Link.address = address;
    // The server that challenged this bridge's hello, at this connect or an earlier one, is a
    // bridge of this project that took this one as a proven peer; any other gets plain frames.
    Link.proven = ProofLearnedFrom(address, &Link.key);
    Link.renewedAt = PlatformMilliseconds();
}

// A proven link proves its address again every kProofRenewMs, through the link's socket, so the
// server keeps it live only while it still receives at its address.
static void RenewProof() {
    if (!Link.proven || !WaitPassed(Link.renewedAt, kProofRenewMs, PlatformMilliseconds())) return;
    Link.renewedAt = PlatformMilliseconds();
    std::uint8_t hello[kProofHelloLength];
    RenewalHello(hello);
    SendFrame(Link.adapter, hello, kProofHelloLength, Link.address);
}

// The server's challenge to this bridge's hello is sent back, and the frames go tagged under its
// key from now on: the challenge to a renewal (from a server that began anew since, a new key),
// and one that came after the connect's answer (a server that still streamed to a bridge of this
// address, one run of it earlier, answers before its challenge comes).
static void AnswerChallenge(const Received &challenge) {
    std::uint8_t response[kProofResponseLength];
    if (!TakeChallenge(challenge.bytes, challenge.source, response, PKT_PROOF_RENEWAL)) return;
    SendFrame(Link.adapter, response, kProofResponseLength, Link.address);
    if (!Link.proven) Link.renewedAt = PlatformMilliseconds();
    Link.proven = ProofLearnedFrom(Link.address, &Link.key);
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
    std::uint8_t tagged[kTaggedClientFrameLength];
    if (Link.proven) TagFrame(Link.key, CommandBlock.payload, tagged);
    const std::uint8_t *frame = Link.proven ? tagged : CommandBlock.payload;
    int length = Link.proven ? kTaggedClientFrameLength : kClientFrameLength;
    if (SendFrame(Link.adapter, frame, length, Link.address)) ++Link.framesSent;
}

// The newest deliverable frame of the tick, copied out of the datagram buffer, which a later
// read overwrites even when it fails (a datagram too long for it).
static std::uint8_t Kept[kPayloadSize];

void ClientReceive() {
    RenewProof();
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
        if (received.source != Link.address || received.source == 0) continue;
        DatagramKind kind =
            KindOf(received.bytes, received.length, KindBit(kKindServerFrame) | KindBit(kKindProofChallenge));
        if (kind == kKindProofChallenge) AnswerChallenge(received);
        if (kind != kKindServerFrame) continue;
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
