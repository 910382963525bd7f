// platform/posix/posix_sockets.cpp: Linux sockets and local addresses, made to behave the way
// the bridge expects of its platform.
//
// Three differences from Linux's own behaviour are made up for here:
// - The host's addresses are those of the interfaces that are up, in the kernel's order (a
//   Debian host name usually resolves to 127.0.1.1 alone); loopback counts only when there is
//   nothing else.
// - A socket bound to one address also receives the datagrams broadcast on that address's
//   network, to 255.255.255.255 and to the network's directed broadcast (Linux hands a socket
//   bound to a unicast address only what names that address): each bound socket gets two
//   companions on the address's interface, one bound to each broadcast address, and polls and
//   reads look at all three. They are read as one queue in arrival order: the datagram the
//   kernel stamped first is read first, so a broadcast keeps its place among the unicasts
//   around it. Which of the three a datagram was read from tells the address it was sent to.
// - A datagram longer than the buffer is a failed read, not a silently cut one.
// A limited broadcast with no route out (no default route) leaves through the first
// interface, as the limited broadcast is on-link everywhere on the reference platform.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/worker_gate.h"

constexpr int kMaxInterfaceAddresses = 64;
// Linux's default soft limit on open files; the bridge's 5 sockets for each of its 8 adapters stay far below it.
constexpr int kMaxCompanionFd = 1024;

static int InterfaceQuerySocket = -1;                   // for the interface ioctls
static ifreq InterfaceRequests[kMaxInterfaceAddresses];

// A bound socket's queues: its own, then its companions', each with the address a datagram read
// from it was sent to.
constexpr int kLimitedCompanion = 1;   // bound to 255.255.255.255
constexpr int kDirectedCompanion = 2;  // bound to the network's directed broadcast
constexpr int kQueues = 3;
struct ReceivingQueues {
    int fds[kQueues];                       // fd + 1; 0 when none (entry 0 is unused: the socket's own)
    std::uint32_t destinations[kQueues];    // network byte order
    // What the last readable poll of the socket saw, for the read that follows it: bit q set when
    // queue q held datagrams then, kPolled when a poll went before. Whatever came in since is
    // newer than those, so it cannot change which head is the oldest.
    std::uint8_t polled;
};
static ReceivingQueues Receiving[kMaxCompanionFd];  // by the bound socket's fd
constexpr std::uint8_t kPolled = 0x80;

struct InterfaceAddress {
    std::uint32_t address;
    unsigned flags;
    const char *name;  // points into InterfaceRequests
};
static InterfaceAddress InterfaceList[kMaxInterfaceAddresses];

// Fills InterfaceList with the IPv4 addresses of the interfaces, in the kernel's order.
static int ListInterfaceAddresses() {
    if (InterfaceQuerySocket < 0) InterfaceQuerySocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (InterfaceQuerySocket < 0) return 0;
    ifconf configuration{};
    configuration.ifc_len = sizeof InterfaceRequests;
    configuration.ifc_req = InterfaceRequests;
    if (ioctl(InterfaceQuerySocket, SIOCGIFCONF, &configuration) < 0) return 0;
    int entries = configuration.ifc_len / static_cast<int>(sizeof(ifreq));
    int count = 0;
    for (int i = 0; i < entries && count < kMaxInterfaceAddresses; ++i) {
        ifreq &request = InterfaceRequests[i];
        if (request.ifr_addr.sa_family != AF_INET) continue;
        sockaddr_in address;
        std::memcpy(&address, &request.ifr_addr, sizeof address);
        ifreq flags{};
        std::memcpy(flags.ifr_name, request.ifr_name, IFNAMSIZ);
        if (ioctl(InterfaceQuerySocket, SIOCGIFFLAGS, &flags) < 0) continue;
        InterfaceList[count++] = {address.sin_addr.s_addr, static_cast<unsigned>(flags.ifr_flags), request.ifr_name};
    }
    return count;
}

// The interface name of an alias ("eth0:1") is the part before the colon.
static void DeviceName(const char *label, char *device) {
    std::snprintf(device, IFNAMSIZ, "%s", label);
    if (char *colon = std::strchr(device, ':')) *colon = 0;
}

static int FindDeviceOf(std::uint32_t address, char *device) {
    int count = ListInterfaceAddresses();
    for (int i = 0; i < count; ++i) {
        if (InterfaceList[i].address == address) {
            DeviceName(InterfaceList[i].name, device);
            return 1;
        }
    }
    return 0;
}

static int CollectAddresses(std::uint32_t *addresses, int capacity) {
    int count = ListInterfaceAddresses();
    int taken = 0;
    for (int loopback = 0; loopback < 2 && taken == 0; ++loopback) {
        for (int i = 0; i < count && taken < capacity; ++i) {
            unsigned flags = InterfaceList[i].flags;
            if (!(flags & IFF_UP)) continue;
            if (((flags & IFF_LOOPBACK) != 0) != (loopback != 0)) continue;
            addresses[taken++] = InterfaceList[i].address;
        }
    }
    return taken;
}

// Linux has no socket library to start.
int PlatformStartSockets(const char **) { return 1; }

void PlatformStopSockets() {
    if (InterfaceQuerySocket >= 0) close(InterfaceQuerySocket);
    InterfaceQuerySocket = -1;
}

int PlatformGetHostName(char *name, int size) {
    GateEnter();
    int ok = gethostname(name, static_cast<std::size_t>(size)) == 0;
    GateLeave();
    if (size > 0) name[size - 1] = 0;
    return ok;
}

int PlatformLookupHostAddresses(const char *, std::uint32_t *addresses, int capacity) {
    GateEnter();
    int count = CollectAddresses(addresses, capacity);
    GateLeave();
    return count;
}

static int MaskOf(std::uint32_t address, std::uint32_t *mask) {
    int count = ListInterfaceAddresses();
    int found = 0;
    for (int i = 0; i < count && !found; ++i) {
        if (InterfaceList[i].address != address) continue;
        ifreq request{};
        std::memcpy(request.ifr_name, InterfaceList[i].name, IFNAMSIZ);
        if (ioctl(InterfaceQuerySocket, SIOCGIFNETMASK, &request) < 0) break;
        sockaddr_in netmask;
        std::memcpy(&netmask, &request.ifr_netmask, sizeof netmask);
        *mask = netmask.sin_addr.s_addr;
        found = 1;
    }
    return found;
}

int PlatformAddressMask(std::uint32_t address, std::uint32_t *mask) {
    GateEnter();
    int found = MaskOf(address, mask);
    GateLeave();
    return found;
}

void PlatformAddressText(std::uint32_t address, char *text, int size) {
    in_addr value{};
    value.s_addr = address;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &value, dotted, sizeof dotted);
    std::snprintf(text, static_cast<std::size_t>(size), "%s", dotted);
}

static int SocketFd(PlatformSocket socket) {
    return socket == kNoSocket ? -1 : static_cast<int>(socket);
}

// Queue `queue` of bound socket `fd`: the socket itself for 0; -1 when it has no such queue.
static int QueueFd(int fd, int queue) {
    if (queue == 0) return fd;
    return fd >= 0 && fd < kMaxCompanionFd ? Receiving[fd].fds[queue] - 1 : -1;
}

static sockaddr_in SocketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

PlatformSocket PlatformCreateUdpSocket() {
    GateEnter();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    GateLeave();
    return fd < 0 ? kNoSocket : static_cast<PlatformSocket>(fd);
}

int PlatformAllowBroadcast(PlatformSocket socket) {
    int yes = 1;
    GateEnter();
    int ok = setsockopt(SocketFd(socket), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) == 0;
    GateLeave();
    return ok;
}

// A socket that takes the datagrams broadcast to `broadcast` arriving on `device` at `port`.
// Several may share one device (two addresses on one interface), and each gets every broadcast.
static int OpenBroadcastCompanion(const char *device, std::uint32_t broadcast, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    if (fd >= kMaxCompanionFd) {
        close(fd);
        return -1;
    }
    int yes = 1;
    sockaddr_in any = SocketAddress(broadcast, port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device) + 1)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PlatformBindSocket(PlatformSocket socket, std::uint32_t address, std::uint16_t port) {
    GateEnter();
    int fd = SocketFd(socket);
    sockaddr_in local = SocketAddress(address, port);
    int ok = fd >= 0 && fd < kMaxCompanionFd && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    char device[IFNAMSIZ];
    if (ok) Receiving[fd] = ReceivingQueues{{0, 0, 0}, {address, 0xFFFFFFFFu, 0}, 0};
    if (ok && FindDeviceOf(address, device)) {
        // Every queue's datagrams carry the kernel's arrival stamp, so reads can keep their order.
        int yes = 1;
        ok = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes) == 0;
        int limited = ok ? OpenBroadcastCompanion(device, 0xFFFFFFFFu, port) : -1;
        if (limited < 0) ok = 0;
        else Receiving[fd].fds[kLimitedCompanion] = limited + 1;
        // The directed broadcast of a network of one address (a /32) or two (a /31) is no
        // broadcast; without the mask there is none to bind. A directed companion that cannot be
        // made leaves the socket as Linux has it: the search, which is a limited broadcast, still
        // reaches it.
        std::uint32_t mask = 0;
        std::uint32_t directed = ok && MaskOf(address, &mask) ? (address | ~mask) : 0;
        int directedFd = directed != 0 && ntohl(mask) < 0xFFFFFFFEu && directed != 0xFFFFFFFFu
                             ? OpenBroadcastCompanion(device, directed, port)
                             : -1;
        if (directedFd >= 0) {
            Receiving[fd].fds[kDirectedCompanion] = directedFd + 1;
            Receiving[fd].destinations[kDirectedCompanion] = directed;
        }
    }
    GateLeave();
    return ok;
}

// Linux routes a limited broadcast from a bound source address out of the device that holds
// that address, with or without a default route.
int PlatformBindSource(PlatformSocket socket, std::uint32_t address) {
    GateEnter();
    int fd = SocketFd(socket);
    sockaddr_in local = SocketAddress(address, 0);
    int ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    GateLeave();
    return ok;
}

void PlatformCloseSocket(PlatformSocket socket) {
    GateEnter();
    int fd = SocketFd(socket);
    for (int queue = 1; queue < kQueues; ++queue) {
        int companion = QueueFd(fd, queue);
        if (companion >= 0) close(companion);
    }
    if (fd >= 0 && fd < kMaxCompanionFd) Receiving[fd] = ReceivingQueues{};
    if (fd >= 0) close(fd);
    GateLeave();
}

// A UDP socket connected to the address (which sends nothing) is given the source the route
// would use.
int PlatformRouteSource(std::uint32_t address, std::uint32_t *source) {
    GateEnter();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in to = SocketAddress(address, 9);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
             getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0;
    if (fd >= 0) close(fd);
    GateLeave();
    *source = ok ? local.sin_addr.s_addr : 0;
    return ok && *source != 0;
}

// Polls the queues of bound socket `fd` that exist, in queue order; the bits of those that hold
// datagrams, and `ready` poll's own result.
static std::uint8_t PollQueues(int fd, int *ready) {
    pollfd fds[kQueues];
    int queues[kQueues];
    nfds_t count = 0;
    for (int queue = 0; queue < kQueues; ++queue) {
        int queueFd = QueueFd(fd, queue);
        if (queueFd < 0) continue;
        fds[count] = {queueFd, POLLIN, 0};
        queues[count++] = queue;
    }
    *ready = SystemPollNow(fds, count);
    std::uint8_t bits = 0;
    for (nfds_t i = 0; i < count && *ready > 0; ++i)
        if (fds[i].revents) bits = static_cast<std::uint8_t>(bits | 1u << queues[i]);
    return bits;
}

int PlatformPollReadable(PlatformSocket socket) {
    int fd = SocketFd(socket);
    if (fd < 0) return 0;
    int ready = 0;
    GateEnter();
    std::uint8_t bits = PollQueues(fd, &ready);
    GateLeave();
    if (fd < kMaxCompanionFd) Receiving[fd].polled = static_cast<std::uint8_t>(kPolled | bits);
    return ready != 0;
}

// The socket alone: its companion only receives, and is always writable, so that polling the
// pair would let a send block on a full queue (a frame sent from the game's port, whose
// sending socket is the bound one).
int PlatformPollWritable(PlatformSocket socket) {
    int fd = SocketFd(socket);
    if (fd < 0) return 0;
    pollfd one = {fd, POLLOUT, 0};
    GateEnter();
    int ready = SystemPollNow(&one, 1);
    GateLeave();
    return ready > 0 && (one.revents & POLLOUT);
}

// One read that never waits; -1 when nothing was there. MSG_TRUNC makes the result the
// datagram's real length even when the buffer was too small.
static ssize_t ReadDatagram(int fd, std::uint8_t *buffer, int capacity, sockaddr_in *from) {
    iovec part = {buffer, static_cast<std::size_t>(capacity)};
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = sizeof *from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return SystemReceiveMessage(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
}

// The kernel's arrival stamp of the datagram at the head of `fd`'s queue, left in the queue.
// 0 when it has none, which sorts it first: a datagram is never held back for want of a stamp.
static std::uint64_t HeadStamp(int fd) {
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (SystemReceiveMessage(fd, &message, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) < 0) return 0;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
        return static_cast<std::uint64_t>(stamp.tv_sec) * 1000000000u + static_cast<std::uint64_t>(stamp.tv_nsec);
    }
    return 0;
}

// Which of bound socket `fd`'s queues to read next: the one whose head came first. A tie goes to
// the lower queue, the bound socket's own first.
static int OldestHead(int fd) {
    if (fd >= kMaxCompanionFd || QueueFd(fd, kLimitedCompanion) < 0) return 0;
    std::uint8_t polled = Receiving[fd].polled;
    Receiving[fd].polled = 0;
    if (!(polled & kPolled)) {
        int ready = 0;
        polled = PollQueues(fd, &ready);
    }
    int oldest = -1;
    std::uint64_t oldestStamp = 0;
    for (int queue = 0; queue < kQueues; ++queue) {
        if (!(polled & 1u << queue)) continue;
        std::uint64_t stamp = HeadStamp(QueueFd(fd, queue));
        if (oldest < 0 || stamp < oldestStamp) {
            oldest = queue;
            oldestStamp = stamp;
        }
    }
    return oldest < 0 ? 0 : oldest;
}

int PlatformReceive(PlatformSocket socket, std::uint8_t *buffer, int capacity, int *length, std::uint32_t *source,
                    std::uint32_t *destination) {
    int fd = SocketFd(socket);
    if (fd < 0) return 0;
    sockaddr_in from{};
    GateEnter();
    int queue = OldestHead(fd);
    ssize_t got = ReadDatagram(QueueFd(fd, queue), buffer, capacity, &from);
    GateLeave();
    if (got < 0 || got > capacity) return 0;
    *length = static_cast<int>(got);
    if (source) *source = from.sin_addr.s_addr;
    if (destination) *destination = fd < kMaxCompanionFd ? Receiving[fd].destinations[queue] : 0;
    return 1;
}

// Sends a limited broadcast out of the first interface that can broadcast.
static ssize_t SendOnFirstInterface(int fd, const std::uint8_t *data, int length, const sockaddr_in *to) {
    int count = ListInterfaceAddresses();
    for (int i = 0; i < count; ++i) {
        unsigned flags = InterfaceList[i].flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST)) continue;
        char device[IFNAMSIZ];
        DeviceName(InterfaceList[i].name, device);
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(if_nametoindex(device));
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof info)] = {};
        iovec part = {const_cast<std::uint8_t *>(data), static_cast<std::size_t>(length)};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_in *>(to);
        message.msg_namelen = sizeof *to;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        return sendmsg(fd, &message, 0);
    }
    return -1;
}

int PlatformSend(PlatformSocket socket, const std::uint8_t *data, int length, std::uint32_t address,
                 std::uint16_t port) {
    int fd = SocketFd(socket);
    if (fd < 0) return 0;
    sockaddr_in to = SocketAddress(address, port);
    GateEnter();
    ssize_t sent = sendto(fd, data, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (sent < 0 && errno == ENETUNREACH && address == 0xFFFFFFFFu) sent = SendOnFirstInterface(fd, data, length, &to);
    GateLeave();
    return sent >= 0;
}
