// tests/posix_platform_test.cpp: the Linux platform layer itself, where a unit test can show
// what it promises: sleeps that last as long as asked, and a bound socket and its broadcast
// companion read as one queue in arrival order. The seam's system calls are defined here, so
// a test can make the kernel's queues hold what it likes; unscripted descriptors reach the
// kernel as usual.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/system_calls.h"

namespace {
struct QueuedDatagram {
    std::uint32_t source;  // names the datagram in a test
    std::uint64_t stamp;   // nanoseconds; 0: the kernel gave no stamp
    int length;            // may exceed what the reader's buffer holds
};
// Scripted receive queues by descriptor. The companion's descriptor is learned from the polls
// the layer makes: the second entry of a two-entry poll.
std::map<int, std::deque<QueuedDatagram>> Queues;
int LastCompanion = -1;

std::deque<QueuedDatagram> *Scripted(int fd) {
    auto it = Queues.find(fd);
    return it == Queues.end() ? nullptr : &it->second;
}
}  // namespace

int SystemPollNow(pollfd *fds, nfds_t count) {
    if (count == 2) LastCompanion = fds[1].fd;
    if (!Scripted(fds[0].fd)) return poll(fds, count, 0);
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        std::deque<QueuedDatagram> *queue = Scripted(fds[i].fd);
        fds[i].revents = static_cast<short>(queue && !queue->empty() ? (fds[i].events & POLLIN) : 0);
        if (fds[i].events & POLLOUT) fds[i].revents = static_cast<short>(fds[i].revents | POLLOUT);
        ready += fds[i].revents != 0;
    }
    return ready;
}

ssize_t SystemReceiveMessage(int fd, msghdr *message, int flags) {
    std::deque<QueuedDatagram> *queue = Scripted(fd);
    if (!queue) return recvmsg(fd, message, flags);
    if (queue->empty()) {
        errno = EAGAIN;
        return -1;
    }
    QueuedDatagram head = queue->front();
    if (message->msg_name) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = head.source;
        std::memcpy(message->msg_name, &from, sizeof from);
    }
    if (message->msg_control && head.stamp != 0) {
        cmsghdr *header = CMSG_FIRSTHDR(message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_TIMESTAMPNS;
        header->cmsg_len = CMSG_LEN(sizeof(timespec));
        timespec stamp = {static_cast<time_t>(head.stamp / 1000000000u), static_cast<long>(head.stamp % 1000000000u)};
        std::memcpy(CMSG_DATA(header), &stamp, sizeof stamp);
    } else {
        message->msg_controllen = 0;
    }
    if (!(flags & MSG_PEEK)) queue->pop_front();
    return head.length;
}

namespace {
std::uint64_t MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

constexpr std::uint32_t kSleeps[] = {12, 999, 1000, 1500};
std::uint64_t SleptOnWorker[std::size(kSleeps)];
std::atomic<int> WorkerDone;

void SleepOnWorker() {
    for (std::size_t i = 0; i < std::size(kSleeps); ++i) {
        std::uint64_t before = MonotonicMs();
        PlatformSleep(kSleeps[i]);
        SleptOnWorker[i] = MonotonicMs() - before;
    }
    WorkerDone.store(1);
    PlatformExitWorker(0);
}

// A receiving socket bound as the bridge binds one, on loopback, with its broadcast companion.
struct BoundPair {
    PlatformSocket socket;
    int fd;
    int companion;
};

BoundPair BindOnLoopback() {
    const char *failure = nullptr;
    PlatformStartSockets(&failure);
    BoundPair pair{PlatformCreateUdpSocket(), -1, -1};
    EXPECT_NE(pair.socket, kNoSocket);
    EXPECT_EQ(PlatformBindSocket(pair.socket, htonl(INADDR_LOOPBACK), 0), 1);
    pair.fd = static_cast<int>(pair.socket);
    LastCompanion = -1;
    PlatformPollReadable(pair.socket);
    pair.companion = LastCompanion;
    EXPECT_GE(pair.companion, 0) << "a bound socket has its broadcast companion";
    return pair;
}
}  // namespace

// The start-up waits (200, 300 and 1000 ms before the game starts) and every tick depend on
// this: a sleep that carries whole seconds wrongly would end at once.
TEST(PosixPlatform, SleepsLastAtLeastAsLongAsAskedOnTheWorkerAndOffIt) {
    ASSERT_EQ(PlatformStartWorker(SleepOnWorker), 1);
    for (std::size_t i = 0; i < std::size(kSleeps); ++i) {
        SCOPED_TRACE(kSleeps[i]);
        std::uint64_t before = MonotonicMs();
        PlatformSleep(kSleeps[i]);
        EXPECT_GE(MonotonicMs() - before, kSleeps[i]);
    }
    for (int waited = 0; !WorkerDone.load() && waited < 100; ++waited) PlatformSleep(50);
    ASSERT_TRUE(WorkerDone.load());
    for (std::size_t i = 0; i < std::size(kSleeps); ++i) EXPECT_GE(SleptOnWorker[i], kSleeps[i]) << kSleeps[i];
}

// A queue of the reference platform holds broadcasts and unicasts in the order they came; the
// drain's 8 reads, a serving tick's 20 and a client's 40 take the oldest first, whichever of
// the two queues holds it here.
TEST(PosixPlatform, BoundSocketAndItsBroadcastCompanionReadAsOneQueueInArrivalOrder) {
    struct Case {
        const char *name;
        std::vector<QueuedDatagram> unicasts;
        std::vector<QueuedDatagram> broadcasts;
        std::vector<std::uint32_t> expected;  // sources in the order read
    };
    const std::vector<Case> cases = {
        {"a broadcast before eight unicasts is read first",
         {{1, 200, 2}, {2, 210, 2}, {3, 220, 2}, {4, 230, 2}, {5, 240, 2}, {6, 250, 2}, {7, 260, 2}, {8, 270, 2}},
         {{9, 100, 2}},
         {9, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"interleaved", {{1, 10, 2}, {2, 30, 64}}, {{3, 20, 2}, {4, 40, 2}}, {1, 3, 2, 4}},
        {"a broadcast after a unicast waits its turn", {{1, 10, 2}, {2, 11, 2}}, {{3, 50, 2}}, {1, 2, 3}},
        {"only broadcasts", {}, {{1, 5, 2}, {2, 6, 2}}, {1, 2}},
        {"a tie goes to the bound socket", {{1, 7, 2}}, {{2, 7, 2}}, {1, 2}},
        {"a datagram without a stamp is not held back", {{1, 5, 2}}, {{2, 0, 2}}, {2, 1}},
    };
    BoundPair pair = BindOnLoopback();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Queues[pair.fd] = std::deque<QueuedDatagram>(c.unicasts.begin(), c.unicasts.end());
        Queues[pair.companion] = std::deque<QueuedDatagram>(c.broadcasts.begin(), c.broadcasts.end());
        std::vector<std::uint32_t> read;
        std::uint8_t buffer[4096];
        while (PlatformPollReadable(pair.socket) && read.size() < 20) {
            int length = 0;
            std::uint32_t source = 0;
            ASSERT_EQ(PlatformReceive(pair.socket, buffer, sizeof buffer, &length, &source), 1);
            read.push_back(source);
        }
        EXPECT_EQ(read, c.expected);
    }
    Queues.clear();
    PlatformCloseSocket(pair.socket);
}

TEST(PosixPlatform, ADatagramLongerThanTheBufferIsConsumedAsAFailedRead) {
    BoundPair pair = BindOnLoopback();
    Queues[pair.fd] = {{1, 10, 4097}, {2, 11, 4096}};
    Queues[pair.companion] = {};
    std::uint8_t buffer[4096];
    int length = 0;
    std::uint32_t source = 0;
    EXPECT_EQ(PlatformReceive(pair.socket, buffer, sizeof buffer, &length, &source), 0);
    ASSERT_EQ(PlatformReceive(pair.socket, buffer, sizeof buffer, &length, &source), 1);
    EXPECT_EQ(source, 2u) << "the long one is gone, not left at the head";
    EXPECT_EQ(length, 4096);
    Queues.clear();
    PlatformCloseSocket(pair.socket);
}
