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

int SendControlEverywhere(std::uint8_t type, std::uint32_t address, int stopOnFailure) {
    for (int i = 0; i < LocalAdapters.count; ++i) {
        DatagramBuffer[0] = type;
        DatagramBuffer[1] = 0;
        if (!SendFrom(i, kControlLength, address) && stopOnFailure) return 0;
    }
    return 1;
}
