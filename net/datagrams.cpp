// net/datagrams.cpp: the poll-then-read and send steps shared by every role.
#include "net/datagrams.h"

int ReceiveOn(int adapter, Received *received) {
    PlatformSocket socket = LocalAdapters.receiveSockets[adapter];
    if (!PlatformPollReadable(socket)) return 0;
    received->length = 0;
    received->source = 0;
    return PlatformReceive(socket, DatagramBuffer, kDatagramBufferSize, &received->length, &received->source);
}

int SendFrom(int adapter, int length, std::uint32_t address) {
    return PlatformSend(LocalAdapters.sendSockets[adapter], DatagramBuffer, length, address, GAME_PORT);
}

// A limited broadcast through adapter i must leave on adapter i's network, which only a socket
// bound to its address gets; anything else leaves through the unbound sending socket.
static PlatformSocket ControlSocket(int adapter, std::uint32_t address) {
    PlatformSocket bound = LocalAdapters.broadcastSockets[adapter];
    if (address == kBroadcastAddress && bound != kNoSocket) return bound;
    return LocalAdapters.sendSockets[adapter];
}

int SendControlEverywhere(std::uint8_t type, std::uint32_t address, int stopOnFailure) {
    for (int i = 0; i < LocalAdapters.count; ++i) {
        DatagramBuffer[0] = type;
        DatagramBuffer[1] = 0;
        int sent = PlatformSend(ControlSocket(i, address), DatagramBuffer, kControlLength, address, GAME_PORT);
        if (!sent && stopOnFailure) return 0;
    }
    return 1;
}
