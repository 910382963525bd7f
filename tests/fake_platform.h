// tests/fake_platform.h: a platform the tests steer: a clock that only sleeps move, sockets
// that are queues, host addresses the test sets, and a record of everything sent and shown.
// Files are real files, so the mailbox is tested against the file system.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

struct FakeDatagram {
    std::uint32_t peer;   // the source of a received datagram, the destination of a sent one
    std::vector<std::uint8_t> bytes;
    std::uint32_t destination = 0;  // a received one's, as its header names it
};

struct FakeSentDatagram {
    int sendSocketAdapter;  // which adapter's sending socket it left through, -1 if unknown
    bool viaBroadcastSocket;  // through the adapter's socket bound to its address
    bool viaReceivingSocket;  // through the adapter's receiving socket, from GAME_PORT
    FakeDatagram datagram;
};

struct FakeWorld {
    std::uint32_t now = 0;
    std::uint32_t advancePerClockRead = 0;  // lets a wait that never sleeps see time pass
    std::uint32_t slept = 0;                // milliseconds spent in PlatformSleep
    std::vector<std::uint32_t> hostAddresses;
    std::vector<std::uint32_t> hostMasks;  // by index of hostAddresses; none or 0: the platform cannot tell
    bool startFails = false;
    std::string startFailureText;
    bool hostNameFails = false;
    std::string hostName = "testhost";
    int createFailsAt = -1;      // the n-th socket creation (from 0) fails
    int broadcastFailsAt = -1;   // the n-th broadcast permission fails
    int bindFailsAt = -1;        // the n-th bind fails
    bool bindSourceFails = false;  // binding a broadcast socket to its address fails
    bool sendFails = false;
    bool randomFails = false;          // PlatformRandomBytes cannot read the system's source
    std::uint64_t randomBytesDrawn = 0;
    int randomDraws = 0;               // successful PlatformRandomBytes calls
    int receives = 0;  // PlatformReceive calls, failed ones included
    bool destinationsUnknown = false;  // PlatformReceive tells no destination, as a platform that cannot
    bool writableFails = false;
    int socketsCreated = 0;
    int socketsClosed = 0;
    int binds = 0;
    int broadcastPermissions = 0;
    std::vector<FakeSentDatagram> sent;
    void (*afterSend)() = nullptr;  // runs after each successful send: an answer that comes at once
    std::vector<std::string> titles;
    void (*whileTitleShows)() = nullptr;  // runs inside each SetTitle: what arrives meanwhile
    std::vector<std::string> statusLines;
    std::vector<std::string> errorBoxes;
    int beeps = 0;
    std::vector<std::string> launched;
    bool launchFails = false;       // the launch is tried (and recorded) but the game does not start
    std::string launchFailureText;
    std::vector<std::string> errorLines;
    int gameTerminated = 0;
    std::vector<std::uint32_t> fileMarks;  // the offset of each PlatformMarkFile
    std::string gameEnded;  // set: the game has ended so ("exit status 3"), handed over at the next ask
    int gameEndAsks = 0;    // PlatformGameEnded calls
    // Host name lookups: a name in `names` resolves to its address, any other fails, saying why
    // as `lookupFailures` has it for that name (else "Name or service not known"). A lookup
    // finishes `lookupMs` after it was asked (by the fake clock); a name in `neverAnswered` never.
    std::map<std::string, std::uint32_t> names;
    std::map<std::string, std::string> lookupFailures;
    std::vector<std::string> neverAnswered;
    std::uint32_t lookupMs = 0;
    std::vector<std::string> lookupsAsked;
    // The home router: each ask takes the next of `routerOutcomes` (a router that never answers
    // when none is left), handed over `routerMs` after the ask (by the fake clock).
    std::vector<RouterOutcome> routerOutcomes;
    std::uint32_t routerMs = 0;
    std::vector<std::uint32_t> routerAskedAt;   // when each ask went out
    std::vector<std::uint32_t> routerLeases;    // the lease each ask asked for, in seconds
    bool routerHeld = false;                    // a forward was handed over and not removed since
    std::vector<std::uint32_t> routerRemoveWaits;  // each removal's longest wait
    std::uint32_t routeSource = 0;  // what PlatformRouteSource answers; 0: it cannot tell
    // PlatformRouteGateway: an address listed is reached through that gateway (0: directly, on
    // the host's own network); any other has no route.
    std::map<std::uint32_t, std::uint32_t> routeGateways;
    LocalTime localTime = {2026, 12, 16, 14, 42, 50, 123};  // what PlatformLocalTime reads
    std::string lineEnd = "\n";
    bool windowsPaths = false;  // PlatformTakesWindowsPaths: true plays Windows' paths
    int appendsDropped = 0;  // so many appends from now on find no room (a full pipe) and drop their bytes
    void (*whileAppending)() = nullptr;  // runs inside each append, before its write: another thread's line  // PlatformLineEnd: "\r\n" plays Windows' text files
};

extern FakeWorld World;

// Resets the fake platform and every piece of the bridge's module state.
void ResetBridgeState();
// Opens FDE.BIN and brings the adapters up as the start-up does, but with no status line, no
// error box but the mailbox's, and no wait; 1 when every step went well.
int StartMailboxAndNetwork();
// Queues a datagram on the receiving socket of `adapter`, sent to that socket's address.
void Deliver(int adapter, std::uint32_t source, const std::vector<std::uint8_t> &bytes);
// Queues a datagram on the receiving socket of `adapter` that was sent to `destination`, a
// broadcast (255.255.255.255 or a network's directed one) where the test says no other.
void DeliverBroadcast(int adapter, std::uint32_t source, const std::vector<std::uint8_t> &bytes,
                      std::uint32_t destination = 0xFFFFFFFFu);
// Queues `count` resets on the receiving socket of `adapter`, as Windows leaves one for each
// datagram the socket sent that met a closed port: a poll finds the socket readable and the read
// fails. (Windows' own read goes on past them; this one fails, as if it did not.)
void DeliverResets(int adapter, int count);
// Datagrams (and resets) still waiting on the receiving socket of `adapter`.
std::size_t Waiting(int adapter);
// Runs `action` when the clock first reaches `at` (used to answer a wait in progress).
void At(std::uint32_t at, void (*action)());
std::uint32_t Ip(int a, int b, int c, int d);
// The arguments ProgramArgument returns.
void SetProgramArguments(const std::vector<std::string> &arguments);
