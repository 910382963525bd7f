// roles/client.cpp: the joined bridge: sends the client game's frames to its server and
// delivers the server's frames to the game, at most one a tick.
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "roles/roles.h"

void ClientSend() {
    if (CommandBlock.payload[0] == 0) return;
    SendFrame(ServerLink.adapter, CommandBlock.payload, kClientFrameLength, ServerLink.address);
}

void ClientReceive() {
    int reads = 0;
    int lastReadOk = 0;
    Received last{};
    // Each read replaces the one before: only the newest of what waited reaches the game.
    while (reads < kClientReceiveReads && DatagramWaiting(ServerLink.adapter)) {
        ++reads;
        lastReadOk = ReadDatagram(ServerLink.adapter, &last);
    }
    // Before any join ServerLink holds address 0, which no real server has.
    if (!lastReadOk || last.length < kServerFrameMinimum || last.source != ServerLink.address || last.source == 0)
        return;
    // A frame longer than the event payload cannot reach the game whole; a cut frame would
    // carry a length word that promises bytes it lacks, so it is not delivered at all.
    PostEvent(EVT_SERVER_FRAME, last.bytes, static_cast<std::uint32_t>(last.length));
}
