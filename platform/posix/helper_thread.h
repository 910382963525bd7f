// platform/posix/helper_thread.h: a thread of the platform's own (the lookups', the router's)
// that the worker hands requests to, on Linux.
#pragma once

// Starts `body` on a detached thread unless `*started` says it runs already; 1 when it runs.
// Called on the worker under the caller's lock, so the thread inherits the worker's mask, which
// blocks the signals the main thread waits for.
int StartHelperThreadOnce(int *started, void *(*body)(void *));
