// bench/floor.c: the CPU floor of the bridge's design: a program that wakes as the Linux bridge
// does and makes the same system calls on the same kinds of file and socket, with nothing else
// around them. What it costs is what the design's system work costs on this machine at that
// moment; the bench sets the bridge's CPU beside it as a ratio.
//
//   floor idle  FILE SECONDS
//   floor serve FILE SECONDS ADDRESS PORT RATE PEER...
//   floor client ADDRESS PORT SERVER RATE SECONDS
//
// The bridge's calls, from strace -f and perf's syscall tracepoints on a server bridge of the
// bench (idle, then serving 8 clients whose games write 72 frames a second), and what this
// program does for each:
//
//   main thread    rt_sigtimedwait(HUP INT USR1 TERM, 1 s), the set blocked in every thread
//   worker, every  futex(FUTEX_WAIT_BITSET_PRIVATE, 12 ms on CLOCK_MONOTONIC) -> ETIMEDOUT, then
//   tick           futex(FUTEX_WAKE_PRIVATE): a pthread_cond_timedwait on a CLOCK_MONOTONIC
//                  condition, as the worker sleeps
//   32 ticks of 33 lseek(FDE.BIN, 0, SEEK_SET); read(FDE.BIN, 4096)
//   every 33rd     ioctl(SIOCGIFCONF, room for 64) and one ioctl(SIOCGIFFLAGS) a listed IPv4
//                  address (lo and eth0: 3 ioctls), on one AF_INET datagram socket kept open
//   serving, in a tick whose mailbox read brought a new server frame:
//                  per live peer (8): poll([send socket, POLLOUT], 1, 0); sendto(64 bytes,
//                  peer:port) on the unbound SO_BROADCAST sending socket
//   serving, every tick that read the mailbox, 20 passes of:
//                  poll([receiving socket, companion], POLLIN, 0); when one is readable (a
//                  MSG_PEEK of each head's SCM_TIMESTAMPNS when both are, to take the older)
//                  recvmsg(MSG_DONTWAIT | MSG_TRUNC, 4096-byte buffer, the source's address)
//                  then, when a client frame from a peer came: lseek(FDE.BIN, 4096, SEEK_SET);
//                  write(FDE.BIN, 4096) (the slot table event)
//   in all         about 330 calls a second idle; serving, about 48 in a tick that reads the
//                  mailbox (3700 a second), 57% of them polls
//   start-up       setpriority(worker thread, -15), setpriority(main thread, -10); the
//                  receiving socket bound to ADDRESS:PORT with SO_TIMESTAMPNS; its companion
//                  with SO_REUSEADDR, SO_TIMESTAMPNS and SO_BINDTODEVICE (the device holding
//                  ADDRESS), bound to 255.255.255.255:PORT; FDE.BIN opened O_RDWR | O_CREAT and
//                  its two blocks written once
//
// Where the bridge takes a new server frame from its mailbox, this program takes one from the
// clock: a frame is new when (time since start) * RATE has passed a whole number since the last
// mailbox read, which is what a game writing RATE frames a second makes a bridge see, with the
// same loss of a frame overwritten in the address check's doubled gap.
//
// `client` is one of the floor's eight clients, in a client host: every 12 ms it drains what
// came to ADDRESS:PORT (poll and recv, as a client bridge reads its server's frames) and, at
// RATE a second, sends a 64-byte client frame to SERVER:PORT from an unbound socket, as a client
// bridge sends the frames of its game (none in every 33rd tick, as a client bridge's address
// check reads no frame). Its CPU is not measured; it makes the server's intake and
// the peers' sockets the same as the bridge's.
//
// Bounded: every mode ends after SECONDS (at most 600) and an alarm 2 s later ends it whatever
// happens; a server sends at most RATE * SECONDS + 1 frames to each peer, a client at most
// RATE * SECONDS + 1 frames; every address sent to must lie in 198.18.0.0/15 (the bench's
// namespaces). At the end it prints one line of counts:
//   ticks T reads R checks C frames F sent S received V writes W
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bridge_constants.h"
#include "wake_clock.h"

// The tick, the mailbox's blocks, the datagram buffer, the passes and reads of a tick and the
// most peers are the bridge's own (bridge_constants.h, made from its headers at build time).
enum {
    kFrameLength = kClientFrameLength,   // the bench's server games write frames of that length too
    kMaxInterfaces = 64,
    kBufferSize = kDatagramBufferSize,
    kWorkerNice = -15,
    kProcessNice = -10,
};

static double Seconds;
static int Serving;
static double Rate;
static int File = -1;
static unsigned char Block[kBlockSize];
static unsigned char Buffer[kBufferSize];
static unsigned char Frame[kFrameLength];
static int ReceiveSocket = -1, CompanionSocket = -1, SendSocket = -1, QuerySocket = -1;
static struct sockaddr_in Peers[kMaxPeers];
static int PeerCount;
static pid_t MainThread;
static unsigned long Ticks, Reads, Checks, Frames, Sent, Received, Writes;

static void Fail(const char *what) {
    perror(what);
    exit(1);
}

// Only the bench's namespaces' addresses: nothing is sent anywhere else.
static int InBenchNetwork(struct in_addr address) {
    return (ntohl(address.s_addr) & 0xFFFE0000u) == 0xC6120000u;
}

static struct sockaddr_in SocketAddress(const char *text, int port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1 || !InBenchNetwork(address.sin_addr)) {
        fprintf(stderr, "floor: %s is no address in 198.18.0.0/15\n", text);
        exit(2);
    }
    return address;
}

// --- The address count, as the Linux layer lists interfaces ------------------------------

static struct ifreq Requests[kMaxInterfaces];

// The IPv4 entries the kernel lists, each one's flags asked for; the device holding `wanted`
// (when not 0) is copied to `device`. Returns the addresses counted as the bridge counts them.
static int CountAddresses(uint32_t wanted, char *device) {
    if (QuerySocket < 0) QuerySocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (QuerySocket < 0) return 0;
    struct ifconf configuration;
    memset(&configuration, 0, sizeof configuration);
    configuration.ifc_len = sizeof Requests;
    configuration.ifc_req = Requests;
    if (ioctl(QuerySocket, SIOCGIFCONF, &configuration) < 0) return 0;
    int entries = configuration.ifc_len / (int)sizeof(struct ifreq);
    int up = 0;
    for (int i = 0; i < entries; ++i) {
        if (Requests[i].ifr_addr.sa_family != AF_INET) continue;
        struct sockaddr_in address;
        memcpy(&address, &Requests[i].ifr_addr, sizeof address);
        struct ifreq flags;
        memset(&flags, 0, sizeof flags);
        memcpy(flags.ifr_name, Requests[i].ifr_name, IFNAMSIZ);
        if (ioctl(QuerySocket, SIOCGIFFLAGS, &flags) < 0) continue;
        if ((flags.ifr_flags & IFF_UP) && !(flags.ifr_flags & IFF_LOOPBACK)) ++up;
        if (wanted && device && address.sin_addr.s_addr == wanted) {
            memcpy(device, Requests[i].ifr_name, IFNAMSIZ);
            device[IFNAMSIZ - 1] = 0;
            char *colon = strchr(device, ':');
            if (colon) *colon = 0;
        }
    }
    return up;
}

// --- The server's sockets ----------------------------------------------------------------

static void OpenServerSockets(const char *addressText, int port) {
    struct sockaddr_in local = SocketAddress(addressText, port);
    char device[IFNAMSIZ] = "";
    CountAddresses(local.sin_addr.s_addr, device);
    if (!device[0]) {
        fprintf(stderr, "floor: no interface holds %s\n", addressText);
        exit(2);
    }
    int yes = 1;
    ReceiveSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (ReceiveSocket < 0 || bind(ReceiveSocket, (struct sockaddr *)&local, sizeof local) != 0 ||
        setsockopt(ReceiveSocket, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes) != 0)
        Fail("receiving socket");
    struct sockaddr_in any = local;
    any.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    CompanionSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (CompanionSocket < 0 || setsockopt(CompanionSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        setsockopt(CompanionSocket, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes) != 0 ||
        setsockopt(CompanionSocket, SOL_SOCKET, SO_BINDTODEVICE, device, (socklen_t)(strlen(device) + 1)) != 0 ||
        bind(CompanionSocket, (struct sockaddr *)&any, sizeof any) != 0)
        Fail("broadcast companion");
    SendSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (SendSocket < 0 || setsockopt(SendSocket, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0)
        Fail("sending socket");
}

// Polls the pair; `readable` gets which of them held datagrams (bit 0 the socket, bit 1 its
// companion), which the read that follows goes by.
static int PollPair(short events, int *readable) {
    struct pollfd fds[2] = {{ReceiveSocket, events, 0}, {CompanionSocket, events, 0}};
    int ready = poll(fds, 2, 0);
    *readable = ready > 0 ? (fds[0].revents ? 1 : 0) | (fds[1].revents ? 2 : 0) : 0;
    return ready;
}

static uint64_t HeadStamp(int fd) {
    _Alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct timespec))];
    memset(control, 0, sizeof control);
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) < 0) return 0;
    for (struct cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
        struct timespec stamp;
        memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
        return (uint64_t)stamp.tv_sec * 1000000000u + (uint64_t)stamp.tv_nsec;
    }
    return 0;
}

// The queue whose head arrived first, as the Linux layer reads the pair as one queue, going by
// what the poll before the read saw.
static int OlderHead(int readable) {
    int unicast = readable & 1, broadcast = readable & 2;
    if (unicast && broadcast)
        return HeadStamp(CompanionSocket) < HeadStamp(ReceiveSocket) ? CompanionSocket : ReceiveSocket;
    return broadcast ? CompanionSocket : ReceiveSocket;
}

static int IsPeer(uint32_t address) {
    for (int i = 0; i < PeerCount; ++i) {
        if (Peers[i].sin_addr.s_addr == address) return 1;
    }
    return 0;
}

static void SendFrame(void) {
    ++Frames;
    memcpy(Frame + 2, &Frames, sizeof(uint32_t));
    for (int i = 0; i < PeerCount; ++i) {
        struct pollfd fds[1] = {{SendSocket, POLLOUT, 0}};
        if (poll(fds, 1, 0) <= 0) continue;
        if (sendto(SendSocket, Frame, kFrameLength, 0, (struct sockaddr *)&Peers[i], sizeof Peers[i]) == kFrameLength)
            ++Sent;
    }
}

static void ReceiveFrames(void) {
    int stored = 0;
    for (int pass = 0; pass < kServerReceivePasses; ++pass) {
        int readable = 0;
        if (PollPair(POLLIN, &readable) <= 0) continue;
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        struct iovec part = {Buffer, sizeof Buffer};
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t got = recvmsg(OlderHead(readable), &message, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) continue;
        ++Received;
        if (got == kFrameLength && IsPeer(from.sin_addr.s_addr)) stored = 1;
    }
    if (!stored) return;
    lseek(File, kEventBlockOffset, SEEK_SET);
    if (write(File, Block, kBlockSize) == kBlockSize) ++Writes;
}

// --- The two threads ----------------------------------------------------------------------

static void *Worker(void *unused) {
    (void)unused;
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), kWorkerNice);
    setpriority(PRIO_PROCESS, (id_t)MainThread, kProcessNice);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition;
    InitMonotonicCondition(&condition);
    unsigned long maxFrames = (unsigned long)(Rate * Seconds) + 1;
    long lastFrame = 0;
    int checkTicks = 0;
    while (Elapsed() < Seconds) {
        struct timespec deadline = After(kTickSleepMs);
        pthread_mutex_lock(&mutex);
        while (pthread_cond_timedwait(&condition, &mutex, &deadline) != ETIMEDOUT) {
        }
        pthread_mutex_unlock(&mutex);
        ++Ticks;
        if (++checkTicks > kTicksBetweenAddressChecks) {
            checkTicks = 0;
            CountAddresses(0, NULL);
            ++Checks;
            continue;
        }
        lseek(File, kCommandBlockOffset, SEEK_SET);
        if (read(File, Block, kBlockSize) == kBlockSize) ++Reads;
        if (!Serving) continue;
        long frame = (long)(Elapsed() * Rate);
        if (frame != lastFrame && Frames < maxFrames) {
            lastFrame = frame;
            SendFrame();
        }
        ReceiveFrames();
    }
    return NULL;
}

static int RunBridgeLike(void) {
    // Blocked before the worker starts, so that it inherits the mask, as the bridge's does.
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGHUP);
    sigaddset(&awaited, SIGINT);
    sigaddset(&awaited, SIGUSR1);
    sigaddset(&awaited, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &awaited, NULL);
    MainThread = (pid_t)syscall(SYS_gettid);
    pthread_t worker;
    if (pthread_create(&worker, NULL, Worker, NULL) != 0) return 1;
    const struct timespec wakeAtLeastEvery = {1, 0};
    while (Elapsed() < Seconds) {
        int number = sigtimedwait(&awaited, NULL, &wakeAtLeastEvery);
        if (number > 0) return 0;
    }
    pthread_join(worker, NULL);
    printf("ticks %lu reads %lu checks %lu frames %lu sent %lu received %lu writes %lu\n", Ticks, Reads, Checks, Frames,
           Sent, Received, Writes);
    return 0;
}

static void OpenMailboxFile(const char *path) {
    File = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (File < 0) Fail(path);
    // Both blocks, so that every read and write of a tick finds its 4096 bytes.
    if (write(File, Block, kBlockSize) != kBlockSize || write(File, Block, kBlockSize) != kBlockSize) Fail(path);
}

// --- A client of the floor ----------------------------------------------------------------

static int RunClient(const char *addressText, int port, const char *serverText) {
    struct sockaddr_in local = SocketAddress(addressText, port);
    struct sockaddr_in server = SocketAddress(serverText, port);
    int yes = 1;
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (receiver < 0 || bind(receiver, (struct sockaddr *)&local, sizeof local) != 0) Fail("client receiving socket");
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sender < 0 || setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0)
        Fail("client sending socket");
    memset(Frame, 0, sizeof Frame);
    Frame[0] = 1;
    unsigned long maxFrames = (unsigned long)(Rate * Seconds) + 1;
    long lastFrame = 0;
    int checkTicks = 0;
    while (Elapsed() < Seconds) {
        struct timespec deadline = After(kTickSleepMs);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) {
        }
        ++Ticks;
        // A client bridge's address-check tick sends nothing either: its game's frame may be
        // overwritten before the next read, and the server sees that many fewer.
        if (++checkTicks > kTicksBetweenAddressChecks) {
            checkTicks = 0;
            continue;
        }
        long frame = (long)(Elapsed() * Rate);
        if (frame != lastFrame && Frames < maxFrames) {
            lastFrame = frame;
            ++Frames;
            memcpy(Frame + 5, &Frames, sizeof(uint32_t));
            struct pollfd writable = {sender, POLLOUT, 0};
            if (poll(&writable, 1, 0) > 0 &&
                sendto(sender, Frame, kFrameLength, 0, (struct sockaddr *)&server, sizeof server) == kFrameLength)
                ++Sent;
        }
        for (int reads = 0; reads < kClientReceiveReads; ++reads) {
            struct pollfd readable = {receiver, POLLIN, 0};
            if (poll(&readable, 1, 0) <= 0) break;
            if (recv(receiver, Buffer, sizeof Buffer, MSG_DONTWAIT | MSG_TRUNC) < 0) break;
            ++Received;
        }
    }
    printf("ticks %lu reads 0 checks 0 frames %lu sent %lu received %lu writes 0\n", Ticks, Frames, Sent, Received);
    return 0;
}

static void Usage(void) {
    fprintf(stderr, "usage: floor idle FILE SECONDS\n"
                    "       floor serve FILE SECONDS ADDRESS PORT RATE PEER...\n"
                    "       floor client ADDRESS PORT SERVER RATE SECONDS\n"
                    "(SECONDS at most 600, RATE at most 200, at most %d peers)\n", kMaxPeers);
    exit(2);
}

static double Bounded(const char *text, double most) {
    double value = atof(text);
    if (!(value > 0 && value <= most)) Usage();
    return value;
}

int main(int argc, char **argv) {
    clock_gettime(CLOCK_MONOTONIC, &Start);
    if (argc >= 4 && strcmp(argv[1], "idle") == 0) {
        Seconds = Bounded(argv[3], 600);
        alarm((unsigned)Seconds + 2);
        OpenMailboxFile(argv[2]);
        return RunBridgeLike();
    }
    if (argc >= 8 && strcmp(argv[1], "serve") == 0) {
        Seconds = Bounded(argv[3], 600);
        alarm((unsigned)Seconds + 2);
        int port = (int)Bounded(argv[5], 65535);
        Rate = Bounded(argv[6], 200);
        PeerCount = argc - 7;
        if (PeerCount > kMaxPeers) Usage();
        for (int i = 0; i < PeerCount; ++i) Peers[i] = SocketAddress(argv[7 + i], port);
        Frame[0] = kFrameLength;   // the length word a game's server frame opens with
        OpenMailboxFile(argv[2]);
        OpenServerSockets(argv[4], port);
        Serving = 1;
        return RunBridgeLike();
    }
    if (argc >= 7 && strcmp(argv[1], "client") == 0) {
        Seconds = Bounded(argv[6], 600);
        alarm((unsigned)Seconds + 2);
        Rate = Bounded(argv[5], 200);
        return RunClient(argv[2], (int)Bounded(argv[3], 65535), argv[4]);
    }
    Usage();
    return 2;
}
