// settings/settings.cpp: reading and parsing quelmudp.ini.
#include "settings/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "log/outside_text.h"
#include "platform/platform.h"
#include "protocol/wire.h"

static char FileText[kSettingsFileMost];
// The file as UTF-8 when it was saved as UTF-16: each two-byte unit becomes at most three bytes.
static char DecodedText[kSettingsFileMost / 2 * 3];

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
    // A message quotes the file's own bytes: wherever it is shown, they are shown, never acted on.
    MakeOutsideTextSafe(message);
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

static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names and the words for yes and no are taken in any case, as Windows' own INI files are.
static bool IsAnyCase(Span span, const char *word) {
    if (static_cast<int>(std::strlen(word)) != span.length) return false;
    for (int i = 0; i < span.length; ++i)
        if (Lower(span.start[i]) != word[i]) return false;
    return true;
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

static bool IsQuote(char c) { return c == '"' || c == '\''; }

// A value in a matching pair of quotes is what lies between them; with `commentAfter`, a
// comment may follow the closing one. Returns the reason when the quotes do not pair, else null.
static const char *Unquote(Span *value, bool commentAfter) {
    if (value->length == 0) return nullptr;
    char first = value->start[0];
    if (!IsQuote(first)) {
        // No file or host name holds a '"' (Windows refuses it in a file name).
        if (value->start[value->length - 1] == '"') return "a closing quote with no opening one";
        return nullptr;
    }
    const char *close = static_cast<const char *>(std::memchr(value->start + 1, first, value->length - 1));
    if (!close) return "the quote is never closed";
    const char *end = value->start + value->length;
    Span rest = Trim({close + 1, static_cast<int>(end - close - 1)});
    if (rest.length > 0 && (!commentAfter || (rest.start[0] != ';' && rest.start[0] != '#')))
        return "more after the closing quote";
    *value = {value->start + 1, static_cast<int>(close - value->start - 1)};
    return nullptr;
}

// "C:\Games\x.log", "\\server\share\x.log", "logs\x.log": Windows' ways to write a path.
static bool IsWindowsPath(Span value) {
    bool driveLetter =
        value.length >= 2 &&
        ((value.start[0] >= 'a' && value.start[0] <= 'z') || (value.start[0] >= 'A' && value.start[0] <= 'Z')) &&
        value.start[1] == ':';
    return driveLetter || std::memchr(value.start, '\\', static_cast<std::size_t>(value.length)) != nullptr;
}

static bool IsDigits(Span span) {
    if (span.length == 0) return false;
    for (int i = 0; i < span.length; ++i)
        if (span.start[i] < '0' || span.start[i] > '9') return false;
    return true;
}

// An entry such as "a b" or "a;b": a list written with another separator than the comma.
static bool HasOtherSeparator(Span entry) {
    for (int i = 0; i < entry.length; ++i)
        if (IsSpace(entry.start[i]) || entry.start[i] == ';') return true;
    return false;
}

static void TakeHosts(const SettingInfo &setting, Span value, int line, Settings *settings) {
    int &count = *reinterpret_cast<int *>(Field(settings, setting.countWhere));
    SearchHost *hosts = reinterpret_cast<SearchHost *>(Field(settings, setting.where));
    count = 0;
    // The whole list in one pair of quotes ("a, b") is the list inside them.
    if (value.length >= 2 && IsQuote(value.start[0]) && value.start[value.length - 1] == value.start[0] &&
        !std::memchr(value.start + 1, value.start[0], static_cast<std::size_t>(value.length - 2)))
        value = {value.start + 1, value.length - 2};
    const char *end = value.start + value.length;
    for (const char *p = value.start; p < end;) {
        const char *comma = p;
        while (comma < end && *comma != ',') ++comma;
        Span entry = Trim({p, static_cast<int>(comma - p)});
        p = comma + 1;
        // In a list, what follows a closing quote with no space ("a";"b") is no comment.
        if (const char *problem = Unquote(&entry, false)) {
            Say(settings, "%s line %d: %s: %s", kSettingsFileName, line, setting.key, problem);
            continue;
        }
        entry = Trim(entry);
        if (entry.length == 0) continue;
        if (count == setting.most) {
            Say(settings, "%s line %d: more than %d hosts; \"%.*s\" and those after it are left out", kSettingsFileName,
                line, setting.most, Quoted(entry), entry.start);
            return;
        }
        // IPv6 is not taken; its bracket form ("[2001:db8::7]:28000") must stay free for it.
        const char *colon = static_cast<const char *>(std::memchr(entry.start, ':', entry.length));
        if (entry.start[0] == '[' ||
            (colon && std::memchr(colon + 1, ':', static_cast<std::size_t>(entry.start + entry.length - colon - 1)))) {
            Say(settings, "%s line %d: \"%.*s\" is IPv6; only IPv4 addresses are taken", kSettingsFileName, line,
                Quoted(entry), entry.start);
            continue;
        }
        // Every bridge listens on GAME_PORT, so "host:port" names the host and no other port.
        bool portLeftOff = false;
        if (colon && colon > entry.start &&
            IsDigits({colon + 1, static_cast<int>(entry.start + entry.length - colon - 1)})) {
            entry = Trim({entry.start, static_cast<int>(colon - entry.start)});
            portLeftOff = true;
            if (entry.length == 0) continue;
        }
        if (HasOtherSeparator(entry)) {
            Say(settings, "%s line %d: \"%.*s\": separate hosts with commas", kSettingsFileName, line, Quoted(entry),
                entry.start);
            continue;
        }
        SearchHost &host = hosts[count];
        if (entry.length > 0 && entry.length < kSearchHostNameSize) {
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
            Say(settings, "%s line %d: \"%.*s\" is not the address of a host", kSettingsFileName, line, Quoted(entry),
                entry.start);
            continue;
        }
        if (portLeftOff)
            Say(settings, "%s line %d: the port is always %u; \"%.*s\" taken without it", kSettingsFileName, line,
                GAME_PORT, Quoted(entry), entry.start);
        ++count;
    }
}

static void TakeText(const SettingInfo &setting, Span value, int line, Settings *settings) {
    if (const char *problem = Unquote(&value, true)) {
        Say(settings, "%s line %d: %s: %s", kSettingsFileName, line, setting.key, problem);
        return;
    }
    if (setting.isPath && !PlatformTakesWindowsPaths() && IsWindowsPath(value)) {
        Say(settings, "%s line %d: %s is a Windows path; on this system write it with / and no drive",
            kSettingsFileName, line, setting.what);
        return;
    }
    if (value.length > setting.most) {
        Say(settings, "%s line %d: %s is longer than %d characters", kSettingsFileName, line, setting.what,
            setting.most);
        return;
    }
    char *text = Field(settings, setting.where);
    std::memcpy(text, value.start, static_cast<std::size_t>(value.length));
    text[value.length] = 0;
}

// A yes or a no, in the words people write for them, in any case.
static void TakeSwitch(const SettingInfo &setting, Span value, int line, Settings *settings) {
    int &on = *reinterpret_cast<int *>(Field(settings, setting.where));
    // Neither word holds a ';' or a '#': one begins a comment even with no space before it.
    for (int i = 0; i < value.length; ++i)
        if (value.start[i] == ';' || value.start[i] == '#') {
            value = Trim({value.start, i});
            break;
        }
    if (const char *problem = Unquote(&value, true)) {
        Say(settings, "%s line %d: %s: %s", kSettingsFileName, line, setting.key, problem);
        return;
    }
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
    Say(settings, "%s line %d: %s takes yes or no, not \"%.*s\"", kSettingsFileName, line, setting.key, Quoted(value),
        value.start);
}

// The section the lines are in: a section's name as the table spells it, or one of these two.
static const char kNoSection[] = "";
static const char kUnknownSection[] = "?";  // its keys are skipped: its header was already said

static const char *SectionNamed(Span name) {
    for (const SettingInfo &setting : kSettingsTable)
        if (IsAnyCase(name, setting.section)) return setting.section;
    return kUnknownSection;
}

static const SettingInfo *SettingNamed(const char *section, Span key) {
    for (const SettingInfo &setting : kSettingsTable)
        if ((section == nullptr || std::strcmp(setting.section, section) == 0) && IsAnyCase(key, setting.key))
            return &setting;
    return nullptr;
}

// Longer names are no misspelling of a known one, and are not compared.
constexpr int kMisspeltMost = 40;

// The edits (a letter added, dropped, changed, or two swapped) that turn `written` into `known`,
// in any case.
static int Edits(Span written, const char *known) {
    int knownLength = static_cast<int>(std::strlen(known));
    int before[kMisspeltMost + 1] = {};
    int last[kMisspeltMost + 1];
    int row[kMisspeltMost + 1];
    for (int j = 0; j <= knownLength; ++j) last[j] = j;
    for (int i = 1; i <= written.length; ++i) {
        row[0] = i;
        for (int j = 1; j <= knownLength; ++j) {
            char a = Lower(written.start[i - 1]);
            char b = known[j - 1];
            int best = last[j - 1] + (a == b ? 0 : 1);
            if (last[j] + 1 < best) best = last[j] + 1;
            if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
            if (i > 1 && j > 1 && a == known[j - 2] && Lower(written.start[i - 2]) == b && before[j - 2] + 1 < best)
                best = before[j - 2] + 1;
            row[j] = best;
        }
        std::memcpy(before, last, sizeof last);
        std::memcpy(last, row, sizeof row);
    }
    return last[knownLength];
}

// How many edits still make a misspelling of `known` rather than another word: one for a short
// name, a quarter of the letters for a long one.
static bool IsNear(Span written, const char *known) {
    if (written.length > kMisspeltMost || std::strlen(known) > static_cast<std::size_t>(kMisspeltMost)) return false;
    int most = static_cast<int>(std::strlen(known)) / 4;
    return Edits(written, known) <= (most < 1 ? 1 : most);
}

static const char *NearestSection(Span name) {
    for (const SettingInfo &setting : kSettingsTable)
        if (IsNear(name, setting.section)) return setting.section;
    return nullptr;
}

// The known key nearest to `key`: first in `section`, then in any other.
static const SettingInfo *NearestKey(const char *section, Span key) {
    for (const SettingInfo &setting : kSettingsTable)
        if (std::strcmp(setting.section, section) == 0 && IsNear(key, setting.key)) return &setting;
    for (const SettingInfo &setting : kSettingsTable)
        if (IsNear(key, setting.key)) return &setting;
    return nullptr;
}

// A comment runs from a ';' or '#' that begins the line or follows a space to the line's end,
// except inside a value that begins with a quote ("game ; 1.log"), up to its closing quote.
static Span WithoutComment(Span span) {
    if (span.length <= 0) return span;
    int quoteStart = span.length;
    int quoteEnd = span.length;
    if (const char *equals = static_cast<const char *>(std::memchr(span.start, '=', span.length))) {
        int i = static_cast<int>(equals - span.start) + 1;
        while (i < span.length && IsSpace(span.start[i])) ++i;
        if (i < span.length && IsQuote(span.start[i])) {
            quoteStart = i;
            const void *close = std::memchr(span.start + i + 1, span.start[i], span.length - i - 1);
            if (close) quoteEnd = static_cast<int>(static_cast<const char *>(close) - span.start);
        }
    }
    for (int i = 0; i < span.length; ++i) {
        if (i > quoteStart && i <= quoteEnd) continue;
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
        // "[network];comment": after the ']' a comment needs no space before it.
        const char *close = static_cast<const char *>(std::memchr(content.start, ']', content.length));
        Span after = close ? Trim({close + 1, static_cast<int>(content.start + content.length - close - 1)}) : Span{};
        if (!close || (after.length > 0 && after.start[0] != ';' && after.start[0] != '#')) {
            Say(settings, "%s line %d: a section's name ends with ']'", kSettingsFileName, line);
            *section = kUnknownSection;
            return;
        }
        Span name = Trim({content.start + 1, static_cast<int>(close - content.start - 1)});
        *section = SectionNamed(name);
        if (*section != kUnknownSection) return;
        if (const char *nearest = NearestSection(name))
            Say(settings, "%s line %d: unknown section \"[%.*s]\"; did you mean [%s]?", kSettingsFileName, line,
                Quoted(name), name.start, nearest);
        else Say(settings, "%s line %d: unknown section \"[%.*s]\"", kSettingsFileName, line, Quoted(name), name.start);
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
    const SettingInfo *setting = *section == kNoSection ? nullptr : SettingNamed(*section, key);
    const SettingInfo *elsewhere = setting ? nullptr : SettingNamed(nullptr, key);
    const SettingInfo *nearest = setting || elsewhere ? nullptr : NearestKey(*section, key);
    if (*section == kNoSection && elsewhere) {
        Say(settings, "%s line %d: \"%.*s\" is in no section; it goes under [%s]", kSettingsFileName, line, Quoted(key),
            key.start, elsewhere->section);
    } else if (*section == kNoSection) {
        Say(settings, "%s line %d: \"%.*s\" is in no section", kSettingsFileName, line, Quoted(key), key.start);
    } else if (elsewhere) {
        Say(settings, "%s line %d: \"%.*s\" goes under [%s], not [%s]", kSettingsFileName, line, Quoted(key), key.start,
            elsewhere->section, *section);
    } else if (nearest && std::strcmp(nearest->section, *section) == 0) {
        Say(settings, "%s line %d: unknown key \"%.*s\"; did you mean %s?", kSettingsFileName, line, Quoted(key),
            key.start, nearest->key);
    } else if (nearest) {
        Say(settings, "%s line %d: unknown key \"%.*s\"; did you mean [%s] %s?", kSettingsFileName, line, Quoted(key),
            key.start, nearest->section, nearest->key);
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

// Appends the UTF-8 of `code` to `out`, when it fits in `room` more bytes; returns its length.
static int PutUtf8(std::uint32_t code, char *out, int room) {
    int length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (length > room) return 0;
    if (length == 1) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (int i = length - 1; i > 0; --i, code >>= 6) out[i] = static_cast<char>(0x80 | (code & 0x3F));
    out[0] = static_cast<char>(kLead[length] | code);
    return length;
}

static std::uint32_t Utf16Unit(const unsigned char *bytes, bool bigEndian) {
    return bigEndian ? (bytes[0] << 8 | bytes[1]) : (bytes[1] << 8 | bytes[0]);
}

// The UTF-16 text after its byte-order mark as UTF-8 in DecodedText; a half unit at the end is
// dropped, an unpaired surrogate becomes U+FFFD. Returns the length, and `full` is set when
// DecodedText had no room for all of it.
static int DecodeUtf16(const unsigned char *bytes, int length, bool bigEndian, int *full) {
    int used = 0;
    *full = 0;
    for (int at = 0; at + 1 < length; at += 2) {
        std::uint32_t code = Utf16Unit(bytes + at, bigEndian);
        std::uint32_t next = at + 3 < length ? Utf16Unit(bytes + at + 2, bigEndian) : 0;
        if (code >= 0xD800 && code < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
            at += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        int put = PutUtf8(code, DecodedText + used, static_cast<int>(sizeof DecodedText) - used);
        if (put == 0) {
            *full = 1;
            break;
        }
        used += put;
    }
    return used;
}

// Parses the file's text; `cut`: it was cut at the size the file is read to, through a line.
static void ParseText(const char *text, int length, int cut, Settings *settings) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    // A byte-order mark that an editor put at the start is no part of the first line; UTF-16's
    // (Notepad's "Unicode") says the rest is two bytes a character.
    if (length >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        int full = 0;
        length = DecodeUtf16(bytes + 2, length - 2, bytes[0] == 0xFE, &full);
        text = DecodedText;
        if (full) {
            Say(settings, "%s: longer than %d bytes; the rest is not read", kSettingsFileName, kSettingsFileMost);
            cut = 1;
        }
    } else if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        length -= 3;
    }
    // The line the cap cuts through is part of the rest: read half, "10.0.0.12" would be taken
    // as 10.0.0.1.
    if (cut)
        while (length > 0 && text[length - 1] != '\n' && text[length - 1] != '\r') --length;
    const char *section = kNoSection;
    int line = 1;
    const char *end = text + length;
    for (const char *p = text; p < end; ++line) {
        const char *stop = p;
        while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
        Span lineText = {p, static_cast<int>(stop - p)};
        // "\r\n", "\n" and "\r" each end a line.
        p = stop;
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
        if (lineText.length > kSettingsLineMost) {
            Say(settings, "%s line %d: longer than %d characters, skipped", kSettingsFileName, line, kSettingsLineMost);
            continue;
        }
        ParseLine(lineText, line, &section, settings);
    }
}

void ParseSettings(const char *text, int length, Settings *settings) { ParseText(text, length, 0, settings); }

// What an editor may have named the file when the system hides the last extension: Notepad
// adds .txt, and a copy of another INI file keeps its own .ini.
static constexpr const char *kHiddenExtensions[] = {".txt", ".ini"};

int ReadSettingsFile(Settings *settings) {
    *settings = Settings{};
    int length = 0;
    int more = 0;
    const char *failureText = nullptr;
    if (!PlatformReadSmallFile(kSettingsFileName, FileText, kSettingsFileMost, &length, &more, &failureText)) {
        if (failureText) {
            Say(settings, "%s: cannot be read: %s", kSettingsFileName, failureText);
            return 0;
        }
        for (const char *extension : kHiddenExtensions) {
            char name[sizeof kSettingsFileName + 8];
            std::snprintf(name, sizeof name, "%s%s", kSettingsFileName, extension);
            const char *otherFailure = nullptr;
            if (!PlatformReadSmallFile(name, FileText, 1, &length, &more, &otherFailure)) continue;
            Say(settings, "%s: not there, but %s is: rename it to %s", kSettingsFileName, name, kSettingsFileName);
            break;
        }
        return 0;
    }
    settings->found = 1;
    if (more) Say(settings, "%s: longer than %d bytes; the rest is not read", kSettingsFileName, kSettingsFileMost);
    ParseText(FileText, length, more, settings);
    return 1;
}
