// platform/platform.h: the one interface between the bridge and its operating system.
//
// The bridge is written once against this header. platform/win32/ implements it with the
// Win32 and Windows Sockets 1.1 calls the bridge was designed around; platform/posix/ makes
// Linux behave the same way (which addresses the host has, broadcasts reaching a socket bound
// to one address, oversized datagrams failing, ending the worker). The build picks the folder.
// Tests link a fake in its place.
//
// Every operation that can fail returns 1 for success and 0 for failure; the platform's own
// error values (-1, SOCKET_ERROR, INVALID_HANDLE_VALUE) never leave the platform folder.
// Unless a line says otherwise, an operation is called on the worker thread.
#pragma once

#include <cstdint>

#include "protocol/wire.h"  // kDottedTextSize: an address as text is the same size everywhere

using PlatformFile = std::intptr_t;
constexpr PlatformFile kNoFile = -1;
using PlatformSocket = std::uintptr_t;
constexpr PlatformSocket kNoSocket = ~PlatformSocket{0};

// --- The shared mailbox file -------------------------------------------------------------
// Creates or opens `name` for reading and writing, shared with other processes, never
// truncating it. Main thread, at start-up. Returns kNoFile on failure, and for anything but a
// plain file (a FIFO or a device would hold the worker's reads), opening it without waiting.
PlatformFile PlatformOpenSharedFile(const char *name);
// Moves the file position to `offset` bytes from the start.
void PlatformSeekFile(PlatformFile file, std::uint32_t offset);
// Reads up to `size` bytes at the current position; 1 when the read call succeeded.
int PlatformReadFile(PlatformFile file, void *data, std::uint32_t size);
// Writes `size` bytes at the current position; `written` gets the count the platform reported.
int PlatformWriteFile(PlatformFile file, const void *data, std::uint32_t size, std::uint32_t *written);
// Locks the one byte at `offset` of the shared `file` for as long as this process keeps the file
// open: the mark of a running bridge, gone with the process however it ends. Main thread, at
// start-up. 0 when the file system takes no lock.
int PlatformMarkFile(PlatformFile file, std::uint32_t offset);
// 1 when another process holds the mark at `offset` of the open shared `file`; 0 when none does
// or the platform cannot tell. Never waits. Not called by the bridge.
int PlatformFileMarked(PlatformFile file, std::uint32_t offset);
// Closes a file of either kind; harmless with kNoFile. The mailbox's: main thread, at
// shutdown, after the worker has been ended; the log's also on the worker, between its files.
void PlatformCloseFile(PlatformFile file);

// --- The log file ------------------------------------------------------------------------
// The settings file and the log are plain files: a FIFO, a device, a directory or the mailbox
// (the file PlatformOpenSharedFile opened) is refused with words saying what it is, and no
// open waits for another program (Windows' CreateFile on a pipe's name or a device is refused
// the same way).
//
// Opens or creates `name` for appending: every write lands at the end, whoever else writes or
// truncates it. Others may read it meanwhile (on Windows also rename or delete it). Main
// thread at start-up, and the worker when the log starts its next file. Returns kNoFile on
// failure, with `failureText` (static storage) the platform's own words for why.
PlatformFile PlatformOpenAppendFile(const char *name, const char **failureText);
// The process's standard error (or output), to write lines to (never closed), or kNoFile with
// `failureText` saying why where there is none (a Windows program with a window). Writes to it
// never wait for a reader: a pipe nobody reads drops what does not fit. Once for each
// use, at start-up.
PlatformFile PlatformStandardError(const char **failureText);
PlatformFile PlatformStandardOutput(const char **failureText);
// Writes all `size` bytes at the end of `file` in one call (a second only to finish a short
// write), with nothing held back in the process. A file that cannot take them without waiting
// (standard error into a full pipe) takes what fits and `dropped` is set: the call still
// returns 1. On failure `failureText` gets the platform's own words for why.
int PlatformAppendFile(PlatformFile file, const void *data, std::uint32_t size, int *dropped,
                       const char **failureText);
// The size of the open `file` in bytes; 0 when the platform cannot tell.
std::uint64_t PlatformFileSize(PlatformFile file);
// Renames the closed file `from` to `to`, replacing a file already named `to`. On failure
// `failureText` gets the platform's own words for why.
int PlatformRenameFile(const char *from, const char *to, const char **failureText);
// How a line of text ends in the platform's own text files.
const char *PlatformLineEnd();
// 1 where a path is written as Windows writes one (C:\Games\QUELM\quelm.log, logs\quelm.log);
// 0 where such a text would name one odd file in the current folder, which the settings refuse.
int PlatformTakesWindowsPaths();

// --- Sockets -----------------------------------------------------------------------------
// Starts the socket library. On failure `failureText` gets the platform's own words for why,
// as the start-up error box shows them.
int PlatformStartSockets(const char **failureText);
// Ends the socket library; harmless when it never started. Main thread, at shutdown.
void PlatformStopSockets();
int PlatformGetHostName(char *name, int size);
// The host's IPv4 addresses (network byte order) in the platform's order, at most `capacity`;
// returns how many were stored. A failed lookup stores none.
int PlatformLookupHostAddresses(const char *hostName, std::uint32_t *addresses, int capacity);
// The network mask (network byte order) of the local `address`, as its interface is set up;
// 0 when the platform cannot tell. Asked once for each address PlatformLookupHostAddresses gave.
int PlatformAddressMask(std::uint32_t address, std::uint32_t *mask);
// Dotted-decimal text of `address`, zero-terminated, in at most `size` bytes.
void PlatformAddressText(std::uint32_t address, char *text, int size);
// A UDP/IPv4 socket in blocking mode, or kNoSocket.
PlatformSocket PlatformCreateUdpSocket();
int PlatformAllowBroadcast(PlatformSocket socket);
// Binds to `address`:`port`. A socket bound so also receives the datagrams broadcast to
// 255.255.255.255:`port`, and to the directed broadcast of the address's network, that arrive
// on that network, and nothing meant for another local address.
int PlatformBindSocket(PlatformSocket socket, std::uint32_t address, std::uint16_t port);
// Binds to `address` and a port the platform picks, so that whatever the socket sends, a
// limited broadcast included, leaves by the network of `address`. Receives nothing the bridge
// reads.
int PlatformBindSource(PlatformSocket socket, std::uint32_t address);
void PlatformCloseSocket(PlatformSocket socket);
// The local address the routing table would send from to `address` (asks the system, sends
// nothing); 0 when it cannot tell.
int PlatformRouteSource(std::uint32_t address, std::uint32_t *source);
// How this host's routing table reaches `address` (asks the system, sends nothing): 1 when it
// could tell, with `gateway` the next hop (network byte order) when the route goes through a
// gateway, or 0 when `address` is reached directly, on one of the host's own networks (or is
// the host's own). 0 when there is no route or the platform cannot tell.
int PlatformRouteGateway(std::uint32_t address, std::uint32_t *gateway);
// Zero-timeout readiness polls of one socket: 1 when a read (or send) may go ahead.
int PlatformPollReadable(PlatformSocket socket);
int PlatformPollWritable(PlatformSocket socket);
// Reads one datagram into `buffer`. `length` gets its size and `source` (when not null) the
// sender's address. A datagram longer than `capacity` is consumed and counts as a failed read.
// `destination` (when not null) gets the address the datagram was sent to as its IP header
// names it: the socket's own address, 255.255.255.255, or the directed broadcast of the
// socket's network; 0 where the platform cannot tell (its reader then takes it for a unicast).
int PlatformReceive(PlatformSocket socket, std::uint8_t *buffer, int capacity, int *length, std::uint32_t *source,
                    std::uint32_t *destination);
// Sends `length` bytes to `address`:`port`.
int PlatformSend(PlatformSocket socket, const std::uint8_t *data, int length, std::uint32_t address,
                 std::uint16_t port);

// --- Randomness ------------------------------------------------------------------------
// Fills `size` bytes at `bytes` from the system's source of unpredictable bytes (the kernel's
// random pool); never waits once the system has booted. 0 when the source cannot be read, and
// then nothing at `bytes` may be relied on. The serving bridge's proof secrets and a joining
// bridge's nonce come from here.
int PlatformRandomBytes(void *bytes, std::uint32_t size);

// --- Time --------------------------------------------------------------------------------
// Milliseconds of a free-running 32-bit counter that wraps about every 49.7 days.
std::uint32_t PlatformMilliseconds();
// The wall clock in the host's time zone, as the player reads it.
struct LocalTime {
    int year;         // e.g. 2026
    int month;        // 1..12
    int day;          // 1..31
    int hour;         // 0..23
    int minute;       // 0..59
    int second;       // 0..60 (a leap second)
    int millisecond;  // 0..999
};
void PlatformLocalTime(LocalTime *time);
void PlatformSleep(std::uint32_t milliseconds);

// --- Threads, priorities and the game process ----------------------------------------------
// Starts `body` on the worker thread. Main thread, once.
int PlatformStartWorker(void (*body)());
// Ends the worker wherever it is; afterwards it touches nothing. Main thread, at shutdown.
void PlatformEndWorker();
// Ends the calling worker thread with `exitCode`; does not return.
[[noreturn]] void PlatformExitWorker(int exitCode);
// Raises the worker thread to the highest priority and the process to high priority.
void PlatformRaisePriority();
// Returns the process to normal priority; the worker thread keeps its own.
void PlatformNormalPriority();
// The longest command line PlatformLaunchGame takes, its terminator included.
constexpr int kCommandLineSize = 256;
// Starts the game from `commandLine` (program name first, arguments split on spaces), with
// the bridge's environment and current directory. On failure `failureText` gets the
// platform's own words for why (static storage), as the error line shows them.
int PlatformLaunchGame(const char *commandLine, const char **failureText);
// Ends the game started by PlatformLaunchGame at once; harmless when there is none.
void PlatformTerminateGame();
// Never waits: 1 once the game started by PlatformLaunchGame has ended by itself, with
// `howText` (static storage) saying how in the platform's words ("exit status 3", "signal 9,
// Killed"); 0 while it runs, when none was started, and on a platform that does not tell.
int PlatformGameEnded(const char **howText);

// --- The settings file -----------------------------------------------------------------------
// Reads up to `capacity` bytes of the plain file `name` (see the log file's rule above) into
// `buffer`; `length` gets the count and `more` whether the file holds more. On failure `failureText` gets the platform's words for why
// (static storage), or null when there is no such file. Worker thread, at start-up.
int PlatformReadSmallFile(const char *name, char *buffer, int capacity, int *length, int *more,
                          const char **failureText);

// --- Host name lookups, off the worker -------------------------------------------------------
// A lookup can take seconds (a DNS server that does not answer), so it runs on a thread of the
// platform's own; the worker only asks and later collects, and never waits on the lookup.
constexpr int kMaxLookups = 16;         // a slot for each host a search list can hold
constexpr int kLookupReasonSize = 128;  // why a name did not resolve, its terminator included
// Asks for the IPv4 address of `name` in lookup slot `slot` (0 to kMaxLookups - 1), replacing
// whatever the slot held or still looked up. Starts the lookup thread at the first call.
int PlatformStartLookup(int slot, const char *name);
// 1 when the lookup in `slot` has finished, handing its result over once (the slot is then
// free): `address` gets the address (network byte order), or 0 when the name did not resolve
// and `failureText` (the caller's, kLookupReasonSize bytes) says why.
int PlatformLookupDone(int slot, std::uint32_t *address, char *failureText);

// --- The home router's port forward, off the worker ----------------------------------------
// Asking a home router (UPnP IGD discovery and its SOAP calls, or NAT-PMP) takes seconds when
// nothing answers, so it runs on a thread of the platform's own, like the lookups: the worker
// asks and later collects. Only the default gateway is asked, and what it answers is read into
// fixed buffers (platform/upnp_gateway.h); Windows' own UPnP interface allocates inside its calls
// on that thread, and is handed only a gateway found sane first.
constexpr int ROUTER_FORWARDED = 1;  // the port is forwarded to this host
constexpr int ROUTER_NO_ANSWER = 2;  // no UPnP or NAT-PMP router answered
constexpr int ROUTER_TAKEN = 3;      // the router forwards the port to another host already
constexpr int ROUTER_FAILED = 4;     // a router answered but refused, or this build cannot ask
constexpr int kRouterTextSize = 96;
struct RouterOutcome {
    int result;                           // ROUTER_ one of four
    char publicAddress[kDottedTextSize];  // ROUTER_FORWARDED: as the router reports it; may be empty
    char holder[kDottedTextSize];         // ROUTER_TAKEN: the host it forwards to; may be empty
    char reason[kRouterTextSize];         // ROUTER_FAILED: the platform's or the router's words;
                                          // ROUTER_NO_ANSWER: what was asked ("no UPnP answer")
};
// Asks the router to forward UDP `port` from outside to the same port of this host for
// `leaseSeconds`, replacing a request still in progress. `home` (network byte order) is the
// address to forward to where the protocol must be told it; a platform that learns it from the
// router takes that instead. Starts the router thread at the first call. Asking again while the
// forward holds renews it.
int PlatformAskRouterPort(std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home);
// 1 when the request has finished, handing its outcome over once.
int PlatformRouterPortDone(RouterOutcome *outcome);
// Main thread, at shutdown, after the worker has been ended: removes the forward this process
// holds, waiting at most `waitMs` for the router; 1 when one was held and the router removed it.
// A forward not removed (the wait ran out, the process was killed) ends with its lease.
int PlatformRemoveRouterPort(std::uint32_t waitMs);

// --- A look at the home router, for quelmctl ------------------------------------------------
// quelmctl router asks what the router says now, changing nothing there: a bridge's forward
// stays as it is. UPnP has questions for both (GetExternalIPAddress,
// GetSpecificPortMappingEntry); NAT-PMP tells the outside address, but a forward only by making
// one, so over NAT-PMP the forward is left unknown rather than asked for.
constexpr int FORWARD_UNKNOWN = 0;   // the router was not asked, or could not say
constexpr int FORWARD_TO_HOME = 1;   // forwarded to this host's address on the router's network
constexpr int FORWARD_TO_OTHER = 2;  // forwarded to another host
constexpr int FORWARD_NONE = 3;      // not forwarded
struct RouterLook {
    char protocol[8];                     // "UPnP" or "NAT-PMP"; empty when no router answered
    char router[kDottedTextSize];         // the router's address, where the answer tells it
    char home[kDottedTextSize];           // this host's address on the router's network
    char publicAddress[kDottedTextSize];  // the outside address as the router reports it; may be empty
    int forward;                          // FORWARD_ one of four, for the port asked about
    char forwardedTo[kDottedTextSize];    // FORWARD_TO_HOME, FORWARD_TO_OTHER: the host
    char reason[kRouterTextSize];         // why the forward is unknown, or no router answered
};
// Asks on the calling thread (seconds when nothing answers) where UDP `port` is forwarded and
// what the outside address is. 1 when a router answered. Not called by the bridge.
int PlatformLookAtRouter(std::uint16_t port, RouterLook *look);
