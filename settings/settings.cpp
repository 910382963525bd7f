// settings/settings.cpp: reading and parsing quelmudp.ini.
#include "settings/settings.h"

#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

static char FileText[kSettingsFileMost];

[[gnu::format(printf, 2, 3)]] static void Say(Settings *settings, const char *format, ...) {
    if (settings->messageCount >= kMaxSettingsMessages) return;
    char *message = settings->messages[settings->messageCount++];
    if (settings->messageCount == kMaxSettingsMessages) {
        std::snprintf(message, kSettingsMessageSize, "%s: more problems, not shown", kSettingsFileName);
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, kSettingsMessageSize, format, arguments);
    va_end(arguments);
}

static bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// A piece of the file: not zero-terminated, and never copied until it is taken as a value.
struct Span {
    const char *start;
    int length;
};

static Span Trim(Span span) {
    while (span.length > 0 && IsSpace(span.start[0])) ++span.start, --span.length;
    while (span.length > 0 && IsSpace(span.start[span.length - 1])) --span.length;
    return span;
}

static bool Is(Span span, const char *word) {
    return static_cast<int>(std::strlen(word)) == span.length && std::memcmp(span.start, word, span.length) == 0;
}

// A message quotes at most this much of what the file says, so that the message stays one line.
constexpr int kQuotedMost = 40;

static int Quoted(Span span) { return span.length < kQuotedMost ? span.length : kQuotedMost; }

// Text a person wrote: printable ASCII, or the bytes of UTF-8, and tabs.
static bool IsText(Span span) {
    for (int i = 0; i < span.length; ++i) {
        unsigned char c = static_cast<unsigned char>(span.start[i]);
        if (c < 0x20 && c != '\t') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

int ParseDottedAddress(const char *text, std::uint32_t *address) {
    std::uint8_t bytes[4];
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return 0;
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return 0;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (*p != 0) return 0;
    std::memcpy(address, bytes, sizeof bytes);
    return 1;
}

// A host name as the DNS allows it: labels of letters, digits and hyphens, joined by dots.
static bool IsHostName(Span span) {
    if (span.length == 0 || span.length >= kSearchHostNameSize) return false;
    int label = 0;
    for (int i = 0; i < span.length; ++i) {
        char c = span.start[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    return true;
}

static void TakeSearchHosts(Span value, int line, Settings *settings) {
    settings->searchHostCount = 0;
    const char *end = value.start + value.length;
    for (const char *p = value.start; p < end;) {
        const char *comma = p;
        while (comma < end && *comma != ',') ++comma;
        Span entry = Trim({p, static_cast<int>(comma - p)});
        p = comma + 1;
        if (entry.length == 0) continue;
        if (settings->searchHostCount == kMaxSearchHosts) {
            Say(settings, "%s line %d: more than %d hosts; \"%.*s\" and those after it are left out", kSettingsFileName,
                line, kMaxSearchHosts, Quoted(entry), entry.start);
            return;
        }
        SearchHost &host = settings->searchHosts[settings->searchHostCount];
        if (entry.length < kSearchHostNameSize) {
            std::memcpy(host.name, entry.start, static_cast<std::size_t>(entry.length));
            host.name[entry.length] = 0;
        }
        host.address = 0;
        bool looksLikeAddress = entry.length < kSearchHostNameSize && entry.start[0] >= '0' && entry.start[0] <= '9' &&
                                entry.start[entry.length - 1] >= '0' && entry.start[entry.length - 1] <= '9';
        if (looksLikeAddress ? !ParseDottedAddress(host.name, &host.address) : !IsHostName(entry)) {
            Say(settings, "%s line %d: \"%.*s\" is not an address or a host name", kSettingsFileName, line,
                Quoted(entry), entry.start);
            continue;
        }
        ++settings->searchHostCount;
    }
}

static void TakeLogFile(Span value, int line, Settings *settings) {
    if (value.length == 0) {
        settings->logFile[0] = 0;
        return;
    }
    if (value.length >= kLogFileNameSize) {
        Say(settings, "%s line %d: the log's file name is longer than %d characters", kSettingsFileName, line,
            kLogFileNameSize - 1);
        return;
    }
    std::memcpy(settings->logFile, value.start, static_cast<std::size_t>(value.length));
    settings->logFile[value.length] = 0;
}

static bool IsAnyCase(Span span, const char *word) {
    if (static_cast<int>(std::strlen(word)) != span.length) return false;
    for (int i = 0; i < span.length; ++i) {
        char c = span.start[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// A yes or a no, in the words people write for them, in any case.
static void TakeSwitch(Span key, Span value, int line, int *setting, Settings *settings) {
    for (const char *yes : {"yes", "true", "on", "1"})
        if (IsAnyCase(value, yes)) {
            *setting = 1;
            return;
        }
    for (const char *no : {"no", "false", "off", "0"})
        if (IsAnyCase(value, no)) {
            *setting = 0;
            return;
        }
    Say(settings, "%s line %d: %.*s takes yes or no, not \"%.*s\"", kSettingsFileName, line, Quoted(key), key.start,
        Quoted(value), value.start);
}

constexpr int SECTION_NONE = 0;
constexpr int SECTION_SEARCH = 1;
constexpr int SECTION_LOG = 2;
constexpr int SECTION_NETWORK = 3;
constexpr int SECTION_UNKNOWN = 4;  // its keys are skipped: its header was already said

static int SectionNamed(Span name) {
    if (Is(name, "search")) return SECTION_SEARCH;
    if (Is(name, "log")) return SECTION_LOG;
    if (Is(name, "network")) return SECTION_NETWORK;
    return SECTION_UNKNOWN;
}

// A comment runs from a ';' or '#' that begins the line or follows a space to the line's end.
static Span WithoutComment(Span span) {
    for (int i = 0; i < span.length; ++i) {
        char c = span.start[i];
        if ((c == ';' || c == '#') && (i == 0 || IsSpace(span.start[i - 1]))) return Trim({span.start, i});
    }
    return span;
}

static void ParseLine(Span text, int line, int *section, Settings *settings) {
    if (!IsText(text)) {
        Say(settings, "%s line %d: not text, skipped", kSettingsFileName, line);
        return;
    }
    Span content = WithoutComment(Trim(text));
    if (content.length == 0) return;
    if (content.start[0] == '[') {
        if (content.start[content.length - 1] != ']') {
            Say(settings, "%s line %d: a section's name ends with ']'", kSettingsFileName, line);
            *section = SECTION_UNKNOWN;
            return;
        }
        Span name = Trim({content.start + 1, content.length - 2});
        *section = SectionNamed(name);
        if (*section == SECTION_UNKNOWN)
            Say(settings, "%s line %d: unknown section \"[%.*s]\"", kSettingsFileName, line, Quoted(name), name.start);
        return;
    }
    const char *equals = static_cast<const char *>(std::memchr(content.start, '=', content.length));
    if (!equals) {
        Say(settings, "%s line %d: not a key = value line", kSettingsFileName, line);
        return;
    }
    Span key = Trim({content.start, static_cast<int>(equals - content.start)});
    Span value = Trim({equals + 1, static_cast<int>(content.start + content.length - equals - 1)});
    if (*section == SECTION_UNKNOWN) return;
    if (*section == SECTION_SEARCH && Is(key, "hosts")) {
        TakeSearchHosts(value, line, settings);
    } else if (*section == SECTION_LOG && Is(key, "file")) {
        TakeLogFile(value, line, settings);
    } else if (*section == SECTION_NETWORK && Is(key, "send_from_game_port")) {
        TakeSwitch(key, value, line, &settings->sendFromGamePort, settings);
    } else if (*section == SECTION_NONE) {
        Say(settings, "%s line %d: \"%.*s\" is in no section", kSettingsFileName, line, Quoted(key), key.start);
    } else {
        Say(settings, "%s line %d: unknown key \"%.*s\"", kSettingsFileName, line, Quoted(key), key.start);
    }
}

void ParseSettings(const char *text, int length, Settings *settings) {
    int section = SECTION_NONE;
    int line = 1;
    const char *end = text + length;
    // A byte-order mark that an editor put at the start is no part of the first line.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
    for (const char *p = text; p < end; ++line) {
        const char *stop = p;
        while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
        Span lineText = {p, static_cast<int>(stop - p)};
        // "\r\n", "\n" and "\r" each end a line.
        p = stop;
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
        if (lineText.length > kSettingsLineMost) {
            Say(settings, "%s line %d: longer than %d characters, skipped", kSettingsFileName, line,
                kSettingsLineMost);
            continue;
        }
        ParseLine(lineText, line, &section, settings);
    }
}

int ReadSettingsFile(Settings *settings) {
    *settings = Settings{};
    int length = 0;
    int more = 0;
    const char *failureText = nullptr;
    if (!PlatformReadSmallFile(kSettingsFileName, FileText, kSettingsFileMost, &length, &more, &failureText)) {
        if (failureText) Say(settings, "%s: cannot be read: %s", kSettingsFileName, failureText);
        return 0;
    }
    settings->found = 1;
    if (more) Say(settings, "%s: longer than %d bytes; the rest is not read", kSettingsFileName, kSettingsFileMost);
    ParseSettings(FileText, length, settings);
    return 1;
}
