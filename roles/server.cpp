// roles/server.cpp: the serving bridge: answers searches and pings, accepts peers, sends the
// server game's frames to live peers and gathers the peers' frames into the slot table.
#include <cstring>

#include "log/log.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/proof.h"
#include "roles/roles.h"
#include "roles/strangers.h"
#include "roles/traffic.h"
#include "shell/shell.h"

static PeerEntry Peers[kMaxPeers];
static ServingRecord Totals;
static SlotEntry Slots[kSlotCount];
const PeerEntry (&PeerTable)[kMaxPeers] = Peers;
const ServingRecord &Serving = Totals;
const SlotEntry (&SlotTable)[kSlotCount] = Slots;

// Lines a stranger can make the serving write at will, each kind told a few times a minute and
// then counted. A table's worth of joins and frees a minute is told line by line.
static LogRepeat Refusals = {"server: joins refused, all entries taken", 1, {}, 0, 0};
static LogRepeat Accepts = {"server: peers accepted", 2 * kMaxPeers, {}, 0, 0};
static LogRepeat Frees = {"server: unconfirmed peers freed", 2 * kMaxPeers, {}, 0, 0};
static LogRepeat HeldAnswers = {"server: searches and pings unanswered", 1, {}, 0, 0};
static LogRepeat HeldSlots = {"server: frames naming another peer's slot not stored", 1, {}, 0, 0};
static LogRepeat WrongPasswords = {"server: proofs refused for their password", 2, {}, 0, 0};
static LogRepeat Unproven = {"server: joins from off its networks without proof refused", 1, {}, 0, 0};
static LogRepeat *const RepeatKinds[] = {&Refusals, &Accepts, &Frees,     &HeldAnswers,
                                         &HeldSlots, &WrongPasswords, &Unproven};

// The serving's traffic line's window, what its unconfirmed peers were sent this second, the
// sources its answers went to (to unicast requests and to broadcast ones), and the addresses it
// refused lately.
static TrafficWindow Traffic;
static UnconfirmedBudget Budget;
static AnswerCounts Answers;
static AnswerCounts BroadcastAnswers;
static RefusedJoins Refused;
static int UnprovenInternetPeers;  // [network] unproven_internet_peers: off-network peers that do not prove may join

static std::uint32_t AgeOf(const PeerEntry &peer) { return PlatformMilliseconds() - peer.lastHeard; }
static int IsLive(const PeerEntry &peer) { return AgeOf(peer) <= kPeerLiveMs; }

// A proven peer is sent frames while its latest proof holds. Its tagged frames are taken from its
// kept entry whether or not the proof holds, as any kept peer's are: a client game that comes
// back after a pause of more than 10 s loses no frame while its bridge renews the proof.
static int ProofHolds(const PeerEntry &peer) {
    return !peer.proven || !WaitPassed(peer.provenAt, kProofHeldMs, PlatformMilliseconds());
}

// A peer leaves the live window (frames stop going to it) or comes back into it.
static void MarkLive(int index, int live) {
    PeerEntry &peer = Peers[index];
    if (peer.silent == !live) return;
    peer.silent = !live;
    if (live) LogLine("server: peer %s (entry %d) heard again", DottedAddress(peer.address).text, index);
    else LogLine("server: peer %s (entry %d) silent for %u s: no frames go to it", DottedAddress(peer.address).text,
                 index, static_cast<unsigned>(kPeerLiveMs / 1000));
}

static void TellTraffic() {
    for (LogRepeat *kind : RepeatKinds) LogRepeatClose(kind);
    TrafficCounts counts;
    if (!CloseTrafficWindow(&Traffic, PlatformMilliseconds(), Totals.framesSent, Totals.framesTaken, &counts)) return;
    int peers = 0;
    for (const PeerEntry &peer : Peers) peers += peer.address != 0;
    LogLine("server: in the last %u s: %u frames sent, %u client frames taken; %d peer%s",
            static_cast<unsigned>(counts.seconds), static_cast<unsigned>(counts.sent),
            static_cast<unsigned>(counts.taken), peers, peers == 1 ? "" : "s");
}

// The frame goes to a confirmed peer while it is live, and to an unconfirmed one once for each
// of its joins, as far as the budget goes (a join it could not answer is answered later). A
// local peer gets every frame from its join on while it is live, as the game's LAN peers
// always have: a game that loads after joining, or answers a short frame that completes no
// connect, still has the stream when it is ready.
static void SendToPeer(int index, std::uint16_t length) {
    PeerEntry &peer = Peers[index];
    if (peer.confirmed || peer.local) {
        int live = IsLive(peer) && ProofHolds(peer);
        MarkLive(index, live);
        if (!live) return;
    } else if (!peer.answerOwed || !BudgetFits(&Budget, length, PlatformMilliseconds())) {
        return;
    }
    if (!SendFrame(peer.adapter, CommandBlock.payload, length, peer.address)) return;
    if (!peer.confirmed && !peer.local) SpendBudget(&Budget, length);
    peer.answerOwed = 0;
    ++peer.framesSent;
    ++Totals.framesSent;
}

void ServerSend() {
    ExpirePeers();
    std::uint16_t length = LoadU16(CommandBlock.payload);
    // A length word beyond the payload names bytes the game never wrote: such a frame is not sent.
    if (length > kPayloadSize) return;
    for (int i = 0; i < kMaxPeers; ++i)
        if (Peers[i].address != 0) SendToPeer(i, length);
    TellTraffic();
}

// The live peer other than `writer` that holds `slot`, or -1 (see roles/strangers.h).
static int HolderOf(int slot, int writer) {
    if (slot == kSharedSlot) return -1;
    for (int i = 0; i < kMaxPeers; ++i) {
        const PeerEntry &peer = Peers[i];
        if (i != writer && peer.address != 0 && peer.holdsSlot && peer.slot == slot && IsLive(peer)) return i;
    }
    return -1;
}

// A proven peer's frames come tagged under its key, a peer that did not prove sends the plain 64
// bytes: any other frame naming its address is not its own.
static int FrameIsPeers(const PeerEntry &peer, const Received &received) {
    if (!peer.proven) return received.length == kClientFrameLength;
    return received.length == kTaggedClientFrameLength && FrameTagGood(peer.key, received.bytes);
}

// Stores a received client frame; 1 when it went into the table.
static int StoreClientFrame(const Received &received) {
    int index = FindPeer(received.source);
    if (index < 0 || !FrameIsPeers(Peers[index], received)) return 0;
    PeerEntry &peer = Peers[index];
    std::uint16_t slot = LoadU16(received.bytes + kClientFrameSlotOffset);
    if (slot == kSlotAlias) slot = kSharedSlot;
    // Whatever this frame names, the slot the peer held is given up: it has moved on.
    peer.holdsSlot = 0;
    // No slot has this number: the frame is dropped like one from a stranger, so it can neither
    // write outside the table nor keep its sender alive.
    if (slot >= kSlotCount) return 0;
    int holder = HolderOf(slot, index);
    if (holder >= 0) {
        ++Totals.slotsHeld;
        LogRepeated(&HeldSlots, "server: peer %s's frames name slot %d, which peer %s plays in: not stored",
                    DottedAddress(peer.address).text, slot, DottedAddress(Peers[holder].address).text);
        return 0;
    }
    ++Slots[slot].frameCount;
    std::memcpy(Slots[slot].frameHead, received.bytes, kClientFrameKept);
    peer.holdsSlot = slot != kSharedSlot;
    peer.slot = slot;
    peer.lastHeard = peer.framedAt = PlatformMilliseconds();
    peer.confirmed = 1;
    peer.answerOwed = 0;
    ++peer.framesTaken;
    ++Totals.framesTaken;
    MarkLive(index, ProofHolds(peer));  // frames go to a proven one again once its proof does
    return 1;
}

static int MayAnswer(std::uint32_t address, int broadcast);
static int EntryForJoin(int askedAgain, std::uint32_t now);
constexpr int kProvenJoin = 2;  // EntryForJoin's `askedAgain` for a peer that proved its address

// A hello is answered with its challenge, as far as the answers to its source go. A proven peer's
// renewal is answered whatever strangers spent of the answers, or a flood of searches could let
// its proof lapse; a forger with its address makes it get at most three times what it sent.
static void AnswerHello(int adapter, const Received &hello) {
    std::uint8_t challenge[kProofChallengeLength];
    if (hello.source == 0 || !BuildChallenge(hello.bytes, hello.source, challenge)) return;
    int peer = FindPeer(hello.source);
    if ((peer < 0 || !Peers[peer].proven) && !MayAnswer(hello.source, ArrivedAsBroadcast(hello))) return;
    SendFrame(adapter, challenge, kProofChallengeLength, hello.source);
}

// A bridge that sent back its challenge: its entry, new or the one its address had, is proven and
// live, and takes its frames under the key the challenge carried (folded with the password's,
// when the server has one). A response that knows the cookie but not the password takes
// nothing, and is answered with the challenge that says so. A new one takes a free entry or
// the oldest of a peer that has not sent a client frame, in its grace or not.
static void AcceptProvenPeer(int adapter, const Received &response) {
    SipKey key;
    if (response.source == 0) return;
    if (!CheckResponse(response.bytes, response.source, &key)) {
        // The address is proven and only the password is wrong: the bridge there is told so.
        std::uint8_t refusal[kProofChallengeLength];
        if (!BuildPasswordRefusal(response.bytes, response.source, refusal)) return;
        SendFrame(adapter, refusal, kProofChallengeLength, response.source);
        LogRepeated(&WrongPasswords, "server: peer %s refused: not the server's password",
                    DottedAddress(response.source).text);
        return;
    }
    std::uint32_t now = PlatformMilliseconds();
    int i = FindPeer(response.source);
    if (i < 0) {
        i = EntryForJoin(kProvenJoin, now);
        if (i < 0) {
            ++Totals.refusals;
            LogRepeated(&Refusals, "server: peer %s refused: all %d entries are taken",
                        DottedAddress(response.source).text, kMaxPeers);
            return;
        }
        Peers[i] = PeerEntry{};
        Peers[i].address = response.source;
        Peers[i].joinedAt = now;
        SetTitle(kTitleAccepted);
        LogRepeated(&Accepts, "server: peer %s proved its address, accepted as entry %d (through %s)",
                    DottedAddress(response.source).text, i, LocalAdapters.addressTexts[adapter]);
    }
    PeerEntry &peer = Peers[i];
    peer.adapter = adapter;
    peer.lastHeard = peer.provenAt = now;
    peer.proven = peer.confirmed = 1;
    peer.answerOwed = 0;
    peer.local = 0;  // its frames count by its tag from now on, and its place is a confirmed one's
    peer.key = key;
    MarkLive(i, 1);
}

// A joined bridge's renewal: the proof of the peer its address has holds anew, under the key
// its challenge carried (a bridge started anew there has a new one; one that joined where a peer
// that did not prove still had the entry makes it proven). Only the game's frames keep a peer
// live, so a renewal neither takes an entry nor refreshes when the peer was heard.
static void RenewProvenPeer(int adapter, const Received &renewal) {
    SipKey key;
    int i = FindPeer(renewal.source);
    if (i < 0 || !CheckResponse(renewal.bytes, renewal.source, &key)) return;
    PeerEntry &peer = Peers[i];
    peer.adapter = adapter;
    peer.provenAt = PlatformMilliseconds();
    peer.proven = peer.confirmed = 1;
    peer.answerOwed = 0;
    peer.local = 0;
    peer.key = key;
}

// What the serving reads a datagram for; anything else is dropped.
constexpr DatagramKinds kServerTakes = KindBit(kKindSearch) | KindBit(kKindPing) | KindBit(kKindJoin) |
                                       KindBit(kKindClientFrame) | KindBit(kKindProofHello) |
                                       KindBit(kKindProofResponse) | KindBit(kKindProofRenewal) |
                                       KindBit(kKindTaggedClientFrame);

void ServerReceive() {
    int stored = 0;
    // Passes over the sockets in turn, so that a flood on one network delays another's frames by
    // no more than a pass. A pass that finds nothing waiting anywhere ends the tick's reading.
    for (int pass = 0; pass < kServerReceivePasses; ++pass) {
        int waited = 0;
        for (int i = 0; i < LocalAdapters.count; ++i) {
            if (!DatagramWaiting(i)) continue;
            waited = 1;
            Received received;
            if (!ReadDatagram(i, &received)) continue;
            switch (KindOf(received.bytes, received.length, kServerTakes)) {
            case kKindSearch: ReplySearch(i, received.source, ArrivedAsBroadcast(received)); break;
            case kKindPing: ReplyPing(i, received.source, ArrivedAsBroadcast(received)); break;
            case kKindJoin:
                // The join of a bridge that proves takes no entry: its proof will.
                if (received.bytes[1] != kJoinAwaitsProof || !ProofServing()) AcceptPeer(i, received.source);
                break;
            case kKindProofHello: AnswerHello(i, received); break;
            case kKindProofResponse: AcceptProvenPeer(i, received); break;
            case kKindProofRenewal: RenewProvenPeer(i, received); break;
            case kKindClientFrame:
            case kKindTaggedClientFrame:
                if (StoreClientFrame(received)) stored = 1;
                break;
            default: break;
            }
        }
        if (!waited) break;
    }
    if (stored) PostEvent(EVT_SLOT_TABLE, Slots, sizeof Slots);
}

// 1 when `address` may have an answer now, from the counts of broadcast requests or of unicast
// ones; the answers held back are counted and told.
static int MayAnswer(std::uint32_t address, int broadcast) {
    if (TakeAnswer(broadcast ? &BroadcastAnswers : &Answers, address, PlatformMilliseconds())) return 1;
    ++Totals.answersHeld;
    LogRepeated(&HeldAnswers, "server: %s asked more than %u times in %u ms%s: not answered",
                DottedAddress(address).text, static_cast<unsigned>(kAnswersPerSource),
                static_cast<unsigned>(kAnswerWindowMs), broadcast ? " by broadcast" : "");
    return 0;
}

void SetUnprovenInternetPeers(int on) { UnprovenInternetPeers = on; }

void ReplySearch(int adapter, std::uint32_t address, int broadcast) {
    if (!MayAnswer(address, broadcast)) return;
    SetTitle(kTitleReply);
    SendReply(adapter, PKT_SEARCH_REPLY, address);
}

void ReplyPing(int adapter, std::uint32_t address, int broadcast) {
    if (!MayAnswer(address, broadcast)) return;
    SetTitle(kTitleReplyPing);
    SendReply(adapter, PKT_PING, address);
}

// Whether unconfirmed `peer` gives way to a join that did or did not ask again, or that a proof
// made (kProvenJoin): every unconfirmed entry gives way to a peer that proved its address, which a
// flood of joins from made-up addresses cannot do. A local peer gives way to any join once it
// has sent no client frame for the whole live window, and not before: the game's LAN peers are
// promised that window, and one that has let it pass without playing would not be sent frames.
static int GivesWay(const PeerEntry &peer, int askedAgain, std::uint32_t now) {
    if (peer.local) return WaitPassed(peer.framedAt, kPeerLiveMs, now);
    if (peer.confirmed) return 0;
    if (askedAgain == kProvenJoin) return 1;
    if (askedAgain && !peer.askedAgain) return 1;
    return WaitPassed(peer.joinedAt, kUnconfirmedGraceMs, now);
}

// The entry a new peer takes: a free one, else the oldest unconfirmed one that gives way (a
// confirmed peer never does); -1 when there is none.
static int EntryForJoin(int askedAgain, std::uint32_t now) {
    int oldest = -1;
    for (int i = 0; i < kMaxPeers; ++i) {
        const PeerEntry &peer = Peers[i];
        if (peer.address == 0) return i;
        if (!GivesWay(peer, askedAgain, now)) continue;
        if (oldest < 0 || now - peer.joinedAt > now - Peers[oldest].joinedAt) oldest = i;
    }
    if (oldest >= 0) {
        ++Totals.displaced;
        if (Peers[oldest].local)
            LogRepeated(&Frees, "server: peer %s freed: no client frame in %u s, and a new one asks to join",
                        DottedAddress(Peers[oldest].address).text, static_cast<unsigned>(kPeerLiveMs / 1000));
        else
            LogRepeated(&Frees, "server: peer %s freed: it sent no client frame, and a new one asks to join",
                        DottedAddress(Peers[oldest].address).text);
    }
    return oldest;
}

void AcceptPeer(int adapter, std::uint32_t address) {
    if (address == 0) return;
    std::uint32_t now = PlatformMilliseconds();
    int known = FindPeer(address);
    if (known >= 0) {
        PeerEntry &peer = Peers[known];
        // A bridge that proved its address joins again by proving it again: a plain join naming
        // it is someone else's, and neither moves nor re-arms it.
        if (peer.proven) return;
        // A join names only a source address, which anyone can forge: while the peer plays, its
        // frames keep leaving from where it has taken them. One that has not played yet, or has
        // fallen silent, is served through the adapter its latest join came in on.
        if (!peer.confirmed || !IsLive(peer)) peer.adapter = adapter;
        peer.lastHeard = now;
        peer.answerOwed = !peer.confirmed;
        if (peer.confirmed || peer.local) MarkLive(known, 1);
        return;
    }
    // A peer on the server's own networks is served as the game's LAN peers always were; one
    // from anywhere else proves its address first, unless the host lets such peers in under
    // the rules for strangers. The address is looked up only here: a flood of joins is held to
    // the lookups' own bound (net/adapters.h).
    // A server with a password takes nobody from off its networks who has not proven to know it,
    // whatever lets unproven peers in.
    int local = IsLocalPeerAddress(address);
    if (!local && (!UnprovenInternetPeers || ProofAsksPassword())) {
        ++Totals.unprovenRefused;
        LogRepeated(&Unproven, "server: peer %s refused: it is off this host's networks and did not prove %s",
                    DottedAddress(address).text,
                    ProofAsksPassword() ? "it knows the server's password"
                                        : "its address ([network] unproven_internet_peers lets it in)");
        return;
    }
    int askedAgain = local ? 0 : RefusedLately(Refused, address, now);
    int i = EntryForJoin(askedAgain, now);
    if (i < 0) {
        ++Totals.refusals;
        if (!local) RememberRefused(&Refused, address, now);
        LogRepeated(&Refusals, "server: peer %s refused: all %d entries are taken", DottedAddress(address).text,
                    kMaxPeers);
        return;
    }
    PeerEntry &peer = Peers[i];
    peer = PeerEntry{};
    peer.address = address;
    peer.adapter = adapter;
    peer.lastHeard = peer.joinedAt = peer.framedAt = now;
    peer.answerOwed = !local;
    peer.askedAgain = askedAgain;
    peer.local = local;
    SetTitle(kTitleAccepted);
    LogRepeated(&Accepts, "server: peer %s accepted as entry %d (through %s)", DottedAddress(address).text, i,
                LocalAdapters.addressTexts[adapter]);
}

int FindPeer(std::uint32_t address) {
    // 0 marks a free entry, so it names no peer: a datagram claiming to come from 0.0.0.0
    // must not pass for one.
    if (address == 0) return -1;
    for (int i = 0; i < kMaxPeers; ++i) {
        if (Peers[i].address == address) return i;
    }
    return -1;
}

void ExpirePeers() {
    std::uint32_t now = PlatformMilliseconds();
    for (PeerEntry &peer : Peers) {
        if (peer.address != 0 && !peer.confirmed && !peer.local) {
            if (!WaitPassed(peer.joinedAt, kUnconfirmedKeptMs, now)) continue;
            LogRepeated(&Frees, "server: peer %s freed: no client frame in %u s", DottedAddress(peer.address).text,
                        static_cast<unsigned>(kUnconfirmedKeptMs / 1000));
        } else {
            if (!WaitPassed(peer.lastHeard, kPeerKeptMs, now)) continue;
            if (peer.address != 0)
                LogLine("server: peer %s freed: silent for %u s", DottedAddress(peer.address).text,
                        static_cast<unsigned>(kPeerKeptMs / 1000));
        }
        peer = PeerEntry{};
    }
}

void SetPeerForTest(int index, int adapter, std::uint32_t address, std::uint32_t lastHeard) {
    Peers[index] = PeerEntry{};
    Peers[index].adapter = adapter;
    Peers[index].address = address;
    Peers[index].lastHeard = Peers[index].joinedAt = lastHeard;
    Peers[index].confirmed = 1;
}

void ResetServer() {
    for (PeerEntry &peer : Peers) peer = PeerEntry{};
    for (SlotEntry &slot : Slots) slot = SlotEntry{};
    Budget = UnconfirmedBudget{};
    Answers = AnswerCounts{};
    BroadcastAnswers = AnswerCounts{};
    Refused = RefusedJoins{};
    UnprovenInternetPeers = 0;
    Totals = ServingRecord{};
    Traffic = TrafficWindow{};
    for (LogRepeat *kind : RepeatKinds) LogRepeatReset(kind);
}
