// net/search_list.cpp: the listed hosts, their lookups, and the unicast copies of a search.
#include "net/search_list.h"

#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "log/outside_text.h"
#include "net/adapters.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "platform/time_window.h"
#include "protocol/wire.h"
#include "roles/roles.h"

// Holds the listed hosts and carries each through a search. BeginSearchListRound clears the asked
// marks and starts the lookups that are due, AskSearchList is called repeatedly and sends to each
// host once its address is known, and EndSearchListRound logs those never asked. Lookups finish
// elsewhere; their results enter the list only through CollectSearchList, which the first two call
// before they use any address.
static SearchListState List;
const SearchListState &SearchList = List;
static int RebuildsSeen;  // AdapterRebuilds() when the names were last all looked up

void SetSearchList(const SearchHost *hosts, int count) {
    List = SearchListState{};
    for (int i = 0; i < count && i < kMaxSearchHosts; ++i) {
        SearchListEntry &entry = List.entries[List.count++];
        std::memcpy(entry.name, hosts[i].name, sizeof entry.name);
        entry.address = hosts[i].address;
        entry.isName = hosts[i].address == 0;
    }
}

void LookUpSearchList(int all) {
    for (int i = 0; i < List.count; ++i) {
        SearchListEntry &entry = List.entries[i];
        // A running lookup is left alone, since asking again would drop its result and a slow name
        // might never resolve. A name looked up again keeps its old address until the new result
        // is collected, so searches can still use it meanwhile.
        if (!entry.isName || entry.lookupRunning || (entry.address != 0 && !all)) continue;
        // The slot is the entry's position: the list never has more entries than lookup slots.
        static_assert(kMaxSearchHosts <= kMaxLookups);
        entry.lookupRunning = PlatformStartLookup(i, entry.name);
    }
    RebuildsSeen = AdapterRebuilds();
}

int CollectSearchList() {
    int running = 0;
    for (int i = 0; i < List.count; ++i) {
        SearchListEntry &entry = List.entries[i];
        if (!entry.lookupRunning) continue;
        std::uint32_t address = 0;
        if (!PlatformLookupDone(i, &address, entry.failure)) {
            ++running;
            continue;
        }
        entry.lookupRunning = 0;
        // Only changes are logged: a new or different address, or the loss of a known one. A name
        // that has never resolved therefore adds no line here at each search.
        if (address != 0 && address != entry.address)
            LogLine("search list: %s is %s", entry.name, DottedAddress(address).text);
        else if (address == 0 && entry.address != 0)
            LogLine("search list: %s did not resolve (%s)", entry.name, entry.failure);
        entry.address = address;
        if (address != 0) entry.saidLeftOut = 0;
    }
    return running;
}

void AwaitSearchList() {
    std::uint32_t start = PlatformMilliseconds();
    while (CollectSearchList() > 0 && !WaitPassed(start, kSearchWaitMs, PlatformMilliseconds()))
        PlatformSleep(kWaitStepSleepMs);
}

void BeginSearchListRound() {
    if (List.count == 0) return;
    // Finished results are taken first, so that a name whose lookup has just failed no longer
    // counts as running and is asked for again in this round.
    CollectSearchList();
    LookUpSearchList(AdapterRebuilds() != RebuildsSeen);
    for (int i = 0; i < List.count; ++i) List.entries[i].askedThisSearch = 0;
}

void AskSearchList() {
    if (List.count == 0) return;
    CollectSearchList();
    for (int i = 0; i < List.count; ++i) {
        SearchListEntry &entry = List.entries[i];
        if (entry.askedThisSearch || entry.address == 0) continue;
        // Marked before the send, whose result is not looked at: a failed send is not repeated
        // within this search.
        entry.askedThisSearch = 1;
        SendSearchTo(entry.address);
        if (entry.isName) LogLine("search: asked listed host %s (%s)", entry.name, DottedAddress(entry.address).text);
        else LogLine("search: asked listed host %s", DottedAddress(entry.address).text);
    }
}

void EndSearchListRound() {
    for (int i = 0; i < List.count; ++i) {
        SearchListEntry &entry = List.entries[i];
        if (entry.askedThisSearch || entry.saidLeftOut) continue;
        entry.saidLeftOut = 1;
        if (entry.lookupRunning) LogLine("search: listed host %s left out: still being looked up", entry.name);
        else
            LogLine("search: listed host %s left out: %s", entry.name, entry.failure[0] ? entry.failure : "no address");
    }
}

int SearchListLine(int index, char *line) {
    if (index < 0 || index >= List.count) return 0;
    const SearchListEntry &entry = List.entries[index];
    if (!entry.isName) std::snprintf(line, kSearchListLineSize, "Search host: %s", entry.name);
    else if (entry.address != 0)
        std::snprintf(line, kSearchListLineSize, "Search host: %s is %s", entry.name,
                      DottedAddress(entry.address).text);
    else if (entry.lookupRunning)
        std::snprintf(line, kSearchListLineSize, "Search host: %s not looked up yet", entry.name);
    else std::snprintf(line, kSearchListLineSize, "Search host: %s not found (%s)", entry.name, entry.failure);
    // The name is the settings file's and the failure the name server's: neither may steer a terminal.
    MakeOutsideTextSafe(line);
    return 1;
}

void ResetSearchList() {
    List = SearchListState{};
    // Matches the rebuild count that ResetAdapters sets back to 0.
    RebuildsSeen = 0;
}
