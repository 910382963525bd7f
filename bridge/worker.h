// bridge/worker.h: the worker thread: start-up, the 12 ms poll loop and command dispatch.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/adapters.h"

constexpr std::int32_t MODE_IDLE = 0;
constexpr std::int32_t MODE_SERVER = 1;
constexpr std::int32_t MODE_CLIENT = 2;

// The tick and the address check's turn are in protocol/wire.h: the game times its commands by them.
constexpr int kStatusLineSize = 128;
// The most status lines the start-up draws: its result, the host name, one per address, the
// hyphens and "Running QUELM...".
constexpr int kMaxStartUpLines = 4 + kMaxAdapters;
constexpr const char kGameCommand[] = "quelm.exe -tcpip -tcprate20 ";

// The bridge's mode, MODE_ one of three; the dispatch is its one writer.
extern const std::int32_t &BridgeMode;
// Set once, by the quit command, when it ends the bridge; read by the front-end's main loop.
extern std::atomic<int> QuittingFlag;

// The bridge's life as the front-end sees it, on the main thread: BridgeOpen before the
// window exists (it makes and clears FDE.BIN), BridgeStart once the window can show status
// lines (it starts the worker), BridgeClose after the main loop (it ends the worker, then
// closes the file and the sockets).
void BridgeOpen();
int BridgeStart();
void BridgeClose();

// The worker's state as at process start: idle, network ready, no command seen, a full
// stretch of ticks until the next address check.
void ResetWorker();
// Where the poll loop stands: ticks since the last address check (the one after
// kTicksBetweenAddressChecks ticks checks instead of reading the mailbox).
int TicksSinceAddressCheck();
void SetTicksSinceAddressCheck(int ticks);
// The command block's sequence word as the last mailbox tick saw it.
std::uint16_t LastSeenCommandSeq();

// The worker thread's body: never returns.
[[noreturn]] void WorkerMain();
// Brings the network up, reports the addresses and draws the status lines; returns 1 when
// the game is to be launched (0 when binding failed).
int StartBridge();
// One tick of the poll loop: the sleep, then the address check or the mailbox.
void PollTick();
// Carries out the command in CommandBlock once.
void DispatchCommand();
// Starts the game; when it cannot be started, draws "Error starting QUELM: " and the
// platform's reason as an error line.
void LaunchGame();
// A game that ends by itself within this long of its launch never came up for the player to
// see (a launcher or Wine that cannot run it, "wine32 is missing"): the terminal and the log say
// so. The bound takes in Wine's first start in a new prefix, which sets the prefix up before it
// runs or refuses the game (5 s on a fast machine, tens of seconds on a slow one; a 32-bit game
// on a Wine without wine32 ends 2 s after its launch). A later end, which the player saw, is
// only logged.
constexpr std::uint32_t kGameEarlyEndMs = 30000;
// On an address check's tick: collects the game's end when it has ended by itself, and tells it.
void WatchGame();
// Builds the game's command line from the fixed text and the arguments beginning with '-';
// an argument that would not fit is left out whole.
void BuildGameCommandLine(char *commandLine, int size);
[[noreturn]] void QuitBridge();
