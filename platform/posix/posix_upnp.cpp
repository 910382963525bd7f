// platform/posix/posix_upnp.cpp: the UPnP gateway's transport on Linux (upnp_gateway.h): the SSDP
// search and one HTTP exchange, each read into the caller's fixed buffer within a fixed time.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/upnp_gateway.h"

static std::uint32_t ElapsedMs(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
}

// Waits for `events` on `fd` until `limitMs` after `start`; 1 when they came.
static int AwaitUntil(int fd, short events, const timespec &start, std::uint32_t limitMs) {
    for (;;) {
        std::uint32_t waited = ElapsedMs(start);
        if (waited >= limitMs) return 0;
        pollfd one = {fd, events, 0};
        int ready = poll(&one, 1, static_cast<int>(limitMs - waited));
        if (ready > 0) return 1;
        if (ready == 0 || errno != EINTR) return 0;
    }
}

int UpnpSearch(const char *search, int length, std::uint32_t from, char *answer, int capacity, int *others) {
    *others = 0;
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = htonl(0xEFFFFFFAu);  // 239.255.255.250
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int found = 0;
    if (sendto(probe, search, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
        length) {
        while (!found && AwaitUntil(probe, POLLIN, start, kSsdpWaitMs)) {
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            ssize_t got = recvfrom(probe, answer, static_cast<std::size_t>(capacity), MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&sender), &senderLength);
            if (got <= 0 || got >= capacity) continue;  // a datagram longer than the buffer is no answer
            answer[got] = 0;
            if (sender.sin_addr.s_addr == from) found = 1;
            else ++*others;
        }
    }
    close(probe);
    return found;
}

int UpnpExchange(std::uint32_t address, std::uint16_t port, const char *request, int length, char *answer,
                 int capacity) {
    answer[0] = 0;
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (connection < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int ok = connect(connection, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 || errno == EINPROGRESS;
    int refused = 0;
    socklen_t refusedLength = sizeof refused;
    ok = ok && AwaitUntil(connection, POLLOUT, start, kUpnpExchangeMs) &&
         getsockopt(connection, SOL_SOCKET, SO_ERROR, &refused, &refusedLength) == 0 && refused == 0;
    for (int sent = 0; ok && sent < length;) {
        ssize_t wrote = send(connection, request + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (wrote > 0) sent += static_cast<int>(wrote);
        else if (wrote < 0 && errno != EAGAIN && errno != EINTR) ok = 0;
        else ok = AwaitUntil(connection, POLLOUT, start, kUpnpExchangeMs);
    }
    int used = 0;
    while (ok) {
        if (!AwaitUntil(connection, POLLIN, start, kUpnpExchangeMs)) {
            ok = 0;
            break;
        }
        // A full buffer reads one byte more, to tell the gateway's close from an answer too long.
        char beyond;
        int full = used >= capacity - 1;
        ssize_t got = full ? recv(connection, &beyond, 1, 0)
                           : recv(connection, answer + used, static_cast<std::size_t>(capacity - 1 - used), 0);
        if (got == 0) break;  // the gateway closed: the answer is whole
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR) ok = 0;
            continue;
        }
        // Past the buffer, whatever else the gateway sends is not read.
        if (full) ok = 0;
        else used += static_cast<int>(got);
    }
    close(connection);
    answer[used] = 0;
    return ok;
}
