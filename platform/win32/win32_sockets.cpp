// platform/win32/win32_sockets.cpp: the bridge's sockets and local addresses over Windows Sockets 1.1,
// and where the system has them, Windows Sockets 2's reads that tell a datagram's destination.
// Windows Sockets 2's header declares the 1.1 calls as 1.1's does; they are still linked from
// wsock32.dll, and the 2 calls are found at run time.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>

#include "platform/platform.h"

static_assert(sizeof(sockaddr_in) == 16, "addresses are passed to the library as 16 bytes");
static_assert(sizeof(in_addr) == 4, "host addresses are copied as 4 bytes");
static_assert(sizeof(PlatformSocket) == sizeof(SOCKET));
static_assert(INVALID_SOCKET == kNoSocket, "a failed socket() is passed on as it stands");

// At most a tick's sends, each of which may have met a closed port: a read skips no more resets.
constexpr int kMostResetsARead = 16;

static SOCKET Handle(PlatformSocket socket) { return static_cast<SOCKET>(socket); }

static sockaddr_in SocketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

static const char *StartupFailureText(int code) {
    switch (code) {
    case WSAEINVAL:
        return "Windows Sockets version specified by application is not supported by this DLL.";
    case WSASYSNOTREADY:
        return "Underlying network subsystem is not ready for network communication.";
    case WSAVERNOTSUPPORTED:
        return "Version of Windows Sockets API support requested is not provided by this particular implementation.";
    default:
        return "Windows Sockets could not be started.";
    }
}

int PlatformStartSockets(const char **failureText) {
    WSADATA data;
    int result = WSAStartup(MAKEWORD(1, 1), &data);
    if (result != 0) *failureText = StartupFailureText(result);
    return result == 0;
}

void PlatformStopSockets() { WSACleanup(); }

int PlatformGetHostName(char *name, int size) { return gethostname(name, size) == 0; }

int PlatformLookupHostAddresses(const char *hostName, std::uint32_t *addresses, int capacity) {
    hostent *host = gethostbyname(hostName);
    if (host == NULL || host->h_addr_list == NULL) return 0;
    int count = 0;
    for (; count < capacity && host->h_addr_list[count] != NULL; ++count)
        std::memcpy(&addresses[count], host->h_addr_list[count], sizeof addresses[count]);
    return count;
}

// Windows Sockets 1.1 tells no mask; the IP helper's address table (Windows 98 and NT 4.0 SP4
// on) does. Room for as many rows as the POSIX side lists interfaces; a host with more reports none.
constexpr int kMaxAddressRows = 64;
static union {
    MIB_IPADDRTABLE table;
    std::uint8_t room[sizeof(MIB_IPADDRTABLE) + kMaxAddressRows * sizeof(MIB_IPADDRROW)];
} AddressTable;

int PlatformAddressMask(std::uint32_t address, std::uint32_t *mask) {
    ULONG size = sizeof AddressTable;
    if (GetIpAddrTable(&AddressTable.table, &size, FALSE) != NO_ERROR) return 0;
    for (DWORD i = 0; i < AddressTable.table.dwNumEntries; ++i) {
        const MIB_IPADDRROW &row = AddressTable.table.table[i];
        if (row.dwAddr != address) continue;
        *mask = row.dwMask;
        return 1;
    }
    return 0;
}

void PlatformAddressText(std::uint32_t address, char *text, int size) {
    in_addr value;
    value.s_addr = address;
    const char *dotted = inet_ntoa(value);
    if (size >= kDottedTextSize) wsprintfA(text, "%s", dotted);
    else if (size > 0) lstrcpynA(text, dotted, size);
}

PlatformSocket PlatformCreateUdpSocket() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

int PlatformAllowBroadcast(PlatformSocket socket) {
    std::int32_t one = 1;
    return setsockopt(Handle(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&one), sizeof one) == 0;
}

// --- A read's destination ------------------------------------------------------------------
// A socket bound to a unicast address also gets the broadcasts, limited and directed, arriving
// on its interface, and recvfrom does not say which a datagram was. WSARecvMsg with the socket's
// IP_PKTINFO on does: the address in the datagram's IP header. Both are Windows Sockets 2's
// (Windows XP on; WSARecvMsg reached through WSAIoctl), so both are looked up in ws2_32.dll at
// the first bind, and the program imports nothing an older system lacks. Where either is
// missing, or the option is refused, the socket's reads tell no destination: its broadcast
// searches are then answered from the unicast ones' counts, as all were before.
typedef int(WSAAPI *IoctlCall)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE);
typedef int(WSAAPI *SetOptionCall)(SOCKET, int, int, const char *, int);
static int DestinationCallsLooked;          // the look-up at the first bind has been made
static LPFN_WSARECVMSG ReceiveMessage;      // null where the system has none
static SetOptionCall SetOption2;            // ws2_32's setsockopt, which takes IP_PKTINFO's number
// The sockets whose reads tell their destination: the receiving sockets of every adapter, with
// room for those a rebuild opens before the old ones are closed.
constexpr int kMostToldSockets = 32;
static SOCKET ToldSockets[kMostToldSockets];
static int ToldSocketUsed[kMostToldSockets];

static void LookUpDestinationCalls(SOCKET socket) {
    DestinationCallsLooked = 1;
    HMODULE library = LoadLibraryA("ws2_32.dll");
    if (library == NULL) return;
    IoctlCall ioctl = reinterpret_cast<IoctlCall>(reinterpret_cast<void (*)()>(GetProcAddress(library, "WSAIoctl")));
    SetOption2 = reinterpret_cast<SetOptionCall>(reinterpret_cast<void (*)()>(GetProcAddress(library, "setsockopt")));
    if (ioctl == NULL || SetOption2 == NULL) return;
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG found = NULL;
    DWORD size = 0;
    if (ioctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &size, NULL, NULL) == 0)
        ReceiveMessage = found;
}

static int ToldIndex(SOCKET socket) {
    for (int i = 0; i < kMostToldSockets; ++i)
        if (ToldSocketUsed[i] && ToldSockets[i] == socket) return i;
    return -1;
}

static void TellDestinations(SOCKET socket) {
    if (!DestinationCallsLooked) LookUpDestinationCalls(socket);
    if (ReceiveMessage == NULL) return;
    DWORD one = 1;
    if (SetOption2(socket, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char *>(&one), sizeof one) != 0) return;
    for (int i = 0; i < kMostToldSockets; ++i) {
        if (ToldSocketUsed[i]) continue;
        ToldSockets[i] = socket;
        ToldSocketUsed[i] = 1;
        return;
    }
}

static int Bind(SOCKET socket, std::uint32_t address, std::uint16_t port) {
    sockaddr_in local = SocketAddress(address, port);
    return bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

int PlatformBindSocket(PlatformSocket socket, std::uint32_t address, std::uint16_t port) {
    if (!Bind(Handle(socket), address, port)) return 0;
    TellDestinations(Handle(socket));
    return 1;
}

// Windows sends a limited broadcast through the interface of the address its socket is bound to.
int PlatformBindSource(PlatformSocket socket, std::uint32_t address) { return Bind(Handle(socket), address, 0); }

void PlatformCloseSocket(PlatformSocket socket) {
    int told = ToldIndex(Handle(socket));
    if (told >= 0) ToldSocketUsed[told] = 0;
    closesocket(Handle(socket));
}

// An error from select() counts as ready: the read or send that follows then fails on its own.
static int PollSocket(PlatformSocket socket, int forWriting) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Handle(socket), &set);
    timeval zero = {0, 0};
    int result = select(0, forWriting ? NULL : &set, forWriting ? &set : NULL, NULL, &zero);
    return result != 0;
}

// Under Wine a select() is a poll queued in Wine's server and a wait for its answer, the
// dearest part of reading a flood there (three quarters of that server's CPU at 1 000 datagrams
// a second), where FIONREAD is read inside the process, its server asked only to reset an event:
// a flood's datagrams are each found waiting without a poll. No bytes waiting may still be a
// datagram (an empty one) or a reset to pass on, so select() is asked then.
int PlatformPollReadable(PlatformSocket socket) {
    u_long waiting = 0;
    if (ioctlsocket(Handle(socket), FIONREAD, &waiting) == 0 && waiting > 0) return 1;
    return PollSocket(socket, 0);
}

int PlatformPollWritable(PlatformSocket socket) { return PollSocket(socket, 1); }

// A UDP socket connected to the address (which sends nothing) is given the source the route
// would use.
int PlatformRouteSource(std::uint32_t address, std::uint32_t *source) {
    *source = 0;
    SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) return 0;
    sockaddr_in to = SocketAddress(address, 9);
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    int length = sizeof local;
    int ok = connect(probe, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
             getsockname(probe, reinterpret_cast<sockaddr *>(&local), &length) == 0;
    closesocket(probe);
    if (ok) *source = local.sin_addr.s_addr;
    return ok && *source != 0;
}

// The IP helper's best route (Windows 98 and NT 4.0 SP4 on). A route on the host's own network
// is "direct", and its next hop is then the host's own address on it (Windows XP) or the
// destination itself; a route through a gateway is "indirect".
int PlatformRouteGateway(std::uint32_t address, std::uint32_t *gateway) {
    *gateway = 0;
    MIB_IPFORWARDROW route;
    std::memset(&route, 0, sizeof route);
    if (GetBestRoute(address, 0, &route) != NO_ERROR) return 0;
    std::uint32_t next = route.dwForwardNextHop;
    std::uint32_t mask = 0;
    int direct = route.dwForwardType == MIB_IPROUTE_TYPE_DIRECT || next == 0 || next == address ||
                 PlatformAddressMask(next, &mask);
    if (!direct) *gateway = next;
    return 1;
}

// One read, by WSARecvMsg where the socket tells destinations (`sentTo` then gets the address in
// the datagram's header), else by recvfrom (`sentTo` left 0). The length, SOCKET_ERROR, or
// kCutDatagram for a datagram longer than the buffer that the system reported as read.
constexpr int kCutDatagram = SOCKET_ERROR - 1;
static int ReadOnce(SOCKET socket, std::uint8_t *buffer, int capacity, sockaddr_in *from, std::uint32_t *sentTo) {
    std::memset(from, 0, sizeof *from);
    *sentTo = 0;
    if (ReceiveMessage == NULL || ToldIndex(socket) < 0) {
        int fromLength = sizeof *from;
        return recvfrom(socket, reinterpret_cast<char *>(buffer), capacity, 0, reinterpret_cast<sockaddr *>(from),
                        &fromLength);
    }
    union {
        WSACMSGHDR header;
        char room[WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) + 64];  // and whatever else the system adds
    } control;
    WSABUF data = {static_cast<ULONG>(capacity), reinterpret_cast<char *>(buffer)};
    WSAMSG message;
    std::memset(&message, 0, sizeof message);
    message.name = reinterpret_cast<sockaddr *>(from);
    message.namelen = sizeof *from;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.len = sizeof control;
    message.Control.buf = control.room;
    DWORD got = 0;
    if (ReceiveMessage(socket, &message, &got, NULL, NULL) != 0) return SOCKET_ERROR;
    // A datagram longer than the buffer, cut, is a failed read, as recvfrom's WSAEMSGSIZE has it.
    if (message.dwFlags & MSG_TRUNC) return kCutDatagram;
    for (WSACMSGHDR *header = WSA_CMSG_FIRSTHDR(&message); header; header = WSA_CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
        *sentTo = info.ipi_addr.s_addr;
    }
    return static_cast<int>(got);
}

// WSAEMSGSIZE (the datagram was longer than the buffer, and is gone) and WSAECONNRESET (an
// earlier send drew an ICMP port-unreachable) both end here as nothing received.
int PlatformReceive(PlatformSocket socket, std::uint8_t *buffer, int capacity, int *length, std::uint32_t *source,
                    std::uint32_t *destination) {
    sockaddr_in from;
    std::uint32_t sentTo = 0;
    int got = ReadOnce(Handle(socket), buffer, capacity, &from, &sentTo);
    // A datagram this socket sent that met a closed port comes back as WSAECONNRESET on the next
    // read (a socket that sends from the game's port meets them). That is nothing received, and
    // must not cost a datagram that waits behind it: the read goes on to that one. Bounded, as
    // every reset stands for one datagram the bridge sent.
    for (int resets = 0; got == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET && resets < kMostResetsARead;
         ++resets) {
        if (!PlatformPollReadable(socket)) return 0;
        got = ReadOnce(Handle(socket), buffer, capacity, &from, &sentTo);
    }
    if (got < 0) return 0;
    *length = got;
    if (source) *source = from.sin_addr.s_addr;
    if (destination) *destination = sentTo;
    return 1;
}

int PlatformSend(PlatformSocket socket, const std::uint8_t *data, int length, std::uint32_t address,
                 std::uint16_t port) {
    sockaddr_in to = SocketAddress(address, port);
    int sent = sendto(Handle(socket), reinterpret_cast<const char *>(data), length, 0,
                      reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent != SOCKET_ERROR;
}
