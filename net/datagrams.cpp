// net/datagrams.cpp: reading, draining and sending through the adapters' sockets, by way of
// the one datagram buffer.
#include "net/datagrams.h"

#include <cstring>

static std::uint8_t Buffer[kDatagramBufferSize];
const std::uint8_t (&DatagramBuffer)[kDatagramBufferSize] = Buffer;

int DatagramWaiting(int adapter) { return PlatformPollReadable(LocalAdapters.receiveSockets[adapter]); }

int ReadDatagram(int adapter, Received *received) {
    PlatformSocket socket = LocalAdapters.receiveSockets[adapter];
    if (!received) {
        int length = 0;
        return PlatformReceive(socket, Buffer, kDatagramBufferSize, &length, nullptr, nullptr);
    }
    received->length = 0;
    received->source = 0;
    received->destination = 0;
    received->bytes = Buffer;
    return PlatformReceive(socket, Buffer, kDatagramBufferSize, &received->length, &received->source,
                           &received->destination);
}

int ArrivedAsBroadcast(const Received &received) {
    return received.destination != 0 && IsOwnBroadcast(received.destination);
}

int ReceiveOn(int adapter, Received *received) { return DatagramWaiting(adapter) && ReadDatagram(adapter, received); }

int NextOfKinds(WaitStep *step, DatagramKinds kinds, Received *received) {
    while (step->reads < kServerReceivePasses) {
        if (!ReceiveOn(step->adapter, received)) return 0;
        ++step->reads;
        if (KindOf(received->bytes, received->length, kinds) != kKindNone) return 1;
    }
    return 0;
}

void DrainAdapterSockets() {
    // Enough to clear what piles up while the game is not asking (a few searches, pings and
    // joins), and bounded, so that a flood cannot hold the worker in a drain.
    constexpr int kDrainPasses = 8;
    for (int pass = 0; pass < kDrainPasses; ++pass) {
        for (int i = 0; i < LocalAdapters.count; ++i) ReceiveOn(i, nullptr);
    }
}

// The socket that adapter `adapter` sends through: the unbound sending socket, or with
// SendsFromGamePort the receiving one, bound to the adapter's address and GAME_PORT.
static PlatformSocket SendingSocket(int adapter) {
    return SendsFromGamePort() ? LocalAdapters.receiveSockets[adapter] : LocalAdapters.sendSockets[adapter];
}

// A control datagram of `type` in the buffer; byte 1 means nothing in a request.
static void StageControl(std::uint8_t type) {
    Buffer[0] = type;
    Buffer[1] = 0;
}

static int SendBuffer(int adapter, int length, std::uint32_t address) {
    return PlatformSend(SendingSocket(adapter), Buffer, length, address, GAME_PORT);
}

int SendFrame(int adapter, const std::uint8_t *bytes, int length, std::uint32_t address) {
    if (!PlatformPollWritable(SendingSocket(adapter))) return 0;
    if (length > 0) std::memcpy(Buffer, bytes, static_cast<std::size_t>(length));
    return SendBuffer(adapter, length, address);
}

int SendReply(int adapter, std::uint8_t type, std::uint32_t address) {
    Buffer[0] = type;
    return SendBuffer(adapter, kControlLength, address);
}

// The adapter whose address the routing table would send from to `address`; the first when
// the platform cannot tell or the address is none of the adapters'.
static int AdapterTowards(std::uint32_t address) {
    std::uint32_t source = 0;
    if (!PlatformRouteSource(address, &source)) return 0;
    for (int i = 0; i < LocalAdapters.count; ++i)
        if (LocalAdapters.addresses[i] == source) return i;
    return 0;
}

int SendEverywhere(const std::uint8_t *bytes, int length, std::uint32_t address, int stopOnFailure) {
    // The unbound sending sockets' copies all leave from the address the routing table picks.
    // From GAME_PORT each adapter's socket is bound to its own address, so the copies are all
    // sent through the one the routing table would pick: a host with two addresses on one
    // network would otherwise reach the server from both, and be two peers there.
    const int routed = SendsFromGamePort() && LocalAdapters.count > 1 ? AdapterTowards(address) : -1;
    for (int i = 0; i < LocalAdapters.count; ++i) {
        std::memcpy(Buffer, bytes, static_cast<std::size_t>(length));
        if (!SendBuffer(routed >= 0 ? routed : i, length, address) && stopOnFailure) return 0;
    }
    return 1;
}

int SendControlEverywhere(std::uint8_t type, std::uint32_t address, int stopOnFailure) {
    const std::uint8_t request[kControlLength] = {type, 0};  // byte 1 means nothing in a request
    return SendEverywhere(request, kControlLength, address, stopOnFailure);
}

void SendSearchEverywhere() {
    for (int i = 0; i < LocalAdapters.count; ++i) {
        // A limited broadcast leaves on adapter i's network only from a socket bound to its
        // address; without one it goes where the unbound sending socket's route takes it.
        PlatformSocket bound =
            SendsFromGamePort() ? LocalAdapters.receiveSockets[i] : LocalAdapters.broadcastSockets[i];
        PlatformSocket socket = bound != kNoSocket ? bound : LocalAdapters.sendSockets[i];
        StageControl(PKT_SEARCH);
        PlatformSend(socket, Buffer, kControlLength, kBroadcastAddress, GAME_PORT);
    }
}

int SendSearchTo(std::uint32_t address) {
    if (LocalAdapters.count == 0) return 0;
    StageControl(PKT_SEARCH);
    // From GAME_PORT, the copy leaves from the address the routing table picks for it, so that
    // the router on the way maps the port the answer comes back to.
    return SendBuffer(SendsFromGamePort() ? AdapterTowards(address) : 0, kControlLength, address);
}
