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

// A row's field in `settings`, to be written.
static char *Field(Settings *settings, std::size_t where) { return reinterpret_cast<char *>(settings) + where; }

static void TakeHosts(const SettingInfo &setting, Span value, int line, Settings *settings) {
    int &count = *reinterpret_cast<int *>(Field(settings, setting.countWhere));
    SearchHost *hosts = reinterpret_cast<SearchHost *>(Field(settings, setting.where));
    count = 0;
    const char *end = value.start + value.length;
    for (const char *p = value.start; p < end;) {
        const char *comma = p;
        while (comma < end && *comma != ',') ++comma;
        Span entry = Trim({p, static_cast<int>(comma - p)});
        p = comma + 1;
        if (entry.length == 0) continue;
        if (count == setting.most) {
            Say(settings, "%s line %d: more than %d hosts; \"%.*s\" and those after it are left out", kSettingsFileName,
                line, setting.most, Quoted(entry), entry.start);
            return;
        }
        SearchHost &host = hosts[count];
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
        // No host answers at these: the first would search this host's own addresses, the
        // second every network at once, which the search's broadcast already does.
        if (looksLikeAddress && (host.address == 0 || host.address == 0xFFFFFFFFu)) {
            Say(settings, "%s line %d: \"%.*s\" is not the address of a host", kSettingsFileName, line,
                Quoted(entry), entry.start);
            continue;
        }
        ++count;
    }
}

static void TakeText(const SettingInfo &setting, Span value, int line, Settings *settings) {
    if (value.length > setting.most) {
        Say(settings, "%s line %d: %s is longer than %d characters", kSettingsFileName, line, setting.what,
            setting.most);
        return;
    }
    char *text = Field(settings, setting.where);
    std::memcpy(text, value.start, static_cast<std::size_t>(value.length));
    text[value.length] = 0;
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
static void TakeSwitch(const SettingInfo &setting, Span value, int line, Settings *settings) {
    int &on = *reinterpret_cast<int *>(Field(settings, setting.where));
    for (const char *yes : {"yes", "true", "on", "1"})
        if (IsAnyCase(value, yes)) {
            on = 1;
            return;
        }
    for (const char *no : {"no", "false", "off", "0"})
        if (IsAnyCase(value, no)) {
            on = 0;
            return;
        }
    Say(settings, "%s line %d: %s takes yes or no, not \"%.*s\"", kSettingsFileName, line, setting.key,
        Quoted(value), value.start);
}

// The section the lines are in: a section's name as the table spells it, or one of these two.
static const char kNoSection[] = "";
static const char kUnknownSection[] = "?";  // its keys are skipped: its header was already said

static const char *SectionNamed(Span name) {
    for (const SettingInfo &setting : kSettingsTable)
        if (Is(name, setting.section)) return setting.section;
    return kUnknownSection;
}

static const SettingInfo *SettingNamed(const char *section, Span key) {
    for (const SettingInfo &setting : kSettingsTable)
        if (std::strcmp(setting.section, section) == 0 && Is(key, setting.key)) return &setting;
    return nullptr;
}

// A comment runs from a ';' or '#' that begins the line or follows a space to the line's end.
static Span WithoutComment(Span span) {
    for (int i = 0; i < span.length; ++i) {
        char c = span.start[i];
        if ((c == ';' || c == '#') && (i == 0 || IsSpace(span.start[i - 1]))) return Trim({span.start, i});
    }
    return span;
}

static void ParseLine(Span text, int line, const char **section, Settings *settings) {
    if (!IsText(text)) {
        Say(settings, "%s line %d: not text, skipped", kSettingsFileName, line);
        return;
    }
    Span content = WithoutComment(Trim(text));
    if (content.length == 0) return;
    if (content.start[0] == '[') {
        if (content.start[content.length - 1] != ']') {
            Say(settings, "%s line %d: a section's name ends with ']'", kSettingsFileName, line);
            *section = kUnknownSection;
            return;
        }
        Span name = Trim({content.start + 1, content.length - 2});
        *section = SectionNamed(name);
        if (*section == kUnknownSection)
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
    if (*section == kUnknownSection) return;
    const SettingInfo *setting = SettingNamed(*section, key);
    if (*section == kNoSection) {
        Say(settings, "%s line %d: \"%.*s\" is in no section", kSettingsFileName, line, Quoted(key), key.start);
    } else if (!setting) {
        Say(settings, "%s line %d: unknown key \"%.*s\"", kSettingsFileName, line, Quoted(key), key.start);
    } else if (setting->kind == SETTING_HOSTS) {
        TakeHosts(*setting, value, line, settings);
    } else if (setting->kind == SETTING_TEXT) {
        TakeText(*setting, value, line, settings);
    } else {
        TakeSwitch(*setting, value, line, settings);
    }
}

void ParseSettings(const char *text, int length, Settings *settings) {
    const char *section = kNoSection;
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
    if (more) {
        Say(settings, "%s: longer than %d bytes; the rest is not read", kSettingsFileName, kSettingsFileMost);
        // The line the cap cuts through is part of the rest: read half, "10.0.0.12" would be
        // taken as 10.0.0.1.
        while (length > 0 && FileText[length - 1] != '\n' && FileText[length - 1] != '\r') --length;
    }
    ParseSettings(FileText, length, settings);
    return 1;
}
