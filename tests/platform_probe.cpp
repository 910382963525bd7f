// tests/platform_probe.cpp: binds receiving sockets through the platform layer, as the bridge
// does, and reports every datagram each one reads; the namespace tests send to it.
//
// Usage: platform_probe SECONDS ADDRESS... (one receiving socket per address, on the game port)
// Prints "ready" once bound, then a line per read:
// "socket=I ok=1 length=N source=A first=B destination=D" or "socket=I ok=0" for a failed read.
//
// Or: platform_probe route ADDRESS... prints, for each, how the routing table reaches it:
// "A direct", "A via G" or "A unknown" (PlatformRouteGateway; nothing is sent).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "protocol/wire.h"

static int PrintRoutes(int count, char **addresses) {
    for (int i = 0; i < count; ++i) {
        in_addr address{};
        if (inet_pton(AF_INET, addresses[i], &address) != 1) return 2;
        std::uint32_t gateway = 0;
        char text[32];
        if (!PlatformRouteGateway(address.s_addr, &gateway)) {
            std::printf("%s unknown\n", addresses[i]);
        } else if (gateway == 0) {
            std::printf("%s direct\n", addresses[i]);
        } else {
            PlatformAddressText(gateway, text, sizeof text);
            std::printf("%s via %s\n", addresses[i], text);
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "route") == 0) return PrintRoutes(argc - 2, argv + 2);
    constexpr int kMaxSockets = 8;
    std::uint32_t seconds = static_cast<std::uint32_t>(std::atoi(argv[1]));
    int count = argc - 2 < kMaxSockets ? argc - 2 : kMaxSockets;
    PlatformSocket sockets[kMaxSockets];
    const char *failure = nullptr;
    PlatformStartSockets(&failure);
    for (int i = 0; i < count; ++i) {
        in_addr address{};
        if (inet_pton(AF_INET, argv[2 + i], &address) != 1) return 2;
        sockets[i] = PlatformCreateUdpSocket();
        if (!PlatformBindSocket(sockets[i], address.s_addr, GAME_PORT)) {
            std::printf("bind failed %s\n", argv[2 + i]);
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    static std::uint8_t buffer[4096];
    std::uint32_t start = PlatformMilliseconds();
    while (PlatformMilliseconds() - start < seconds * 1000u) {
        for (int i = 0; i < count; ++i) {
            if (!PlatformPollReadable(sockets[i])) continue;
            int length = 0;
            std::uint32_t source = 0, destination = 0;
            if (!PlatformReceive(sockets[i], buffer, sizeof buffer, &length, &source, &destination)) {
                std::printf("socket=%d ok=0\n", i);
            } else {
                char text[32], sentTo[32];
                PlatformAddressText(source, text, sizeof text);
                PlatformAddressText(destination, sentTo, sizeof sentTo);
                std::printf("socket=%d ok=1 length=%d source=%s first=%d destination=%s\n", i, length, text,
                            length ? buffer[0] : -1, sentTo);
            }
            std::fflush(stdout);
        }
        PlatformSleep(2);
    }
    return 0;
}
