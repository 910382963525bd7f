// bridge/worker.h: the worker thread: start-up, the 12 ms poll loop and command dispatch.
#pragma once

#include <cstdint>

constexpr std::int32_t MODE_IDLE = 0;
constexpr std::int32_t MODE_SERVER = 1;
constexpr std::int32_t MODE_CLIENT = 2;

constexpr std::uint32_t kTickSleepMs = 12;
constexpr int kTicksBetweenAddressChecks = 32;  // the 33rd tick checks addresses instead
constexpr int kCommandLineSize = 256;
constexpr int kStatusLineSize = 128;
constexpr const char kGameCommand[] = "quelm.exe -tcpip -tcprate20 ";

extern std::int32_t BridgeMode;
extern int NetworkReady;
extern std::uint16_t LastCommandSeq;
extern int AddressCheckTicks;

// The worker thread's body: never returns.
[[noreturn]] void WorkerMain();
// Brings the network up, reports the addresses and draws the status lines; returns 1 when
// the game is to be launched (0 when binding failed).
int StartBridge();
// One tick of the poll loop: the sleep, then the address check or the mailbox.
void PollTick();
// Carries out the command in CommandBlock once.
void DispatchCommand();
void LaunchGame();
// Builds the game's command line from the fixed text and the arguments beginning with '-';
// an argument that would not fit is left out whole.
void BuildGameCommandLine(char *commandLine, int size);
void SetIdleMode();
[[noreturn]] void QuitBridge();
