// net/search_list.h: the hosts that every search also asks directly, by unicast, for the
// networks that carry no broadcast (a routed VPN, the internet). Empty unless the settings
// file lists them; then each search sends its broadcasts as ever and the same request to each
// listed host whose address is known.
//
// Names are looked up off the worker (the platform's lookup thread): at start-up, again at
// each search for a name not resolved yet, and for every name after the sockets were rebuilt
// (the network changed). A search never waits for a lookup: a name whose address comes in
// during the search is asked then; one still unknown when the search ends is left out of it,
// and the log says so once.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "settings/settings.h"

struct SearchListEntry {
    char name[kSearchHostNameSize];   // as the settings file wrote it
    int isName;                       // 0: written as an address
    std::uint32_t address;            // 0 while a name is not resolved
    int lookupRunning;                // a lookup was asked and has not finished
    char failure[kLookupReasonSize];  // why the last lookup failed; empty when it did not
    int askedThisSearch;              // the search under way has sent it its request
    int saidLeftOut;                  // the log told that this name was left out of a search
};

struct SearchListState {
    int count;
    SearchListEntry entries[kMaxSearchHosts];
};

// Read-only outside this module.
extern const SearchListState &SearchList;

// Takes the hosts from the settings (start-up, before the first search).
void SetSearchList(const SearchHost *hosts, int count);
// Asks for the address of every name whose lookup is not running (`all`: also of those that
// resolved before).
void LookUpSearchList(int all);
// Takes the lookups that have finished; returns how many names are still being looked up.
int CollectSearchList();
// Waits for the lookups asked to finish, at most a search's wait (kSearchWaitMs): the bridge's
// start before it shows the names, and quelmctl settings, which shows them the same way.
void AwaitSearchList();
// A search begins: names not resolved yet (all of them after a rebuild) are looked up again.
void BeginSearchListRound();
// Sends PKT_SEARCH to every listed host with a known address that this search has not asked
// yet. Called right after the broadcasts and then on every pass of the search's wait.
void AskSearchList();
// The search ends: what was left out of it is told once.
void EndSearchListRound();
// The longest line SearchListLine writes: the longest name and its address or why it has none.
constexpr int kSearchListLineSize = kSearchHostNameSize + kLookupReasonSize + 32;
// What entry `index` is, as the start-up shows it ("Search host: ..."); 0 past the last entry.
int SearchListLine(int index, char *line);
void ResetSearchList();
