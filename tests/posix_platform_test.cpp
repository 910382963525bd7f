// tests/posix_platform_test.cpp: the Linux platform layer itself, where a unit test can show
// what it promises: sleeps that last as long as asked, a bound socket and its broadcast
// companion read as one queue in arrival order, and the log's files and clock. The seam's
// system calls are defined here, so a test can make the kernel's queues hold what it likes;
// unscripted descriptors reach the kernel as usual.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/system_calls.h"
#include "platform/upnp_gateway.h"
#include "protocol/wire.h"

namespace {
struct QueuedDatagram {
    std::uint32_t source;  // names the datagram in a test
    std::uint64_t stamp;   // nanoseconds; 0: the kernel gave no stamp
    int length;            // may exceed what the reader's buffer holds
};
// Scripted receive queues by descriptor. The companions' descriptors are learned from the polls
// the layer makes: the second entry of a poll of more than one (the limited broadcast's), and
// the third (the directed broadcast's).
std::map<int, std::deque<QueuedDatagram>> Queues;
int LastCompanion = -1;
int LastDirectedCompanion = -1;
// Scripted descriptors whose send queue is full: a poll finds them not writable.
std::set<int> SendQueueFull;

std::deque<QueuedDatagram> *Scripted(int fd) {
    auto it = Queues.find(fd);
    return it == Queues.end() ? nullptr : &it->second;
}
}  // namespace

int SystemPollNow(pollfd *fds, nfds_t count) {
    if (count >= 2) LastCompanion = fds[1].fd;
    if (count >= 3) LastDirectedCompanion = fds[2].fd;
    if (!Scripted(fds[0].fd)) return poll(fds, count, 0);
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        std::deque<QueuedDatagram> *queue = Scripted(fds[i].fd);
        fds[i].revents = static_cast<short>(queue && !queue->empty() ? (fds[i].events & POLLIN) : 0);
        if ((fds[i].events & POLLOUT) && !SendQueueFull.count(fds[i].fd))
            fds[i].revents = static_cast<short>(fds[i].revents | POLLOUT);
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
int FullDisk = -1;  // a write to this descriptor fails as on a full disk
}  // namespace

ssize_t SystemWrite(int fd, const void *data, size_t size) {
    if (fd == FullDisk) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, data, size);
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
    int directed;  // the directed broadcast's companion; -1 where none was made
};

BoundPair BindOnLoopback() {
    const char *failure = nullptr;
    PlatformStartSockets(&failure);
    BoundPair pair{PlatformCreateUdpSocket(), -1, -1, -1};
    EXPECT_NE(pair.socket, kNoSocket);
    EXPECT_EQ(PlatformBindSocket(pair.socket, htonl(INADDR_LOOPBACK), 0), 1);
    pair.fd = static_cast<int>(pair.socket);
    LastCompanion = LastDirectedCompanion = -1;
    PlatformPollReadable(pair.socket);
    pair.companion = LastCompanion;
    pair.directed = LastDirectedCompanion;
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
            ASSERT_EQ(PlatformReceive(pair.socket, buffer, sizeof buffer, &length, &source, nullptr), 1);
            read.push_back(source);
        }
        EXPECT_EQ(read, c.expected);
    }
    Queues.clear();
    PlatformCloseSocket(pair.socket);
}

// The server answers a broadcast search apart from unicast ones, so each read tells the address
// its datagram was sent to: the queue it came from says it. In arrival order across the three.
TEST(PosixPlatform, EachReadTellsTheAddressItsDatagramWasSentTo) {
    BoundPair pair = BindOnLoopback();
    ASSERT_GE(pair.directed, 0) << "loopback's network, 127.0.0.0/8, has its directed broadcast";
    Queues[pair.fd] = {{1, 20, 2}};
    Queues[pair.companion] = {{2, 10, 2}};
    Queues[pair.directed] = {{3, 30, 2}, {4, 5, 2}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> read;  // source, destination
    std::uint8_t buffer[4096];
    while (PlatformPollReadable(pair.socket) && read.size() < 10) {
        int length = 0;
        std::uint32_t source = 0, destination = 0;
        ASSERT_EQ(PlatformReceive(pair.socket, buffer, sizeof buffer, &length, &source, &destination), 1);
        read.emplace_back(source, destination);
    }
    const std::uint32_t own = htonl(INADDR_LOOPBACK), limited = 0xFFFFFFFFu, directed = htonl(0x7FFFFFFFu);
    // The directed queue's head is the third to arrive (30); the one behind it is older still,
    // but a queue is read in its own order.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {2, limited}, {1, own}, {3, directed}, {4, directed}};
    EXPECT_EQ(read, expected);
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
    EXPECT_EQ(PlatformReceive(pair.socket, buffer, sizeof buffer, &length, &source, nullptr), 0);
    ASSERT_EQ(PlatformReceive(pair.socket, buffer, sizeof buffer, &length, &source, nullptr), 1);
    EXPECT_EQ(source, 2u) << "the long one is gone, not left at the head";
    EXPECT_EQ(length, 4096);
    Queues.clear();
    PlatformCloseSocket(pair.socket);
}

// A frame is sent only when the poll finds its socket writable, so that a slow uplink costs
// frames rather than ticks. Sent from the game's port, the sending socket is the bound one,
// whose broadcast companion only receives and always has room: it must not answer for it.
// The source is compared with the adapters' addresses, which are in network byte order: the
// loopback's routes leave from 127.0.0.1 (asking sends nothing).
TEST(PosixPlatform, TheRouteSourceIsTheAddressTheRouteLeavesFromInNetworkOrder) {
    for (std::uint32_t towards : {0x7F000001u, 0x7F000005u}) {
        SCOPED_TRACE(towards);
        std::uint32_t source = 0;
        ASSERT_EQ(PlatformRouteSource(htonl(towards), &source), 1);
        EXPECT_EQ(source, htonl(INADDR_LOOPBACK));
    }
}

// The host's own addresses are reached without a gateway: the whole of 127.0.0.0/8 is.
TEST(PosixPlatform, TheHostsOwnAddressesAreReachedWithoutAGateway) {
    for (std::uint32_t towards : {0x7F000001u, 0x7F000005u}) {
        SCOPED_TRACE(towards);
        std::uint32_t gateway = 7;
        ASSERT_EQ(PlatformRouteGateway(htonl(towards), &gateway), 1);
        EXPECT_EQ(gateway, 0u);
    }
}

namespace {
// A gateway on the loopback for one exchange: reads the request, sends `answer` then, when
// `endless`, filler for as long as the asker reads (at most 64 MiB or 5 s), and closes.
struct LoopbackGateway {
    int listener = -1;
    std::uint16_t port = 0;
    std::size_t sent = 0;
    std::thread thread;

    LoopbackGateway(const std::string &answer, bool endless) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr *>(&local), &length);
        port = ntohs(local.sin_port);
        thread = std::thread([this, answer, endless] {
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) return;
            char request[4096];
            recv(connection, request, sizeof request, 0);
            sent += static_cast<std::size_t>(send(connection, answer.data(), answer.size(), MSG_NOSIGNAL));
            static const std::string filler(4096, 'x');
            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (timespec now = start; endless && sent < (64u << 20) && now.tv_sec - start.tv_sec < 5;
                 clock_gettime(CLOCK_MONOTONIC, &now)) {
                ssize_t wrote = send(connection, filler.data(), filler.size(), MSG_NOSIGNAL);
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
            close(connection);
        });
    }
    ~LoopbackGateway() {
        thread.join();
        close(listener);
    }
};
}  // namespace

// An answer is read whole when it fits its buffer; one longer, or one that never ends, is cut
// off at the buffer and is no answer.
TEST(PosixPlatform, AGatewaysAnswerIsReadWithinItsBuffer) {
    constexpr int kRoom = 64;
    struct Case {
        const char *name;
        std::string answer;
        bool endless;
        int whole;
    } cases[] = {
        {"a short answer", "HTTP/1.1 200 OK\r\n\r\nhello", false, 1},
        {"one that fills the buffer but its terminator", std::string(kRoom - 1, 'a'), false, 1},
        {"one a byte longer", std::string(kRoom, 'a'), false, 0},
        {"one that never ends", "HTTP/1.1 200 OK\r\n\r\n", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char answer[kRoom + 16];
        std::memset(answer, '#', sizeof answer);
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        {
            LoopbackGateway gateway(c.answer, c.endless);
            const char request[] = "GET / HTTP/1.1\r\n\r\n";
            EXPECT_EQ(UpnpExchange(htonl(INADDR_LOOPBACK), gateway.port, request, sizeof request - 1, answer, kRoom),
                      c.whole);
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        EXPECT_LT(end.tv_sec - start.tv_sec, 3) << "cut off at once, not at the exchange's time limit";
        EXPECT_EQ(answer[kRoom], '#') << "nothing written past the buffer";
        EXPECT_LT(std::strlen(answer), static_cast<std::size_t>(kRoom));
        if (c.whole) {
            EXPECT_EQ(std::string(answer), c.answer);
        }
    }
}

// The loopback's 127.0.0.1 lies on 127.0.0.0/8; an address no interface holds has no mask.
TEST(PosixPlatform, AnAddressMaskIsItsInterfacesInNetworkOrder) {
    std::uint32_t mask = 0;
    ASSERT_EQ(PlatformAddressMask(htonl(INADDR_LOOPBACK), &mask), 1);
    EXPECT_EQ(mask, htonl(0xFF000000u));
    mask = 7;
    EXPECT_EQ(PlatformAddressMask(htonl(0xC6130763u), &mask), 0) << "198.19.7.99 is no interface's";
    EXPECT_EQ(mask, 7u);
}

TEST(PosixPlatform, AWritablePollAnswersForTheBoundSocketNotItsCompanion) {
    struct Case {
        const char *name;
        bool socketFull;
        bool companionFull;
        int writable;
    };
    const Case cases[] = {
        {"both have room", false, false, 1},
        {"the socket's queue is full", true, false, 0},
        {"only the companion's is full", false, true, 1},
    };
    BoundPair pair = BindOnLoopback();
    Queues[pair.fd] = {};
    Queues[pair.companion] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SendQueueFull.clear();
        if (c.socketFull) SendQueueFull.insert(pair.fd);
        if (c.companionFull) SendQueueFull.insert(pair.companion);
        EXPECT_EQ(PlatformPollWritable(pair.socket), c.writable);
    }
    SendQueueFull.clear();
    Queues.clear();
    PlatformCloseSocket(pair.socket);
}

// --- The log's files and clock -------------------------------------------------------------

namespace {
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quelm-posix-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        ASSERT_EQ(chdir(directory.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir("/"), 0);
        std::string command = "rm -rf " + directory;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static std::string Text(const char *name) {
        std::ifstream file(name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    static bool Exists(const char *name) {
        struct stat status;
        return stat(name, &status) == 0;
    }
    std::string directory;
};

const char *const kAppended = "line\n";
constexpr std::uint32_t kAppendedLength = 5;
}  // namespace

// The log writes at the file's end whatever another program did to the file meanwhile: a
// player who empties it does not get a file that starts with a hole of zeros.
TEST_F(LogFileTest, AppendsAtTheEndWhateverElseHappenedToTheFile) {
    struct Case {
        const char *name;
        void (*meanwhile)();
        const char *expected;
    };
    const Case cases[] = {
        {"another writer extended it", [] { std::ofstream("a.log", std::ios::app) << "other\n"; },
         "line\nother\nline\n"},
        {"emptied", [] { std::ofstream("a.log", std::ios::trunc); }, "line\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("a.log");
        const char *failure = nullptr;
        PlatformFile file = PlatformOpenAppendFile("a.log", &failure);
        ASSERT_NE(file, kNoFile);
        int dropped = 0;
        ASSERT_EQ(PlatformAppendFile(file, kAppended, kAppendedLength, &dropped, &failure), 1);
        c.meanwhile();
        ASSERT_EQ(PlatformAppendFile(file, kAppended, kAppendedLength, &dropped, &failure), 1);
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(PlatformFileSize(file), std::strlen(c.expected));
        PlatformCloseFile(file);
        EXPECT_EQ(Text("a.log"), c.expected);
    }
}

TEST_F(LogFileTest, FailuresComeInTheSystemsWords) {
    ASSERT_EQ(mkdir("a.log.1", 0777), 0);
    std::ofstream("a.log.1/inside") << "x";
    std::ofstream("a.log") << "full\n";
    const char *failure = nullptr;
    EXPECT_EQ(PlatformOpenAppendFile("missing/a.log", &failure), kNoFile);
    EXPECT_STREQ(failure, "No such file or directory");
    EXPECT_EQ(PlatformOpenAppendFile("a.log.1", &failure), kNoFile);
    EXPECT_STREQ(failure, "Is a directory");
    EXPECT_EQ(PlatformRenameFile("a.log", "a.log.1", &failure), 0);
    EXPECT_STREQ(failure, "Is a directory");
    PlatformFile full = PlatformOpenAppendFile("full.log", &failure);
    ASSERT_NE(full, kNoFile);
    FullDisk = static_cast<int>(full);
    int dropped = 0;
    EXPECT_EQ(PlatformAppendFile(full, kAppended, kAppendedLength, &dropped, &failure), 0);
    FullDisk = -1;
    EXPECT_STREQ(failure, "No space left on device");
    PlatformCloseFile(full);
}

// The bridge's mark on FDE.BIN is what quelmctl asks after: another open of the file sees it
// while the bridge has the file open, and not once the bridge closed it or its process ended
// however it ended (killed here); the game's blocks read and write as ever meanwhile.
TEST_F(LogFileTest, TheMailboxMarkIsSeenByOtherOpensUntilItsProcessLetsGo) {
    PlatformFile bridge = PlatformOpenSharedFile("FDE.BIN");
    PlatformFile game = PlatformOpenSharedFile("FDE.BIN");
    ASSERT_NE(bridge, kNoFile);
    ASSERT_NE(game, kNoFile);
    EXPECT_EQ(PlatformFileMarked(game, kBridgeMarkOffset), 0) << "no mark before the bridge makes one";
    ASSERT_EQ(PlatformMarkFile(bridge, kBridgeMarkOffset), 1);
    EXPECT_EQ(PlatformFileMarked(game, kBridgeMarkOffset), 1);
    std::vector<std::uint8_t> blocks(kMailboxFileSize, 0x5A), back(kMailboxFileSize);
    std::uint32_t written = 0;
    PlatformSeekFile(game, 0);
    EXPECT_EQ(PlatformWriteFile(game, blocks.data(), kMailboxFileSize, &written), 1);
    EXPECT_EQ(written, kMailboxFileSize);
    PlatformSeekFile(bridge, 0);
    EXPECT_EQ(PlatformReadFile(bridge, back.data(), kMailboxFileSize), 1);
    EXPECT_EQ(back, blocks);
    PlatformCloseFile(bridge);
    EXPECT_EQ(PlatformFileMarked(game, kBridgeMarkOffset), 0) << "gone with the bridge's file";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PlatformFile own = PlatformOpenSharedFile("FDE.BIN");
        char byte = PlatformMarkFile(own, kBridgeMarkOffset) ? '1' : '0';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    EXPECT_EQ(PlatformFileMarked(game, kBridgeMarkOffset), 1) << "another process's mark";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(PlatformFileMarked(game, kBridgeMarkOffset), 0) << "gone with a killed bridge";
    close(ready[0]);
    close(ready[1]);
    PlatformCloseFile(game);
}

// Anything but a plain file is refused at once, with what it is: a FIFO or a terminal would
// hold the worker in open, read or write for ever, and the mailbox would be written into and
// renamed away. An alarm ends the test program should an open or a read wait.
TEST_F(LogFileTest, OnlyPlainFilesAreOpenedAndNothingWaits) {
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    ASSERT_EQ(mkdir("folder", 0777), 0);
    PlatformFile mailbox = PlatformOpenSharedFile("FDE.BIN");
    ASSERT_NE(mailbox, kNoFile);
    ASSERT_EQ(symlink("FDE.BIN", "mailbox.log"), 0);
    // A reader on the FIFO, so that an open for writing does not fail for want of one.
    int reader = open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char *name;
        const char *refusal;  // the words of both the settings' reading and the log's opening
    };
    const Case cases[] = {
        {"fifo", "a pipe (FIFO), not a file"},
        {"/dev/null", "a device, not a file"},
        {"/dev/full", "a device, not a file"},
        {"folder", "Is a directory"},
        {"FDE.BIN", "the game's mailbox, not a file of its own"},
        {"mailbox.log", "the game's mailbox, not a file of its own"},
    };
    alarm(5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        int length = 0, more = 0;
        const char *failure = nullptr;
        EXPECT_EQ(PlatformReadSmallFile(c.name, buffer, sizeof buffer, &length, &more, &failure), 0);
        EXPECT_STREQ(failure, c.refusal);
        failure = nullptr;
        PlatformFile file = PlatformOpenAppendFile(c.name, &failure);
        EXPECT_EQ(file, kNoFile);
        PlatformCloseFile(file);
        EXPECT_STREQ(failure, c.refusal);
    }
    for (const char *name : {"fifo", "/dev/null", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PlatformOpenSharedFile(name), kNoFile) << "no mailbox but a plain file";
    }
    alarm(0);
    close(reader);
    PlatformCloseFile(mailbox);
    EXPECT_EQ(Text("FDE.BIN"), "") << "nothing was written into the mailbox";
}

// Standard error stays the shell's and the game's: behind a plain file it is written as it is
// (sharing the file's position); behind a pipe or a terminal the layer writes through a
// description of its own that never waits, and behind a socket (as under journald), which
// cannot be opened anew, only after a poll finds room: whichever is full drops the line instead
// of holding the worker. An alarm ends the test program should a write wait.
TEST_F(LogFileTest, StandardErrorNeverWaitsAndKeepsItsSharedFlags) {
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const char *failure = nullptr;
    int dropped = 0;

    int plain = open("captured", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_EQ(dup2(plain, STDERR_FILENO), STDERR_FILENO);
    close(plain);
    PlatformFile toPlain = PlatformStandardError(&failure);
    int appendedToPlain = PlatformAppendFile(toPlain, kAppended, kAppendedLength, &dropped, &failure);
    dup2(saved, STDERR_FILENO);
    EXPECT_EQ(toPlain, STDERR_FILENO);
    EXPECT_EQ(appendedToPlain, 1);
    EXPECT_EQ(Text("captured"), kAppended);

    // A line as long as the log writes, so that a terminal with some room but not enough for it
    // would hold a write that waits.
    const std::string line = std::string(511, 'x') + "\n";
    enum Kind { kPipe, kTerminal, kSocket };
    struct Case {
        const char *name;
        Kind kind;
        bool ownDescription;  // opened anew through /proc
    };
    const Case cases[] = {{"a pipe", kPipe, true}, {"a terminal", kTerminal, true}, {"a socket", kSocket, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int writeEnd = -1, readEnd = -1;
        if (c.kind == kPipe) {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            readEnd = ends[0];
            writeEnd = ends[1];
        } else if (c.kind == kTerminal) {
            readEnd = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(readEnd, 0);
            ASSERT_EQ(grantpt(readEnd), 0);
            ASSERT_EQ(unlockpt(readEnd), 0);
            writeEnd = open(ptsname(readEnd), O_RDWR | O_NOCTTY);
        } else {
            int ends[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
            readEnd = ends[0];
            writeEnd = ends[1];
        }
        ASSERT_GE(writeEnd, 0);
        ASSERT_EQ(dup2(writeEnd, STDERR_FILENO), STDERR_FILENO);
        close(writeEnd);
        int sharedFlags = fcntl(STDERR_FILENO, F_GETFL);
        PlatformFile toOutput = PlatformStandardError(&failure);
        int flagsAfterOpening = fcntl(STDERR_FILENO, F_GETFL);
        alarm(5);
        int writtenUntilFull = 0;
        int appended = 1;
        dropped = 0;
        for (int i = 0; i < 100000 && appended && !dropped; ++i) {
            appended = PlatformAppendFile(toOutput, line.data(), static_cast<std::uint32_t>(line.size()), &dropped,
                                          &failure);
            writtenUntilFull += appended && !dropped;
        }
        alarm(0);
        dup2(saved, STDERR_FILENO);
        if (toOutput != STDERR_FILENO) PlatformCloseFile(toOutput);
        close(readEnd);

        EXPECT_EQ(toOutput != STDERR_FILENO, c.ownDescription);
        EXPECT_EQ(appended, 1) << "a full output is no failure";
        EXPECT_EQ(dropped, 1);
        EXPECT_GT(writtenUntilFull, 4) << "lines went through until it was full";
        EXPECT_EQ(flagsAfterOpening, sharedFlags) << "the shared description is left blocking";
    }
    close(saved);
}

TEST_F(LogFileTest, RenameReplacesAnOlderFile) {
    std::ofstream("a.log") << "new\n";
    std::ofstream("a.log.1") << "older\n";
    const char *failure = nullptr;
    ASSERT_EQ(PlatformRenameFile("a.log", "a.log.1", &failure), 1);
    EXPECT_FALSE(Exists("a.log"));
    EXPECT_EQ(Text("a.log.1"), "new\n");
}

// The stamp is what a clock on the player's wall shows, not UTC: here a zone three hours east.
TEST(PosixPlatform, LocalTimeIsTheWallClockInTheHostsZone) {
    setenv("TZ", "QLM-3", 1);
    tzset();
    LocalTime now{};
    tm expected{};
    // The seconds before and after are read from the clock the platform reads: time() reads the
    // kernel's coarse clock, up to a tick behind it, and would miss a second boundary between.
    for (int tries = 0; tries < 10; ++tries) {
        timespec before{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        PlatformLocalTime(&now);
        clock_gettime(CLOCK_REALTIME, &after);
        if (before.tv_sec != after.tv_sec) continue;  // a second boundary passed in between: try again
        localtime_r(&before.tv_sec, &expected);
        break;
    }
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(expected.tm_gmtoff, 3 * 3600);
    EXPECT_EQ(now.year, expected.tm_year + 1900);
    EXPECT_EQ(now.month, expected.tm_mon + 1);
    EXPECT_EQ(now.day, expected.tm_mday);
    EXPECT_EQ(now.hour, expected.tm_hour);
    EXPECT_EQ(now.minute, expected.tm_min);
    EXPECT_EQ(now.second, expected.tm_sec);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
}

// An ended worker touches no file: whichever log operation it comes to next parks it for good.
// Each case runs in a process of its own, since the gate never opens again.
namespace {
std::atomic<int> WorkerMayGo;
std::atomic<int> WorkerReturned;
void (*WorkerOperation)();
void WorkerThenOperation() {
    while (!WorkerMayGo.load()) {
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    WorkerOperation();
    WorkerReturned.store(1);
    PlatformExitWorker(0);
}
PlatformFile OpenLog = kNoFile;

// Exits with 0 when the operation left no trace (`untouched` holds) and never returned.
[[noreturn]] void EndWorkerThenLetItTry(void (*operation)(), bool (*untouched)()) {
    const char *failure = nullptr;
    std::ofstream("a.log") << "kept\n";
    OpenLog = PlatformOpenAppendFile("a.log", &failure);
    WorkerOperation = operation;
    if (!PlatformStartWorker(WorkerThenOperation)) std::_Exit(2);
    PlatformEndWorker();
    WorkerMayGo.store(1);
    timespec pause = {0, 300000000};  // time enough for an ungated call to show
    nanosleep(&pause, nullptr);
    int result = !WorkerReturned.load() && untouched() ? 0 : 1;
    // The process ends here, without the fixture's tear-down: the directory goes now.
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir("/") != 0) std::_Exit(3);
    std::string command = std::string("rm -rf ") + here;
    if (std::system(command.c_str()) != 0) std::_Exit(4);
    std::_Exit(result);
}
}  // namespace

TEST_F(LogFileTest, AnEndedWorkerTouchesNoLogFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        void (*operation)();
        bool (*untouched)();
    };
    const Case cases[] = {
        {"append",
         [] {
             const char *failure = nullptr;
             int dropped = 0;
             PlatformAppendFile(OpenLog, kAppended, kAppendedLength, &dropped, &failure);
         },
         [] { return Text("a.log") == "kept\n"; }},
        {"open",
         [] {
             const char *failure = nullptr;
             PlatformOpenAppendFile("b.log", &failure);
         },
         [] { return !Exists("b.log"); }},
        {"rename",
         [] {
             const char *failure = nullptr;
             PlatformRenameFile("a.log", "a.log.1", &failure);
         },
         [] { return Exists("a.log") && !Exists("a.log.1"); }},
        {"close", [] { PlatformCloseFile(OpenLog); }, [] { return fcntl(static_cast<int>(OpenLog), F_GETFD) != -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(EndWorkerThenLetItTry(c.operation, c.untouched), testing::ExitedWithCode(0), "");
    }
}
