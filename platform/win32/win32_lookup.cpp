// platform/win32/win32_lookup.cpp: host name lookups on a thread of their own, so that a name
// server that does not answer never holds the worker. The slots are platform/helper_requests'.
#include <windows.h>
#include <winsock.h>

#include <cstring>

#include "platform/helper_requests.h"
#include "platform/platform.h"
#include "platform/win32/helper_thread.h"

static HelperThread Lookups;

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
        EnterCriticalSection(&Lookups.lock);
        int taken = LookupTakeNext(&ticket);
        LeaveCriticalSection(&Lookups.lock);
        if (!taken) {
            AwaitHelperWake(&Lookups);
            continue;
        }
        const char *reason = "";
        std::uint32_t address = Resolve(ticket.name, &reason);
        EnterCriticalSection(&Lookups.lock);
        LookupFinish(&ticket, address, reason);
        LeaveCriticalSection(&Lookups.lock);
    }
}

int PlatformStartLookup(int slot, const char *name) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    if (!StartHelperThreadOnce(&Lookups, LookupThread)) return 0;
    EnterHelper(&Lookups);
    LookupAsk(slot, name);
    LeaveHelper(&Lookups);
    WakeHelper(&Lookups);
    return 1;
}

int PlatformLookupDone(int slot, std::uint32_t *address, char *failureText) {
    if (!EnterHelper(&Lookups)) return 0;
    int done = LookupDone(slot, address, failureText);
    LeaveHelper(&Lookups);
    return done;
}
