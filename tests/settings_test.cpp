// tests/settings_test.cpp: what the bridge makes of quelmudp.ini: the keys it knows, and one
// message for each problem with the rest of the file still counting.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "settings/settings.h"
#include "tests/bridge_fixture.h"

using SettingsTest = BridgeTest;

namespace {
// Returns a copy, so a test may keep one result while it parses the next text. The length is
// passed along, which lets a text with a zero byte in it reach the parser whole.
Settings Parse(const std::string &text) {
    static Settings settings;
    settings = Settings{};
    ParseSettings(text.data(), static_cast<int>(text.size()), &settings);
    return settings;
}

// Only the first searchHostCount entries count as the list.
std::vector<std::string> Hosts(const Settings &settings) {
    std::vector<std::string> hosts;
    for (int i = 0; i < settings.searchHostCount; ++i) hosts.push_back(settings.searchHosts[i].name);
    return hosts;
}

std::vector<std::string> Messages(const Settings &settings) {
    return std::vector<std::string>(settings.messages, settings.messages + settings.messageCount);
}

// Binary mode writes the line ends exactly as given.
void WriteFile(const std::string &name, const std::string &text) {
    std::ofstream file(name, std::ios::binary);
    file << text;
}
}  // namespace

TEST_F(SettingsTest, EachFileGivesItsHostsAndLogFileAndAMessageForEachFault) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> hosts;
        std::string logFile;
        std::vector<std::string> messages;
    };
    const std::string tooLong(kSettingsLineMost + 1, 'x');
    // "hosts = a" and "hosts = b" padded with spaces to the longest line taken and one more.
    const std::string longestLine = "hosts = a" + std::string(kSettingsLineMost - 9, ' ');
    const std::string lineOneOver = "hosts = b" + std::string(kSettingsLineMost + 1 - 9, ' ');
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    static const char kJunk[] = "\x01\x02\x7f\n[search]\nho\0sts = a\nhosts = b\n";
    std::string seventeen = "[search]\nhosts = ";
    for (int i = 1; i <= 17; ++i) seventeen += (i > 1 ? ", 198.19.1." : "198.19.1.") + std::to_string(i);
    std::vector<std::string> sixteen;
    for (int i = 1; i <= 16; ++i) sixteen.push_back("198.19.1." + std::to_string(i));
    const std::vector<Case> cases = {
        {"empty", "", {}, "", {}},
        {"every key, comments and blank lines",
         "; the search list\n[search]\nhosts = 198.19.1.1, serverhome ; and a comment\n\n# the log\n[log]\n"
         "file = quelmudp.log\n",
         {"198.19.1.1", "serverhome"},
         "quelmudp.log",
         {}},
        {"CRLF, CR alone and a byte-order mark", "\xEF\xBB\xBF[search]\r\nhosts=a.example\r[log]\r\nfile = x.log\r\n",
         {"a.example"}, "x.log", {}},
        {"spaces around names and values", "  [ search ]  \n\thosts\t=\t a , b \n", {"a", "b"}, "", {}},
        {"a file name keeps its '#' and ';' when no space comes before them", "[log]\nfile = game#1;x.log\n", {},
         "game#1;x.log", {}},
        {"an unknown key like no known one", "[search]\nhosts = a\ncolour = b\n", {"a"}, "",
         {"quelmudp.ini line 3: unknown key \"colour\""}},
        {"an unknown section and what is under it", "[sound]\nport = 1\n[log]\nfile = l\n", {}, "l",
         {"quelmudp.ini line 1: unknown section \"[sound]\""}},
        {"a switch that is neither yes nor no", "[network]\nsend_from_game_port = sometimes\n", {}, "",
         {"quelmudp.ini line 2: send_from_game_port takes yes or no, not \"sometimes\""}},
        {"a key outside every section", "hosts = a\n[search]\nhosts = b\n", {"b"}, "",
         {"quelmudp.ini line 1: \"hosts\" is in no section; it goes under [search]"}},
        {"a line that is no key = value", "[search]\nhosts a\n", {}, "",
         {"quelmudp.ini line 2: not a key = value line"}},
        {"an unclosed section", "[search\nhosts = a\n", {}, "",
         {"quelmudp.ini line 1: a section's name ends with ']'"}},
        {"a line too long is skipped and the rest counts", "[search]\n" + tooLong + "\nhosts = a\n", {"a"}, "",
         {"quelmudp.ini line 2: longer than 512 characters, skipped"}},
        {"seventeen hosts", seventeen, sixteen, "",
         {"quelmudp.ini line 2: more than 16 hosts; \"198.19.1.17\" and those after it are left out"}},
        {"entries that are no host", "[search]\nhosts = 198.19.1.256, bad host, ok, 1.2.3\n", {"ok"}, "",
         {"quelmudp.ini line 2: \"198.19.1.256\" is not an address or a host name",
          "quelmudp.ini line 2: \"bad host\": separate hosts with commas",
          "quelmudp.ini line 2: \"1.2.3\" is not an address or a host name"}},
        {"addresses no host has", "[search]\nhosts = 0.0.0.0, 255.255.255.255, 198.19.1.255, 198.19.1.0\n",
         {"198.19.1.255", "198.19.1.0"}, "",
         {"quelmudp.ini line 2: \"0.0.0.0\" is not the address of a host",
          "quelmudp.ini line 2: \"255.255.255.255\" is not the address of a host"}},
        {"a later line replaces an earlier", "[search]\nhosts = a\nhosts = b, c\n", {"b", "c"}, "", {}},
        {"an address with more after its fourth number is no address",
         "[search]\nhosts = 1.2.3.4.5, 198.19.1.1\n",
         {"198.19.1.1"},
         "",
         {"quelmudp.ini line 2: \"1.2.3.4.5\" is not an address or a host name"}},
        {"a host name's label is at most 63 characters",
         "[search]\nhosts = " + label63 + ".example, " + label64 + ".example\n",
         {label63 + ".example"},
         "",
         {"quelmudp.ini line 2: \"" + std::string(40, 'a') + "\" is not an address or a host name"}},
        {"a line of exactly the longest length is taken, one more is not",
         "[search]\n" + longestLine + "\n" + lineOneOver + "\n",
         {"a"},
         "",
         {"quelmudp.ini line 3: longer than 512 characters, skipped"}},
        {"CRLF lines are numbered as the editor shows them", "[search]\r\nhots = a\r\n[sound]\r\n\r\n[log\r\n",
         {}, "",
         {"quelmudp.ini line 2: unknown key \"hots\"; did you mean hosts?",
          "quelmudp.ini line 3: unknown section \"[sound]\"",
          "quelmudp.ini line 5: a section's name ends with ']'"}},
        {"a log's file name too long is left out", "[log]\nfile = " + std::string(kLogFileNameSize, 'l') + "\n", {},
         "", {"quelmudp.ini line 2: the log's file name is longer than 259 characters"}},
        {"binary junk among good lines", std::string(kJunk, sizeof kJunk - 1), {"b"},
         "", {"quelmudp.ini line 1: not text, skipped", "quelmudp.ini line 3: not text, skipped"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = Parse(c.text);
        EXPECT_EQ(Hosts(settings), c.hosts);
        EXPECT_EQ(std::string(settings.logFile), c.logFile);
        EXPECT_EQ(Messages(settings), c.messages);
    }
}

namespace {
// `text` as a file saved as UTF-16 ("Unicode" in Notepad): its byte-order mark, then two bytes
// a unit in the order asked for.
std::string Utf16(const std::u16string &text, bool bigEndian) {
    std::string bytes;
    for (char16_t unit : u"\uFEFF" + text) {
        char high = static_cast<char>(unit >> 8);
        char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}
}  // namespace

// The settings file as players write it: the names in the case they like, a misspelt name, the
// editor's encoding, quotes, a port, spaces between hosts, comments, another system's path.
// Each is either taken as meant or refused with the reason.
TEST_F(SettingsTest, FilesAsPeopleWriteThem) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> hosts;
        std::string logFile;
        int sendFromGamePort;
        int openRouterPort;
        std::vector<std::string> messages;
        bool windowsPaths = false;
    };
    const std::u16string notepad =
        u"[Network]\r\nopen_router_port = yes\r\nbogus = 1\r\n[log]\r\nfile = spiel-\u00fc.log\r\n";
    const std::vector<std::string> notepadSaid = {"quelmudp.ini line 3: unknown key \"bogus\""};
    const std::vector<Case> cases = {
        // Names in any case, as Windows' own INI files take them; values keep theirs.
        {"names in any case",
         "[Network]\nOpen_Router_Port = Yes\nSEND_FROM_GAME_PORT = ON\n[SEARCH]\nHosts = Alice-PC\n"
         "[ Log ]\nFile = Quelm.LOG\n",
         {"Alice-PC"}, "Quelm.LOG", 1, 1, {}},
        // A misspelt name: the nearest known one, in its own section or another.
        {"a misspelt key", "[network]\nopen_router_prot = yes\n", {}, "", 0, 0,
         {"quelmudp.ini line 2: unknown key \"open_router_prot\"; did you mean open_router_port?"}},
        {"a misspelt key of another section", "[search]\nsend_from_gameport = yes\n", {}, "", 0, 0,
         {"quelmudp.ini line 2: unknown key \"send_from_gameport\"; did you mean [network] send_from_game_port?"}},
        {"a key under the wrong section", "[search]\nfile = x.log\n", {}, "", 0, 0,
         {"quelmudp.ini line 2: \"file\" goes under [log], not [search]"}},
        {"a misspelt section, its keys skipped", "[netwrok]\nopen_router_port = yes\n[serach]\n[sound]\n", {}, "", 0, 0,
         {"quelmudp.ini line 1: unknown section \"[netwrok]\"; did you mean [network]?",
          "quelmudp.ini line 3: unknown section \"[serach]\"; did you mean [search]?",
          "quelmudp.ini line 4: unknown section \"[sound]\""}},
        // Notepad's "Unicode" and "Unicode big endian": read as the text they are, lines counted
        // as the editor shows them.
        {"UTF-16LE with its byte-order mark", Utf16(notepad, false), {}, "spiel-\xC3\xBC.log", 0, 1, notepadSaid},
        {"UTF-16BE with its byte-order mark", Utf16(notepad, true), {}, "spiel-\xC3\xBC.log", 0, 1, notepadSaid},
        {"UTF-16 beyond the first plane, a lone surrogate, a half unit at the end",
         Utf16(u"[log]\nfile = \U0001F3AE\xD800.log\n", false) + "x", {}, "\xF0\x9F\x8E\xAE\xEF\xBF\xBD.log", 0, 0, {}},
        {"UTF-16 holding a control character", Utf16(u"[search]\nhosts = a\u0001\nhosts = b\n", false), {"b"}, "", 0, 0,
         {"quelmudp.ini line 2: not text, skipped"}},
        // Quotes: a matching pair is taken off; one that does not pair is refused.
        {"quoted values", "[log]\nfile = \"my quelm.log\"\n[search]\nhosts = \"198.18.250.9\", 'b', \"c\" ; comment\n"
         "[network]\nopen_router_port = \"yes\"\n",
         {"198.18.250.9", "b", "c"}, "my quelm.log", 0, 1, {}},
        {"a quoted list of hosts", "[search]\nhosts = \"a, b\"\n", {"a", "b"}, "", 0, 0, {}},
        {"a quoted file name keeps the ';' and '#' inside", "[log]\nfile = \"game ; #1.log\" ; the log\n", {},
         "game ; #1.log", 0, 0, {}},
        {"quotes that do not pair",
         "[log]\nfile = \"quelmudp.log\n[log]\nfile = quelmudp.log\"\n[log]\nfile = \"a\" b\n"
         "[search]\nhosts = \"a, b\", c, \"d\";\"e\"\n",
         {"c"}, "", 0, 0,
         {"quelmudp.ini line 2: file: the quote is never closed",
          "quelmudp.ini line 4: file: a closing quote with no opening one",
          "quelmudp.ini line 6: file: more after the closing quote",
          "quelmudp.ini line 8: hosts: the quote is never closed",
          "quelmudp.ini line 8: hosts: a closing quote with no opening one",
          "quelmudp.ini line 8: hosts: more after the closing quote"}},
        // A port: every bridge is on 28000, so the host is taken and the port left off, said once.
        {"a host with a port", "[search]\nhosts = 198.18.250.9:28000, alice-pc.example.net:29000, :28000, a:b\n",
         {"198.18.250.9", "alice-pc.example.net"}, "", 0, 0,
         {"quelmudp.ini line 2: the port is always 28000; \"198.18.250.9\" taken without it",
          "quelmudp.ini line 2: the port is always 28000; \"alice-pc.example.net\" taken without it",
          "quelmudp.ini line 2: \":28000\" is not an address or a host name",
          "quelmudp.ini line 2: \"a:b\" is not an address or a host name"}},
        // IPv6 is not taken, in any of its forms, the bracket one included.
        {"IPv6 addresses", "[search]\nhosts = [2001:db8::7], 2001:db8::8, [2001:db8::7]:28000, a\n", {"a"}, "", 0, 0,
         {"quelmudp.ini line 2: \"[2001:db8::7]\" is IPv6; only IPv4 addresses are taken",
          "quelmudp.ini line 2: \"2001:db8::8\" is IPv6; only IPv4 addresses are taken",
          "quelmudp.ini line 2: \"[2001:db8::7]:28000\" is IPv6; only IPv4 addresses are taken"}},
        {"hosts separated by spaces or semicolons", "[search]\nhosts = a b, c;d, e\n", {"e"}, "", 0, 0,
         {"quelmudp.ini line 2: \"a b\": separate hosts with commas",
          "quelmudp.ini line 2: \"c;d\": separate hosts with commas"}},
        // Comments: a yes or a no holds neither ';' nor '#', so either begins one there; after a
        // section's ']' too.
        {"comments as people write them",
         "[network];c\nsend_from_game_port = yes;comment\n[network] # c\nopen_router_port = yes # comment\n"
         "[search]\nhosts = a #c\n",
         {"a"}, "", 1, 1, {}},
        {"a comment glued to a switch's bad word", "[network]\nopen_router_port = maybe;comment\n", {}, "", 0, 0,
         {"quelmudp.ini line 2: open_router_port takes yes or no, not \"maybe\""}},
        // Another system's path: a Windows path names one odd file where paths have no drive.
        {"a Windows path where paths have no drive", "[log]\nfile = C:\\Games\\QUELM\\quelmudp.log\n", {}, "", 0, 0,
         {"quelmudp.ini line 2: the log's file name is a Windows path; on this system write it with / and no drive"}},
        {"a backslash path and a UNC path where paths have no drive",
         "[log]\nfile = logs\\quelmudp.log\n[log]\nfile = \\\\nas\\quelm.log\n[log]\nfile = d:/quelm.log\n",
         {}, "", 0, 0,
         {"quelmudp.ini line 2: the log's file name is a Windows path; on this system write it with / and no drive",
          "quelmudp.ini line 4: the log's file name is a Windows path; on this system write it with / and no drive",
          "quelmudp.ini line 6: the log's file name is a Windows path; on this system write it with / and no drive"}},
        {"a Windows path on Windows", "[log]\nfile = C:\\Games\\QUELM\\quelmudp.log\n", {},
         "C:\\Games\\QUELM\\quelmudp.log", 0, 0, {}, true},
        {"a path of this system", "[log]\nfile = /home/alice/quelm/quelmudp.log\n", {},
         "/home/alice/quelm/quelmudp.log", 0, 0, {}},
        // A host that does not resolve is taken here; the lookup says what became of it
        // (SearchListTest, and quelmctl settings in the namespace tests).
        {"a host name is left for the lookup", "[search]\nhosts = nowhere.invalid\n", {"nowhere.invalid"}, "", 0, 0,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World.windowsPaths = c.windowsPaths;
        Settings settings = Parse(c.text);
        EXPECT_EQ(Hosts(settings), c.hosts);
        EXPECT_EQ(std::string(settings.logFile), c.logFile);
        EXPECT_EQ(settings.sendFromGamePort, c.sendFromGamePort);
        EXPECT_EQ(settings.openRouterPort, c.openRouterPort);
        EXPECT_EQ(Messages(settings), c.messages);
        for (const std::string &message : c.messages)
            EXPECT_LT(message.size(), static_cast<std::size_t>(kSettingsMessageSize)) << "cut: " << message;
    }
}

// Windows hides a file's last extension: Notepad's "quelmudp.ini" is quelmudp.ini.txt, and a
// copy of another INI file renamed is quelmudp.ini.ini. Each is named in one line, unread.
TEST_F(SettingsTest, AFileAnEditorNamedIsNamedWithWhatToRenameItTo) {
    for (const char *name : {"quelmudp.ini.txt", "quelmudp.ini.ini"}) {
        SCOPED_TRACE(name);
        WriteFile(name, "[network]\nopen_router_port = yes\n");
        Settings settings{};
        EXPECT_EQ(ReadSettingsFile(&settings), 0);
        EXPECT_EQ(settings.openRouterPort, 0);
        EXPECT_EQ(Messages(settings), std::vector<std::string>{std::string("quelmudp.ini: not there, but ") + name +
                                                               " is: rename it to quelmudp.ini"});
        std::remove(name);
    }
}

// Each row of the table, given a value, sets its own field and no other's: a row that points
// at another field, or a kind that takes its value wrongly, shows here.
TEST_F(SettingsTest, EachKeyOfTheTableSetsItsOwnField) {
    // By reference, because the check below tells rows apart by their address; copies would never
    // be equal.
    for (const SettingInfo &setting : kSettingsTable) {
        SCOPED_TRACE(setting.key);
        // The value must be valid for its kind and differ from the unset state: a switch is off
        // without its line, so only "yes" shows as set. "a.example" serves both as a host and as
        // plain text.
        const char *value = setting.kind == SETTING_SWITCH ? "yes" : "a.example";
        Settings settings =
            Parse(std::string("[") + setting.section + "]\n" + setting.key + " = " + value + "\n");
        EXPECT_EQ(Messages(settings), std::vector<std::string>{});
        // Goes through the whole table again for each key: exactly the row under test may be set.
        for (const SettingInfo &other : kSettingsTable)
            EXPECT_EQ(SettingIsSet(&settings, other), &other == &setting) << other.key;
        // Hosts and texts are also compared by content. A switch has nothing more to compare, as
        // being set is its value.
        if (setting.kind == SETTING_HOSTS) {
            EXPECT_EQ(std::string(SettingHosts(&settings, setting)[0].name), value);
        } else if (setting.kind == SETTING_TEXT) {
            EXPECT_EQ(std::string(SettingText(&settings, setting)), value);
        }
    }
}

TEST_F(SettingsTest, AddressesAreTakenAsAddressesAndNamesAreLeftForTheLookup) {
    Settings settings = Parse("[search]\nhosts = 198.19.1.1, serverhome, 10.0.0.255\n");
    ASSERT_EQ(settings.searchHostCount, 3);
    EXPECT_EQ(settings.searchHosts[0].address, Ip(198, 19, 1, 1));
    EXPECT_EQ(settings.searchHosts[1].address, 0u);
    // A last number of 255 is accepted, because in a network larger than 256 addresses it can
    // belong to a host.
    EXPECT_EQ(settings.searchHosts[2].address, Ip(10, 0, 0, 255));
}

TEST_F(SettingsTest, SendingFromTheGamePortIsSwitchedByAYesOrANo) {
    struct Case {
        const char *value;
        int on;
    };
    // "Yes" stands for the rule that upper and lower case do not matter.
    for (Case c : {Case{"yes", 1}, Case{"Yes", 1}, Case{"true", 1}, Case{"on", 1}, Case{"1", 1}, Case{"no", 0},
                   Case{"off", 0}, Case{"0", 0}}) {
        SCOPED_TRACE(c.value);
        Settings settings = Parse(std::string("[network]\nsend_from_game_port = ") + c.value + "\n");
        EXPECT_EQ(settings.sendFromGamePort, c.on);
    }
    EXPECT_EQ(Parse("").sendFromGamePort, 0) << "off without the line";
}

// The password is taken as written between its first and last letters, spaces inside it and a
// ';' or '#' with no space before it included; quotes keep what a comment would take; an empty
// value is no password; one longer than the field is refused whole, never cut to a shorter one.
TEST_F(SettingsTest, APasswordIsTakenAsWrittenAndQuotesKeepWhatACommentWouldTake) {
    struct Case {
        const char *line;
        const char *password;
        const char *message;  // null: none
    };
    const std::string longest(kPasswordSize - 1, 'p');
    const std::string tooLong = longest + "q";
    const std::string longestLine = "password = " + longest;
    const std::string tooLongLine = "password = " + tooLong;
    const Case cases[] = {
        {"password = correct-horse-battery", "correct-horse-battery", nullptr},
        {"Password=two words", "two words", nullptr},
        {"password = abc;def#ghi", "abc;def#ghi", nullptr},
        {"password = abc ; a comment", "abc", nullptr},
        {"password = \"abc ; def\"  ; a comment", "abc ; def", nullptr},
        {"password = 'single quoted'", "single quoted", nullptr},
        {"password = \"  spaces kept  \"", "  spaces kept  ", nullptr},
        {"password =", "", nullptr},
        {"password = \"\"", "", nullptr},
        {"password = \"never closed", "", "quelmudp.ini line 2: password: the quote is never closed"},
        {longestLine.c_str(), longest.c_str(), nullptr},
        {tooLongLine.c_str(), "", "quelmudp.ini line 2: the password is longer than 127 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Settings settings = Parse(std::string("[network]\n") + c.line + "\n");
        EXPECT_EQ(std::string(settings.password), c.password);
        EXPECT_EQ(Messages(settings), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
    EXPECT_EQ(Parse("[search]\npassword = x\n").password[0], 0) << "only under [network]";
}

TEST_F(SettingsTest, AFileOfJunkGivesALimitedNumberOfMessages) {
    std::string junk;
    // Every one of the 1000 lines is a problem of its own, far more than there is room for.
    for (int i = 0; i < 1000; ++i) junk += "\x01\x02\n";
    Settings settings = Parse(junk);
    ASSERT_EQ(settings.messageCount, kMaxSettingsMessages);
    // The last place goes to this closing line, so at most kMaxSettingsMessages - 1 problems are
    // told one by one.
    EXPECT_EQ(std::string(settings.messages[kMaxSettingsMessages - 1]), "quelmudp.ini: more problems, not shown");
}

TEST_F(SettingsTest, AMissingFileIsSilenceALongOneIsReadToItsLimitAndAnUnreadableOneSaysWhy) {
    Settings settings{};
    EXPECT_EQ(ReadSettingsFile(&settings), 0) << "no file";
    EXPECT_EQ(settings.messageCount, 0) << "a missing file is silence";

    WriteFile(kSettingsFileName, "[search]\nhosts = a\n");
    EXPECT_EQ(ReadSettingsFile(&settings), 1);
    EXPECT_EQ(Hosts(settings), std::vector<std::string>{"a"});

    std::string big = "[search]\nhosts = a\n";
    big += std::string(kSettingsFileMost, '\n');
    big += "hosts = b\n";
    WriteFile(kSettingsFileName, big);
    EXPECT_EQ(ReadSettingsFile(&settings), 1);
    EXPECT_EQ(Hosts(settings), std::vector<std::string>{"a"}) << "what lies past the limit is not read";
    EXPECT_EQ(Messages(settings),
              std::vector<std::string>{"quelmudp.ini: longer than 65536 bytes; the rest is not read"});

    // The cap cutting a line: its first part is no line of the file.
    std::string cut = "[search]\n";
    cut += std::string(kSettingsFileMost - cut.size() - std::strlen("hosts = 10.0.0.1"), '\n');
    cut += "hosts = 10.0.0.12\n";
    WriteFile(kSettingsFileName, cut);
    EXPECT_EQ(ReadSettingsFile(&settings), 1);
    EXPECT_EQ(Hosts(settings), std::vector<std::string>{}) << "10.0.0.12 is not read as 10.0.0.1";
    EXPECT_EQ(Messages(settings),
              std::vector<std::string>{"quelmudp.ini: longer than 65536 bytes; the rest is not read"});

    // The same in UTF-16, where a line end is two bytes and the cut is counted in bytes read.
    std::u16string cut16 = u"[search]\n";
    cut16 += std::u16string((kSettingsFileMost - 2) / 2 - cut16.size() - std::strlen("hosts = 10.0.0.1"), u'\n');
    cut16 += u"hosts = 10.0.0.12\n";
    WriteFile(kSettingsFileName, Utf16(cut16, false));
    EXPECT_EQ(ReadSettingsFile(&settings), 1);
    EXPECT_EQ(Hosts(settings), std::vector<std::string>{}) << "10.0.0.12 is not read as 10.0.0.1";
    EXPECT_EQ(Messages(settings),
              std::vector<std::string>{"quelmudp.ini: longer than 65536 bytes; the rest is not read"});

    std::remove(kSettingsFileName);
    ASSERT_EQ(mkdir(kSettingsFileName, 0755), 0);
    EXPECT_EQ(ReadSettingsFile(&settings), 0);
    EXPECT_EQ(Messages(settings), std::vector<std::string>{"quelmudp.ini: cannot be read: Is a directory"});
}
