// platform/win32/win32_helper_thread.cpp: starting and waking the platform's helper threads on
// Windows.
#include "platform/win32/helper_thread.h"

int StartHelperThreadOnce(HelperThread *helper, LPTHREAD_START_ROUTINE body) {
    if (helper->started) return 1;
    if (!helper->lockMade) {
        InitializeCriticalSection(&helper->lock);
        helper->lockMade = 1;
    }
    if (!helper->asked) helper->asked = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE thread = helper->asked ? CreateThread(NULL, 0, body, NULL, 0, NULL) : NULL;
    if (!thread) return 0;
    CloseHandle(thread);
    helper->started = 1;
    return 1;
}

int EnterHelper(HelperThread *helper) {
    if (!helper->started) return 0;
    EnterCriticalSection(&helper->lock);
    return 1;
}

void LeaveHelper(HelperThread *helper) { LeaveCriticalSection(&helper->lock); }

void WakeHelper(HelperThread *helper) { SetEvent(helper->asked); }

void AwaitHelperWake(HelperThread *helper) { WaitForSingleObject(helper->asked, INFINITE); }
