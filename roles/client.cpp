// roles/client.cpp: the joined bridge: sends the client game's frames to its server and
// delivers the server's frames to the game, at most one a tick.
#include <cstring>

#include "bridge/worker.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/roles.h"

void ClientSend() {
    EnterMode(MODE_CLIENT);
    if (CommandBlock.payload[0] == 0) return;
    if (!PlatformPollWritable(LocalAdapters.sendSockets[ServerLink.adapter])) return;
    std::memcpy(DatagramBuffer, CommandBlock.payload, kClientFrameLength);
    SendFrom(ServerLink.adapter, kClientFrameLength, ServerLink.address);
}

void ClientReceive() {
    PlatformSocket socket = LocalAdapters.receiveSockets[ServerLink.adapter];
    int reads = 0;
    int lastReadOk = 0;
    int length = 0;
    std::uint32_t source = 0;
    while (reads < kClientReceiveReads && PlatformPollReadable(socket)) {
        ++reads;
        length = 0;
        source = 0;
        lastReadOk = PlatformReceive(socket, DatagramBuffer, kDatagramBufferSize, &length, &source);
    }
    // Before any join ServerLink holds address 0, which no real server has.
    if (!lastReadOk || length < kServerFrameMinimum || source != ServerLink.address || source == 0) return;
    // A frame longer than the event payload cannot reach the game whole; a cut frame would
    // carry a length word that promises bytes it lacks, so it is not delivered at all.
    if (length > static_cast<int>(kPayloadSize)) return;
    std::memcpy(EventBlock.payload, DatagramBuffer, static_cast<std::size_t>(length));
    PostEvent(EVT_SERVER_FRAME);
}
