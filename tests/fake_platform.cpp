// tests/fake_platform.cpp: the platform and the front-end replaced for the tests.
#include "tests/fake_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "bridge/worker.h"
#include "log/log.h"
#include "mailbox/mailbox.h"
#include "log/log.h"
#include "net/adapters.h"
#include "net/search_list.h"
#include "platform/helper_requests.h"
#include "roles/roles.h"
#include "shell/shell.h"

// Runs the bridge against a simulated platform: sockets are map entries with queues, the clock is
// a number in World, and what the front-end is asked to show is recorded for tests to check. Tests
// set fields of World to choose failures and answers, call the bridge, then read back what it
// recorded. Files and log output use real descriptors. Here time moves only through PlatformSleep
// or, when World asks for it, a clock read, and timers run inside those calls on the test's own
// thread. World and the variables beside it outlive a test, so ResetBridgeState must come before
// each new case.
FakeWorld World;

namespace {
// The two queues must stay equally long: every push or pop on one is matched on the other. A
// closed socket keeps its map entry with open set to false.
struct FakeSocket {
    bool open = true;
    bool bound = false;
    std::uint32_t boundAddress = 0;
    std::deque<FakeDatagram> queue;
    std::deque<bool> resets;  // beside each queued entry: a reset rather than a datagram
};
std::map<PlatformSocket, FakeSocket> Sockets;
// Not put back by ResetBridgeState, so a handle left over from an earlier case cannot match a
// newer socket.
PlatformSocket NextSocket = 100;
int BroadcastCalls = 0;
int BindCalls = 0;
struct Timer {
    std::uint32_t at;
    void (*action)();
};
std::vector<Timer> Timers;
std::vector<std::string> Arguments = {"quelmudp"};
// The fake's lookup thread takes every lookup as soon as it is asked, and finishes it when the
// worker next looks, once its time has come.
struct FakeLookup {
    bool running = false;
    LookupTicket ticket{};
    std::uint32_t askedAt = 0;
};
FakeLookup Lookups[kMaxLookups];
// Equal to the number of asks once the latest outcome has been taken, which keeps one outcome from
// being reported twice.
std::size_t RouterHandedOver;  // the asks whose outcome the worker has taken

// Treats unknown and closed handles alike, so using a socket after closing it fails like using one
// that never existed.
FakeSocket *Find(PlatformSocket socket) {
    auto it = Sockets.find(socket);
    return it == Sockets.end() || !it->second.open ? nullptr : &it->second;
}

// Searches the sending, broadcast and receiving sockets, since a datagram may leave through any of
// them; -1 means the socket belongs to no adapter.
int AdapterOfSendSocket(PlatformSocket socket) {
    for (int i = 0; i < kMaxAdapters; ++i)
        if (LocalAdapters.sendSockets[i] == socket || LocalAdapters.broadcastSockets[i] == socket ||
            LocalAdapters.receiveSockets[i] == socket)
            return i;
    return -1;
}

bool IsReceivingSocket(PlatformSocket socket) {
    for (PlatformSocket receiving : LocalAdapters.receiveSockets)
        if (receiving == socket) return true;
    return false;
}

bool IsBroadcastSocket(PlatformSocket socket) {
    for (PlatformSocket bound : LocalAdapters.broadcastSockets)
        if (bound == socket) return true;
    return false;
}

// Due timers run in the order they were added, not in order of their times.
void RunTimers() {
    for (std::size_t i = 0; i < Timers.size();) {
        // The signed difference keeps working when the clock wraps: with now at 5 and a timer at
        // 0xFFFFFFFB the difference is 10, so it is due.
        if (static_cast<std::int32_t>(World.now - Timers[i].at) >= 0) {
            auto action = Timers[i].action;
            // Removed before it runs, because the action may add timers or sleep, which would
            // change the vector or run this timer again. The index stays put, as the next timer
            // has moved into its place.
            Timers.erase(Timers.begin() + static_cast<long>(i));
            action();
        } else {
            ++i;
        }
    }
}
}  // namespace

// The bytes are stored in written order whatever the host's byte order; on a little-endian machine
// Ip(198, 18, 0, 1) is 0x010012C6. PlatformAddressText undoes it the same way.
std::uint32_t Ip(int a, int b, int c, int d) {
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                             static_cast<std::uint8_t>(d)};
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Anything a test sets in World before this call is lost, so arrange the case afterwards.
void ResetBridgeState() {
    World = FakeWorld{};
    Sockets.clear();
    Timers.clear();
    BroadcastCalls = 0;
    BindCalls = 0;
    Arguments = {"quelmudp"};
    for (FakeLookup &lookup : Lookups) lookup = FakeLookup{};
    LookupReset();
    RouterHandedOver = 0;
    ResetMailbox();
    ResetAdapters();
    ResetWorker();
    ResetRoles();
    ResetSearchList();
    ResetLog();
}

// Stops at the first step that fails and drops its words; the steps depend on this order.
int StartMailboxAndNetwork() {
    BridgeOpen();
    const char *failure = "";
    return StartSocketLibrary(&failure) && FindLocalAddresses(&failure) && CreateAdapterSockets(&failure) &&
           BindAdapterSockets(&failure);
}

void DeliverBroadcast(int adapter, std::uint32_t source, const std::vector<std::uint8_t> &bytes,
                      std::uint32_t destination) {
    FakeSocket *socket = Find(LocalAdapters.receiveSockets[adapter]);
    if (!socket) return;
    socket->queue.push_back({source, bytes, destination});
    socket->resets.push_back(false);
}

void Deliver(int adapter, std::uint32_t source, const std::vector<std::uint8_t> &bytes) {
    FakeSocket *socket = Find(LocalAdapters.receiveSockets[adapter]);
    if (socket) DeliverBroadcast(adapter, source, bytes, socket->boundAddress);
}

void DeliverResets(int adapter, int count) {
    FakeSocket *socket = Find(LocalAdapters.receiveSockets[adapter]);
    for (int i = 0; socket && i < count; ++i) {
        // An empty datagram holds the place of the reset, keeping both queues in step.
        socket->queue.push_back({});
        socket->resets.push_back(true);
    }
}

// Counts queued resets as well as datagrams.
std::size_t Waiting(int adapter) {
    FakeSocket *socket = Find(LocalAdapters.receiveSockets[adapter]);
    return socket ? socket->queue.size() : 0;
}

// Takes an absolute time. One already past does not fire here but at the next clock movement.
void At(std::uint32_t at, void (*action)()) { Timers.push_back({at, action}); }

void SetProgramArguments(const std::vector<std::string> &arguments) { Arguments = arguments; }

// --- Files: real ones ----------------------------------------------------------------------

PlatformFile PlatformOpenSharedFile(const char *name) {
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd < 0 ? kNoFile : fd;
}
void PlatformSeekFile(PlatformFile file, std::uint32_t offset) { lseek(static_cast<int>(file), offset, SEEK_SET); }
int PlatformReadFile(PlatformFile file, void *data, std::uint32_t size) {
    return read(static_cast<int>(file), data, size) >= 0;
}
int PlatformWriteFile(PlatformFile file, const void *data, std::uint32_t size, std::uint32_t *written) {
    ssize_t put = write(static_cast<int>(file), data, size);
    *written = put > 0 ? static_cast<std::uint32_t>(put) : 0;
    return put >= 0;
}
void PlatformCloseFile(PlatformFile file) {
    if (file != kNoFile) close(static_cast<int>(file));
}
int PlatformMarkFile(PlatformFile, std::uint32_t offset) {
    World.fileMarks.push_back(offset);
    return 1;
}
int PlatformFileMarked(PlatformFile, std::uint32_t) { return 0; }

int PlatformReadSmallFile(const char *name, char *buffer, int capacity, int *length, int *more,
                          const char **failureText) {
    static std::string reason;
    *length = 0;
    *more = 0;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        *failureText = errno == ENOENT ? nullptr : reason.c_str();
        return 0;
    }
    ssize_t got = read(fd, buffer, static_cast<std::size_t>(capacity));
    if (got < 0) {
        reason = std::strerror(errno);
        *failureText = reason.c_str();
        close(fd);
        return 0;
    }
    *length = static_cast<int>(got);
    char extra;
    *more = got == capacity && read(fd, &extra, 1) == 1;
    close(fd);
    return 1;
}
// The log's files as on Linux: the words for a failure are the C library's.
PlatformFile PlatformOpenAppendFile(const char *name, const char **failureText) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) *failureText = std::strerror(errno);
    return fd < 0 ? kNoFile : fd;
}
PlatformFile PlatformStandardError(const char **) { return STDERR_FILENO; }
PlatformFile PlatformStandardOutput(const char **) { return STDOUT_FILENO; }
int PlatformAppendFile(PlatformFile file, const void *data, std::uint32_t size, int *dropped,
                       const char **failureText) {
    *dropped = 0;
    if (void (*meanwhile)() = World.whileAppending) {
        World.whileAppending = nullptr;
        meanwhile();
    }
    if (World.appendsDropped > 0) {
        --World.appendsDropped;
        *dropped = 1;
        return 1;
    }
    ssize_t put = write(static_cast<int>(file), data, size);
    if (put < 0) *failureText = std::strerror(errno);
    else if (put != static_cast<ssize_t>(size)) *failureText = "short write";
    return put == static_cast<ssize_t>(size);
}
std::uint64_t PlatformFileSize(PlatformFile file) {
    struct stat status;
    return fstat(static_cast<int>(file), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}
int PlatformRenameFile(const char *from, const char *to, const char **failureText) {
    if (std::rename(from, to) == 0) return 1;
    *failureText = std::strerror(errno);
    return 0;
}
const char *PlatformLineEnd() { return World.lineEnd.c_str(); }
int PlatformTakesWindowsPaths() { return World.windowsPaths; }

// --- Sockets -----------------------------------------------------------------------------

int PlatformStartSockets(const char **failureText) {
    if (World.startFails) *failureText = World.startFailureText.c_str();
    return !World.startFails;
}
void PlatformStopSockets() {}
int PlatformGetHostName(char *name, int size) {
    if (World.hostNameFails) return 0;
    std::snprintf(name, static_cast<std::size_t>(size), "%s", World.hostName.c_str());
    return 1;
}
int PlatformLookupHostAddresses(const char *, std::uint32_t *addresses, int capacity) {
    int n = 0;
    for (std::uint32_t address : World.hostAddresses) {
        if (n == capacity) break;
        addresses[n++] = address;
    }
    return n;
}
int PlatformAddressMask(std::uint32_t address, std::uint32_t *mask) {
    for (std::size_t i = 0; i < World.hostAddresses.size(); ++i) {
        if (World.hostAddresses[i] != address) continue;
        if (i >= World.hostMasks.size()) break;
        *mask = World.hostMasks[i];
        return *mask != 0;
    }
    return 0;
}
void PlatformAddressText(std::uint32_t address, char *text, int size) {
    std::uint8_t b[4];
    std::memcpy(b, &address, 4);
    std::snprintf(text, static_cast<std::size_t>(size), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}
PlatformSocket PlatformCreateUdpSocket() {
    if (World.socketsCreated++ == World.createFailsAt) return kNoSocket;
    PlatformSocket socket = NextSocket++;
    Sockets[socket] = FakeSocket{};
    return socket;
}
int PlatformAllowBroadcast(PlatformSocket socket) {
    ++World.broadcastPermissions;
    return Find(socket) && BroadcastCalls++ != World.broadcastFailsAt;
}
int PlatformBindSocket(PlatformSocket socket, std::uint32_t address, std::uint16_t port) {
    FakeSocket *s = Find(socket);
    ++World.binds;
    if (!s || port != GAME_PORT || BindCalls++ == World.bindFailsAt) return 0;
    s->bound = true;
    s->boundAddress = address;
    return 1;
}
int PlatformBindSource(PlatformSocket socket, std::uint32_t address) {
    FakeSocket *s = Find(socket);
    if (!s || World.bindSourceFails) return 0;
    s->boundAddress = address;
    return 1;
}
void PlatformCloseSocket(PlatformSocket socket) {
    if (FakeSocket *s = Find(socket)) {
        s->open = false;
        ++World.socketsClosed;
    }
}
int PlatformRouteSource(std::uint32_t, std::uint32_t *source) {
    *source = World.routeSource;
    return World.routeSource != 0;
}
int PlatformRouteGateway(std::uint32_t address, std::uint32_t *gateway) {
    auto route = World.routeGateways.find(address);
    *gateway = route == World.routeGateways.end() ? 0 : route->second;
    return route != World.routeGateways.end();
}
int PlatformPollReadable(PlatformSocket socket) {
    FakeSocket *s = Find(socket);
    return s && !s->queue.empty();
}
int PlatformPollWritable(PlatformSocket socket) { return Find(socket) && !World.writableFails; }
int PlatformReceive(PlatformSocket socket, std::uint8_t *buffer, int capacity, int *length, std::uint32_t *source,
                    std::uint32_t *destination) {
    FakeSocket *s = Find(socket);
    ++World.receives;
    if (!s || s->queue.empty()) return 0;
    FakeDatagram datagram = s->queue.front();
    bool reset = s->resets.front();
    s->queue.pop_front();
    s->resets.pop_front();
    if (reset) return 0;
    if (static_cast<int>(datagram.bytes.size()) > capacity) return 0;
    if (!datagram.bytes.empty()) std::memcpy(buffer, datagram.bytes.data(), datagram.bytes.size());
    *length = static_cast<int>(datagram.bytes.size());
    if (source) *source = datagram.peer;
    if (destination) *destination = World.destinationsUnknown ? 0 : datagram.destination;
    return 1;
}
int PlatformSend(PlatformSocket socket, const std::uint8_t *data, int length, std::uint32_t address,
                 std::uint16_t port) {
    if (!Find(socket) || World.sendFails || port != GAME_PORT) return 0;
    World.sent.push_back({AdapterOfSendSocket(socket), IsBroadcastSocket(socket), IsReceivingSocket(socket),
                          {address, std::vector<std::uint8_t>(data, data + length)}});
    if (World.afterSend) World.afterSend();
    return 1;
}

int PlatformStartLookup(int slot, const char *name) {
    if (!LookupAsk(slot, name)) return 0;
    World.lookupsAsked.push_back(name);
    // Every waiting lookup is taken at once and filed under its slot with the present time.
    LookupTicket ticket;
    while (LookupTakeNext(&ticket)) Lookups[ticket.slot] = {true, ticket, World.now};
    return 1;
}
int PlatformLookupDone(int slot, std::uint32_t *address, char *failureText) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    FakeLookup &lookup = Lookups[slot];
    const std::string name = lookup.ticket.name;
    bool never = std::find(World.neverAnswered.begin(), World.neverAnswered.end(), name) != World.neverAnswered.end();
    // Unsigned subtraction gives the right wait across a clock wrap. A name in neverAnswered stays
    // running for good.
    if (lookup.running && !never && World.now - lookup.askedAt >= World.lookupMs) {
        lookup.running = false;
        // The tables are read when the lookup finishes, not when it was asked; a name missing from
        // World.names finishes with address 0.
        auto known = World.names.find(name);
        auto failure = World.lookupFailures.find(name);
        LookupFinish(&lookup.ticket, known == World.names.end() ? 0 : known->second,
                     failure == World.lookupFailures.end() ? "Name or service not known" : failure->second.c_str());
    }
    return LookupDone(slot, address, failureText);
}

int PlatformAskRouterPort(std::uint16_t, std::uint32_t leaseSeconds, std::uint32_t) {
    World.routerAskedAt.push_back(World.now);
    World.routerLeases.push_back(leaseSeconds);
    return 1;
}
int PlatformRouterPortDone(RouterOutcome *outcome) {
    std::size_t asks = World.routerAskedAt.size();
    // Outcome n answers ask n. With two asks and only one outcome listed, the second stays
    // pending; the wait runs from the latest ask.
    if (asks == 0 || RouterHandedOver == asks || World.routerOutcomes.size() < asks ||
        World.now - World.routerAskedAt.back() < World.routerMs)
        return 0;
    *outcome = World.routerOutcomes[asks - 1];
    if (outcome->result == ROUTER_FORWARDED) World.routerHeld = true;
    RouterHandedOver = asks;
    return 1;
}
int PlatformRemoveRouterPort(std::uint32_t waitMs) {
    World.routerRemoveWaits.push_back(waitMs);
    bool held = World.routerHeld;
    // Cleared so that a second removal reports that nothing was held.
    World.routerHeld = false;
    return held;
}

// --- Randomness -----------------------------------------------------------------------------

// Bytes that differ from draw to draw and from run to run of a test alike (splitmix64 over the
// count of bytes drawn), so a test sees a new secret where the bridge draws one.
int PlatformRandomBytes(void *bytes, std::uint32_t size) {
    if (World.randomFails) return 0;
    auto *at = static_cast<std::uint8_t *>(bytes);
    for (std::uint32_t i = 0; i < size; ++i) {
        std::uint64_t z = (++World.randomBytesDrawn) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        at[i] = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
    ++World.randomDraws;
    return 1;
}

// --- Time, threads, the game ----------------------------------------------------------------

std::uint32_t PlatformMilliseconds() {
    if (World.advancePerClockRead) {
        World.now += World.advancePerClockRead;
        RunTimers();
    }
    return World.now;
}
void PlatformLocalTime(LocalTime *time) { *time = World.localTime; }
void PlatformSleep(std::uint32_t milliseconds) {
    World.now += milliseconds;
    World.slept += milliseconds;
    RunTimers();
}
int PlatformStartWorker(void (*)()) { return 1; }
void PlatformEndWorker() {}
void PlatformExitWorker(int) { std::abort(); }
void PlatformRaisePriority() {}
void PlatformNormalPriority() {}
int PlatformLaunchGame(const char *commandLine, const char **failureText) {
    World.launched.push_back(commandLine);
    if (World.launchFails) *failureText = World.launchFailureText.c_str();
    return !World.launchFails;
}
void PlatformTerminateGame() { ++World.gameTerminated; }
int PlatformGameEnded(const char **howText) {
    ++World.gameEndAsks;
    static std::string how;
    if (World.gameEnded.empty()) return 0;
    how = World.gameEnded;
    World.gameEnded.clear();
    *howText = how.c_str();
    return 1;
}

// --- The front-end ---------------------------------------------------------------------------

void DrawStatusLine(const char *text) { World.statusLines.push_back(text); }
void DrawErrorLine(const char *text) { World.errorLines.push_back(text); }
void SetTitle(const char *title) {
    World.titles.push_back(title);
    // Runs after the title is recorded, so the hook finds it last in World.titles.
    if (World.whileTitleShows) World.whileTitleShows();
}
void ShowErrorBox(const char *text) { World.errorBoxes.push_back(text); }
void SoundBeep() { ++World.beeps; }
void PostDestroy() {}
int ProgramArgumentCount() { return static_cast<int>(Arguments.size()); }
// The pointer holds only until the arguments are replaced or the state is reset; the index must be
// within the count.
const char *ProgramArgument(int index) { return Arguments[static_cast<std::size_t>(index)].c_str(); }
