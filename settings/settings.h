// settings/settings.h: quelmudp.ini, the optional settings file beside FDE.BIN.
//
// Without the file every setting is off and the bridge keeps to its plain rules: each setting here switches on
// something new. The file is INI ([section], key = value in any case, ';' and '#' comments, any line
// ending), read once at start-up by this one parser on every platform, so that the same file
// means the same thing everywhere. Bad input never stops the bridge: each problem becomes one
// message (as a status line and in the log) and the rest of the file still counts. quelmctl
// reads the file with the same code to show a player what the bridge will make of it.
//
// The file is taken as people write it with the editors they have:
// - section and key names in any case, as Windows' own INI files take them ([Network]);
// - UTF-8 with or without a byte-order mark, and UTF-16 with one (Notepad's "Unicode");
// - a value in a matching pair of quotes ("quelmudp.log") is the text inside them;
// - a comment begins a line, or follows a space. A yes or a no can hold neither ';' nor '#', so
//   there either begins a comment (yes;comment). A file name keeps both (game#1.log), and so
//   does a host entry, which is then refused with the reason: no host's name holds either;
// - a host with a port (198.18.250.9:28000) is that host, said once: every bridge is on 28000;
// - a Windows path (C:\Games\..., logs\x.log) names a file only where the platform says
//   paths are written so; elsewhere it is refused with the reason.
// A misspelt name is answered with the nearest known one. IPv6 is refused in every form, the
// bracket one ("[2001:db8::7]:28000") included, which stays free for it.
#pragma once

#include <cstddef>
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
// Longer than any password a person types; the key is made from all of it.
constexpr int kPasswordSize = 128;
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
    int openRouterPort;                         // [network] open_router_port: 1 for yes
    char password[kPasswordSize];               // [network] password; empty: none asked or given
    int unprovenInternetPeers;                  // [network] unproven_internet_peers: 1 for yes
    int messageCount;
    char messages[kMaxSettingsMessages][kSettingsMessageSize];
};

// How a setting's value is written, and so how it is taken and shown.
constexpr int SETTING_HOSTS = 1;   // addresses and host names, separated by commas
constexpr int SETTING_TEXT = 2;    // taken as written, such as a file name
constexpr int SETTING_SWITCH = 3;  // yes or no

// One row for each key the file may hold. The parser, quelmctl settings and the manual page's
// list of settings all walk kSettingsTable, so that a new setting is a field of Settings and a
// row here.
struct SettingInfo {
    const char *section;
    const char *key;
    int kind;
    std::size_t where;       // offsetof its field in Settings
    std::size_t countWhere;  // SETTING_HOSTS: offsetof the count of its entries
    int most;                // SETTING_HOSTS: entries; SETTING_TEXT: characters
    const char *what;        // SETTING_TEXT: how a message names the value
    int isPath;              // SETTING_TEXT: a file's name, written as this system writes paths
    const char *name;        // its name in quelmctl settings --json
    const char *unset;       // what quelmctl settings says when it is not set
    const char *help;        // one line for the manual page; a %d in it stands for `most`
    int isSecret = 0;        // SETTING_TEXT: quelmctl settings says whether it is set, never what it is
};

inline constexpr SettingInfo kSettingsTable[] = {
    {"search", "hosts", SETTING_HOSTS, offsetof(Settings, searchHosts), offsetof(Settings, searchHostCount),
     kMaxSearchHosts, nullptr, 0, "hosts", "none",
     "Up to %d addresses or host names, separated by commas, that every search also asks directly: for "
     "a VPN or a network that carries no broadcast."},
    {"log", "file", SETTING_TEXT, offsetof(Settings, logFile), 0, kLogFileNameSize - 1, "the log's file name", 1, "log",
     "none, no log", "A log of what the bridge did, with the time; - is standard error."},
    {"network", "send_from_game_port", SETTING_SWITCH, offsetof(Settings, sendFromGamePort), 0, 0, nullptr, 0,
     "send_from_game_port", "no",
     "yes sends every datagram from port 28000, so that a home router lets the answers in; no, the "
     "default, lets the system pick the port."},
    {"network", "open_router_port", SETTING_SWITCH, offsetof(Settings, openRouterPort), 0, 0, nullptr, 0,
     "open_router_port", "no",
     "yes asks the home router (by UPnP or NAT-PMP) to forward UDP 28000 to this host while the bridge "
     "runs, and shows the public address to tell friends; no, the default, leaves the router alone."},
    {"network", "password", SETTING_TEXT, offsetof(Settings, password), 0, kPasswordSize - 1, "the password", 0,
     "password", "none",
     "A server with one takes peers from off its own networks only when they know the same one; a "
     "client gives it to the servers that ask. Never sent as written.",
     1},
    {"network", "unproven_internet_peers", SETTING_SWITCH, offsetof(Settings, unprovenInternetPeers), 0, 0, nullptr,
     0, "unproven_internet_peers", "no",
     "yes lets a client from off this host's networks that does not prove its address (a game's own "
     "bridge) join the server under the rules for strangers; no, the default, lets in from there only "
     "bridges that prove it."},
};

// A row's field in `settings`; each kind reads it through the accessor of its own below.
inline const char *SettingField(const Settings *settings, std::size_t where) {
    return reinterpret_cast<const char *>(settings) + where;
}
inline int SettingHostCount(const Settings *settings, const SettingInfo &setting) {
    return *reinterpret_cast<const int *>(SettingField(settings, setting.countWhere));
}
inline const SearchHost *SettingHosts(const Settings *settings, const SettingInfo &setting) {
    return reinterpret_cast<const SearchHost *>(SettingField(settings, setting.where));
}
inline const char *SettingText(const Settings *settings, const SettingInfo &setting) {
    return SettingField(settings, setting.where);
}
inline int SettingSwitch(const Settings *settings, const SettingInfo &setting) {
    return *reinterpret_cast<const int *>(SettingField(settings, setting.where));
}

// 1 when the file set the row's setting to something other than its default.
inline int SettingIsSet(const Settings *settings, const SettingInfo &setting) {
    if (setting.kind == SETTING_HOSTS) return SettingHostCount(settings, setting) != 0;
    if (setting.kind == SETTING_TEXT) return SettingText(settings, setting)[0] != 0;
    return SettingSwitch(settings, setting);
}

// Reads kSettingsFileName from the current directory into `settings`. A missing file leaves
// the defaults and no message, unless the file is there under the name an editor gave it
// (quelmudp.ini.txt); every other problem is a message. Returns settings->found.
int ReadSettingsFile(Settings *settings);
// Parses `length` bytes of `text` (not zero-terminated) as the file's contents.
void ParseSettings(const char *text, int length, Settings *settings);
// Parses the dotted-decimal IPv4 address `text` (exactly four numbers 0..255); 1 on success.
int ParseDottedAddress(const char *text, std::uint32_t *address);
