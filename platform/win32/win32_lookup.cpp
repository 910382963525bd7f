// platform/win32/win32_lookup.cpp: host name lookups on a thread of their own, so that a name
// server that does not answer never holds the worker. The slots are platform/lookup_slots'.
#include <windows.h>
#include <winsock.h>

#include <cstring>

#include "platform/lookup_slots.h"
#include "platform/platform.h"

static CRITICAL_SECTION LookupLock;  // guards the slots
static int LookupLockMade;
static HANDLE LookupAsked;           // an auto-reset event: something was asked; made once
static int LookupThreadStarted;

static const char *LookupFailureText(int error) {
    switch (error) {
    case WSAHOST_NOT_FOUND: return "host not found";
    case WSATRY_AGAIN: return "no answer from the name server";
    case WSANO_DATA: return "no address for the name";
    default: return "the name could not be looked up";
    }
}

// The IPv4 address of `name`, or 0 with `reason` saying why. Windows Sockets gives each thread
// its own host entry, so the address is safe to copy here.
static std::uint32_t Resolve(const char *name, const char **reason) {
    hostent *entry = gethostbyname(name);
    std::uint32_t address = 0;
    if (entry && entry->h_addrtype == AF_INET && entry->h_addr_list && entry->h_addr_list[0])
        std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    else *reason = LookupFailureText(WSAGetLastError());
    return address;
}

static DWORD WINAPI LookupThread(LPVOID) {
    static LookupTicket ticket;
    for (;;) {
        EnterCriticalSection(&LookupLock);
        int taken = LookupTakeNext(&ticket);
        LeaveCriticalSection(&LookupLock);
        if (!taken) {
            WaitForSingleObject(LookupAsked, INFINITE);
            continue;
        }
        const char *reason = "";
        std::uint32_t address = Resolve(ticket.name, &reason);
        EnterCriticalSection(&LookupLock);
        LookupFinish(&ticket, address, reason);
        LeaveCriticalSection(&LookupLock);
    }
}

int PlatformStartLookup(int slot, const char *name) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    if (!LookupThreadStarted) {
        // Only the worker asks, so the first call is not raced. A thread that could not be
        // started is tried again at the next request, with the lock and the event made before:
        // making them anew each time would leak an event per request.
        if (!LookupLockMade) {
            InitializeCriticalSection(&LookupLock);
            LookupLockMade = 1;
        }
        if (!LookupAsked) LookupAsked = CreateEventA(NULL, FALSE, FALSE, NULL);
        HANDLE thread = LookupAsked ? CreateThread(NULL, 0, LookupThread, NULL, 0, NULL) : NULL;
        if (!thread) return 0;
        CloseHandle(thread);
        LookupThreadStarted = 1;
    }
    EnterCriticalSection(&LookupLock);
    LookupAsk(slot, name);
    LeaveCriticalSection(&LookupLock);
    SetEvent(LookupAsked);
    return 1;
}

int PlatformLookupDone(int slot, std::uint32_t *address, char *failureText) {
    if (!LookupThreadStarted) return 0;
    EnterCriticalSection(&LookupLock);
    int done = LookupDone(slot, address, failureText);
    LeaveCriticalSection(&LookupLock);
    return done;
}
