// settings/settings.h: quelmudp.ini, the optional settings file beside FDE.BIN.
//
// Without the file the bridge is exactly as it always was: every setting here switches on
// something new. The file is plain INI ([section], key = value, ';' and '#' comments, any line
// ending), read once at start-up by this one parser on every platform, so that the same file
// means the same thing everywhere. Bad input never stops the bridge: each problem becomes one
// message (as a status line and in the log) and the rest of the file still counts. quelmctl
// reads the file with the same code to show a player what the bridge will make of it.
#pragma once

#include <cstdint>

constexpr const char kSettingsFileName[] = "quelmudp.ini";
// Longer than any hand-written settings file; what lies beyond is not read, and said so.
constexpr int kSettingsFileMost = 64 * 1024;
// A line longer than this is skipped whole, and said so.
constexpr int kSettingsLineMost = 512;
constexpr int kMaxSearchHosts = 16;
// A host name of the DNS is at most 253 characters.
constexpr int kSearchHostNameSize = 254;
constexpr int kLogFileNameSize = 260;
// Enough for every problem a file written by hand has; a file of junk gets a last message
// that says more were left unsaid.
constexpr int kMaxSettingsMessages = 12;
constexpr int kSettingsMessageSize = 128;

struct SearchHost {
    char name[kSearchHostNameSize];  // as written: a dotted address or a host name
    std::uint32_t address;           // network byte order when the entry is an address; 0 for a name
};

struct Settings {
    int found;                                  // 1 when the file was there (and could be read)
    int searchHostCount;                        // [search] hosts
    SearchHost searchHosts[kMaxSearchHosts];
    char logFile[kLogFileNameSize];             // [log] file; empty: no log
    int sendFromGamePort;                       // [network] send_from_game_port: 1 for yes
    int messageCount;
    char messages[kMaxSettingsMessages][kSettingsMessageSize];
};

// Reads kSettingsFileName from the current directory into `settings`. A missing file leaves
// the defaults and no message; every other problem is a message. Returns settings->found.
int ReadSettingsFile(Settings *settings);
// Parses `length` bytes of `text` (not zero-terminated) as the file's contents.
void ParseSettings(const char *text, int length, Settings *settings);
// Parses the dotted-decimal IPv4 address `text` (exactly four numbers 0..255); 1 on success.
int ParseDottedAddress(const char *text, std::uint32_t *address);
