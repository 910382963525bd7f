// tests/settings_test.cpp: what the bridge makes of quelmudp.ini: the keys it knows, and one
// message for each problem with the rest of the file still counting.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "settings/settings.h"
#include "tests/bridge_fixture.h"

using SettingsTest = BridgeTest;

namespace {
Settings Parse(const std::string &text) {
    static Settings settings;
    settings = Settings{};
    ParseSettings(text.data(), static_cast<int>(text.size()), &settings);
    return settings;
}

std::vector<std::string> Hosts(const Settings &settings) {
    std::vector<std::string> hosts;
    for (int i = 0; i < settings.searchHostCount; ++i) hosts.push_back(settings.searchHosts[i].name);
    return hosts;
}

std::vector<std::string> Messages(const Settings &settings) {
    return std::vector<std::string>(settings.messages, settings.messages + settings.messageCount);
}

void WriteFile(const std::string &name, const std::string &text) {
    std::ofstream file(name, std::ios::binary);
    file << text;
}
}  // namespace

TEST_F(SettingsTest, FilesAndWhatTheyMean) {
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

// Each row of the table, given a value, sets its own field and no other's: a row that points
// at another field, or a kind that takes its value wrongly, shows here.
TEST_F(SettingsTest, EachKeyOfTheTableSetsItsOwnField) {
    for (const SettingInfo &setting : kSettingsTable) {
        SCOPED_TRACE(setting.key);
        const char *value = setting.kind == SETTING_SWITCH ? "yes" : "a.example";
        Settings settings =
            Parse(std::string("[") + setting.section + "]\n" + setting.key + " = " + value + "\n");
        EXPECT_EQ(Messages(settings), std::vector<std::string>{});
        for (const SettingInfo &other : kSettingsTable)
            EXPECT_EQ(SettingIsSet(&settings, other), &other == &setting) << other.key;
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
    EXPECT_EQ(settings.searchHosts[2].address, Ip(10, 0, 0, 255));
}

TEST_F(SettingsTest, SendingFromTheGamePortIsSwitchedByAYesOrANo) {
    struct Case {
        const char *value;
        int on;
    };
    for (Case c : {Case{"yes", 1}, Case{"Yes", 1}, Case{"true", 1}, Case{"on", 1}, Case{"1", 1}, Case{"no", 0},
                   Case{"off", 0}, Case{"0", 0}}) {
        SCOPED_TRACE(c.value);
        Settings settings = Parse(std::string("[network]\nsend_from_game_port = ") + c.value + "\n");
        EXPECT_EQ(settings.sendFromGamePort, c.on);
    }
    EXPECT_EQ(Parse("").sendFromGamePort, 0) << "off without the line";
}

TEST_F(SettingsTest, AFileOfJunkGivesALimitedNumberOfMessages) {
    std::string junk;
    for (int i = 0; i < 1000; ++i) junk += "\x01\x02\n";
    Settings settings = Parse(junk);
    ASSERT_EQ(settings.messageCount, kMaxSettingsMessages);
    EXPECT_EQ(std::string(settings.messages[kMaxSettingsMessages - 1]), "quelmudp.ini: more problems, not shown");
}

TEST_F(SettingsTest, ReadingTheFile) {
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

    std::remove(kSettingsFileName);
    ASSERT_EQ(mkdir(kSettingsFileName, 0755), 0);
    EXPECT_EQ(ReadSettingsFile(&settings), 0);
    EXPECT_EQ(Messages(settings), std::vector<std::string>{"quelmudp.ini: cannot be read: Is a directory"});
}
