// roles/client.cpp: the joined bridge: sends the client game's frames to its server and
// delivers the server's frames to the game, at most one a tick.
#include "log/log.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "roles/roles.h"

// What the log tells of the playing, touched only while it is on.
constexpr std::uint32_t kServerSilentMs = 1000;  // a server quiet this long is told of
constexpr std::uint32_t kTrafficLogMs = 60000;   // frames in and out, once a minute
struct ClientLogState {
    std::uint32_t lastFrameAt;    // when the server's latest frame was delivered
    int heard;                    // lastFrameAt is set
    int silent;                   // the server's silence was told
    std::uint32_t framesSent;     // since the last traffic line
    std::uint32_t framesDelivered;
    std::uint32_t trafficSince;
    int counting;
};
static ClientLogState ClientLog;

static const char *ServerText() {
    static char text[kAddressTextSize];
    PlatformAddressText(ServerLink.address, text, kAddressTextSize);
    return text;
}

static void LogClientTick(int delivered) {
    std::uint32_t now = PlatformMilliseconds();
    if (delivered) {
        if (ClientLog.silent)
            LogLine("client: server %s heard again after %u ms", ServerText(),
                    static_cast<unsigned>(now - ClientLog.lastFrameAt));
        ClientLog.silent = 0;
        ClientLog.heard = 1;
        ClientLog.lastFrameAt = now;
        ++ClientLog.framesDelivered;
    } else if (ClientLog.heard && !ClientLog.silent && WaitPassed(ClientLog.lastFrameAt, kServerSilentMs, now)) {
        ClientLog.silent = 1;
        LogLine("client: server %s silent for more than %u ms", ServerText(), static_cast<unsigned>(kServerSilentMs));
    }
    if (!ClientLog.counting) {
        ClientLog.counting = 1;
        ClientLog.trafficSince = now;
    } else if (WaitPassed(ClientLog.trafficSince, kTrafficLogMs, now)) {
        LogLine("client: in the last %u s: %u frames sent to %s, %u server frames delivered",
                static_cast<unsigned>((now - ClientLog.trafficSince) / 1000),
                static_cast<unsigned>(ClientLog.framesSent), ServerText(),
                static_cast<unsigned>(ClientLog.framesDelivered));
        ClientLog.framesSent = ClientLog.framesDelivered = 0;
        ClientLog.trafficSince = now;
    }
}

void ClientSend() {
    if (CommandBlock.payload[0] == 0) return;
    if (SendFrame(ServerLink.adapter, CommandBlock.payload, kClientFrameLength, ServerLink.address) && LogEnabled())
        ++ClientLog.framesSent;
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
    int delivered = lastReadOk && last.length >= kServerFrameMinimum && last.source == ServerLink.address &&
                    last.source != 0 &&
                    // A frame longer than the event payload cannot reach the game whole; a cut frame
                    // would carry a length word that promises bytes it lacks: it is not delivered.
                    PostEvent(EVT_SERVER_FRAME, last.bytes, static_cast<std::uint32_t>(last.length));
    if (LogEnabled()) LogClientTick(delivered);
}

void ResetClient() { ClientLog = ClientLogState{}; }
