// platform/posix/worker_gate.h: how the Linux layer ends the worker without forced thread
// termination. Every platform operation the worker makes runs inside the gate; once the main
// thread has closed the gate, the worker's next operation parks it for good, so after
// PlatformEndWorker returns the worker writes, sends and sets nothing more.
#pragma once

#include <cstdint>

// Marks the calling thread as the worker. Called first thing on the worker thread.
void GateMarkWorker();
// On the worker: takes the gate, and parks forever if the gate is
// closed. On any other thread: does nothing.
void GateEnter();
void GateLeave();
// Sleeps inside the gate; a closed gate parks the worker at once.
void GateSleep(std::uint32_t milliseconds);
// Main thread: closes the gate once no worker operation is in progress.
void GateClose();
