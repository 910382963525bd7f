// platform/win32/win32_upnp.cpp: the UPnP gateway's transport on Windows (upnp_gateway.h), over
// Windows Sockets 1.1: the SSDP search and one HTTP exchange, each read into the caller's fixed
// buffer within a fixed time.
#include <windows.h>
#include <winsock.h>

#include <cstring>

#include "platform/upnp_gateway.h"

static timeval WaitOf(DWORD milliseconds) {
    timeval wait = {static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000 * 1000)};
    return wait;
}

int UpnpSearch(const char *search, int length, std::uint32_t from, char *answer, int capacity, int *others) {
    *others = 0;
    SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) return 0;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = inet_addr("239.255.255.250");
    int found = 0;
    DWORD start = GetTickCount();
    if (sendto(probe, search, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0) {
        while (!found) {
            DWORD waited = GetTickCount() - start;
            if (waited >= kSsdpWaitMs) break;
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(probe, &readable);
            timeval wait = WaitOf(kSsdpWaitMs - waited);
            if (select(0, &readable, NULL, NULL, &wait) != 1) break;
            sockaddr_in sender;
            int senderLength = sizeof sender;
            int got = recvfrom(probe, answer, capacity - 1, 0, reinterpret_cast<sockaddr *>(&sender), &senderLength);
            if (got <= 0) continue;  // a datagram longer than the buffer fails here (WSAEMSGSIZE)
            answer[got] = 0;
            if (sender.sin_addr.s_addr == from) found = 1;
            else ++*others;
        }
    }
    closesocket(probe);
    return found;
}

int UpnpExchange(std::uint32_t address, std::uint16_t port, const char *request, int length, char *answer,
                 int capacity) {
    answer[0] = 0;
    SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET) return 0;
    u_long nonBlocking = 1;
    ioctlsocket(connection, FIONBIO, &nonBlocking);
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    DWORD start = GetTickCount();
    connect(connection, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(connection, &writable);
    timeval connectWait = WaitOf(kUpnpExchangeMs);
    int used = 0;
    int ok = select(0, NULL, &writable, NULL, &connectWait) == 1;
    for (int sent = 0; ok && sent < length;) {
        int wrote = send(connection, request + sent, length - sent, 0);
        if (wrote > 0) sent += wrote;
        else if (WSAGetLastError() != WSAEWOULDBLOCK || GetTickCount() - start >= kUpnpExchangeMs) ok = 0;
        else Sleep(10);
    }
    while (ok) {
        DWORD waited = GetTickCount() - start;
        if (waited >= kUpnpExchangeMs) {
            ok = 0;
            break;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(connection, &readable);
        timeval wait = WaitOf(kUpnpExchangeMs - waited);
        if (select(0, &readable, NULL, NULL, &wait) != 1) {
            ok = 0;
            break;
        }
        // A full buffer reads one byte more, to tell the gateway's close from an answer too long.
        char beyond;
        int full = used >= capacity - 1;
        int got = full ? recv(connection, &beyond, 1, 0) : recv(connection, answer + used, capacity - 1 - used, 0);
        if (got == 0) break;  // the gateway closed: the answer is whole
        // Past the buffer, whatever else the gateway sends is not read.
        if (got < 0 || full) {
            ok = 0;
            break;
        }
        used += got;
    }
    closesocket(connection);
    answer[used] = 0;
    return ok;
}
