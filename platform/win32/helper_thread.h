// platform/win32/helper_thread.h: a thread of the platform's own (the lookups', the router's)
// that the worker hands requests to, on Windows.
//
// The worker is the only caller: the first request is not raced, and a thread that could not be
// started is tried again at the next, with the lock and the event made before (making them anew
// each time would leak an event per request).
#pragma once

#include <windows.h>

struct HelperThread {
    CRITICAL_SECTION lock;  // guards the thread's requests (platform/helper_requests)
    int lockMade;
    HANDLE asked;  // auto-reset: a request waits for the thread
    int started;
};

// Starts `body` unless `helper` says it runs already; 1 when it runs.
int StartHelperThreadOnce(HelperThread *helper, LPTHREAD_START_ROUTINE body);
// Enters the helper's lock; 0, and not entered, when its thread never started (nothing was asked).
int EnterHelper(HelperThread *helper);
void LeaveHelper(HelperThread *helper);
// Wakes the thread to take what was asked.
void WakeHelper(HelperThread *helper);
// The thread: sleeps until the next wake.
void AwaitHelperWake(HelperThread *helper);
