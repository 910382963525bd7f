// tests/fuzz/fuzz_settings.cpp: any bytes as the contents of quelmudp.ini, through the parser
// the bridge and quelmctl share.
//
// Input: the file's bytes, as they are. Checked after each parse: every count within its array,
// every text zero-terminated inside its field, every message one line that names the file, each
// search host an address that parses back to itself or a host name; the same bytes parse to the
// same settings, and so do they with every line end ("\r\n", "\r") written as "\n". A file that
// begins with UTF-16's byte-order mark means what its text written as UTF-8 means.
#include <cstring>
#include <vector>

#include "settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
// A field's text ends inside the field and holds no control character, so it stays one line.
bool IsOneLine(const char *text, std::size_t size) {
    const void *end = std::memchr(text, 0, size);
    if (!end) return false;
    for (const char *p = text; p != end; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 && *p != '\t') return false;
    return true;
}

bool IsHostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

void CheckSettings(const Settings &settings) {
    FUZZ_CHECK(settings.found == 0);
    FUZZ_CHECK(settings.messageCount >= 0 && settings.messageCount <= kMaxSettingsMessages);
    for (int i = 0; i < settings.messageCount; ++i) {
        FUZZ_CHECK(IsOneLine(settings.messages[i], kSettingsMessageSize));
        FUZZ_CHECK(std::strncmp(settings.messages[i], kSettingsFileName, std::strlen(kSettingsFileName)) == 0);
    }
    FUZZ_CHECK(settings.searchHostCount >= 0 && settings.searchHostCount <= kMaxSearchHosts);
    for (int i = 0; i < settings.searchHostCount; ++i) {
        const SearchHost &host = settings.searchHosts[i];
        FUZZ_CHECK(IsOneLine(host.name, sizeof host.name));
        FUZZ_CHECK(host.name[0] != 0);
        std::uint32_t address = 0;
        if (ParseDottedAddress(host.name, &address)) {
            FUZZ_CHECK(host.address == address);
        } else {
            FUZZ_CHECK(host.address == 0);
            for (const char *p = host.name; *p; ++p) FUZZ_CHECK(IsHostNameCharacter(*p));
        }
    }
    FUZZ_CHECK(IsOneLine(settings.logFile, sizeof settings.logFile));
    FUZZ_CHECK(IsOneLine(settings.password, sizeof settings.password));
    FUZZ_CHECK(settings.sendFromGamePort == 0 || settings.sendFromGamePort == 1);
}

// Compared field by field: the bytes between fields are nobody's.
bool SameSettings(const Settings &a, const Settings &b) {
    if (a.searchHostCount != b.searchHostCount || a.sendFromGamePort != b.sendFromGamePort ||
        a.messageCount != b.messageCount || std::strcmp(a.logFile, b.logFile) != 0 ||
        std::strcmp(a.password, b.password) != 0)
        return false;
    for (int i = 0; i < a.searchHostCount; ++i)
        if (a.searchHosts[i].address != b.searchHosts[i].address ||
            std::strcmp(a.searchHosts[i].name, b.searchHosts[i].name) != 0)
            return false;
    for (int i = 0; i < a.messageCount; ++i)
        if (std::strcmp(a.messages[i], b.messages[i]) != 0) return false;
    return true;
}

// Static: a Settings is some 17 KB, and the parser's callers keep theirs in static storage too.
Settings First;
Settings Again;
Settings Unix;
Settings AsUtf8;

void PutUtf8(std::uint32_t code, std::vector<char> *out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | code >> 6));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | code >> 12));
        out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | code >> 18));
        out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// UTF-16 text (its byte-order mark first) as UTF-8 with UTF-8's mark: a pair of surrogates is
// one character, a lone one U+FFFD, and a half unit at the end is no character.
std::vector<char> AsUtf8Text(const std::vector<char> &text) {
    bool bigEndian = static_cast<unsigned char>(text[0]) == 0xFE;
    std::vector<std::uint32_t> units;
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
        std::uint32_t first = static_cast<unsigned char>(text[i]);
        std::uint32_t second = static_cast<unsigned char>(text[i + 1]);
        units.push_back(bigEndian ? first << 8 | second : second << 8 | first);
    }
    std::vector<char> utf8 = {'\xEF', '\xBB', '\xBF'};
    for (std::size_t i = 0; i < units.size(); ++i) {
        bool high = units[i] >= 0xD800 && units[i] < 0xDC00;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            PutUtf8(0x10000 + ((units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00), &utf8);
            ++i;
        } else {
            PutUtf8(units[i] >= 0xD800 && units[i] < 0xE000 ? 0xFFFD : units[i], &utf8);
        }
    }
    return utf8;
}

bool IsUtf16(const std::vector<char> &text) {
    if (text.size() < 2) return false;
    unsigned char first = static_cast<unsigned char>(text[0]);
    unsigned char second = static_cast<unsigned char>(text[1]);
    return (first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF);
}

void Parse(const std::vector<char> &text, Settings *settings) {
    std::memset(settings, 0, sizeof *settings);
    ParseSettings(text.data(), static_cast<int>(text.size()), settings);
}
}  // namespace

extern "C" int QUELM_FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    // The file is read whole up to its cap; the parser never sees more.
    if (size > static_cast<std::size_t>(kSettingsFileMost)) size = kSettingsFileMost;
    std::vector<char> text(data, data + size);
    Parse(text, &First);
    CheckSettings(First);
    Parse(text, &Again);
    FUZZ_CHECK(SameSettings(First, Again));
    // UTF-16's line ends are two bytes: its lines are compared as UTF-8 text.
    if (IsUtf16(text)) {
        text = AsUtf8Text(text);
        Parse(text, &AsUtf8);
        FUZZ_CHECK(SameSettings(First, AsUtf8));
    }

    std::vector<char> unixText;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            unixText.push_back(text[i]);
            continue;
        }
        unixText.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    Parse(unixText, &Unix);
    FUZZ_CHECK(SameSettings(First, Unix));
    return 0;
}
