// tools/json_line.cpp: one JSON object a line.
#include "tools/json_line.h"

#include <cstdarg>
#include <cstdio>

// Builds one JSON object as text in a fixed buffer and prints it as one line. Formatted writing
// goes through JsonAppend at the end of the text, while needComma tells the next key or value
// whether something stands before it. JsonStart has to come first and JsonPrint last, with a
// JsonClose for each JsonOpen in between.
constexpr std::size_t kMostTextValue = 512;   // a longer string is cut: the line stays whole JSON

[[gnu::format(printf, 2, 3)]] static void JsonAppend(JsonLine *line, const char *format, ...) {
    if (line->used >= sizeof line->text) return;
    std::va_list arguments;
    va_start(arguments, format);
    int n = std::vsnprintf(line->text + line->used, sizeof line->text - line->used, format, arguments);
    va_end(arguments);
    if (n < 0) return;
    line->used += static_cast<std::size_t>(n);
    // vsnprintf returns the length the whole text would have had, so after a cut the end is pulled
    // back to the terminator at 4095.
    if (line->used >= sizeof line->text) line->used = sizeof line->text - 1;
}

static void JsonSeparate(JsonLine *line) {
    if (line->needComma) JsonAppend(line, ",");
    line->needComma = 1;
}

void JsonKey(JsonLine *line, const char *key) {
    JsonSeparate(line);
    JsonAppend(line, "\"%s\":", key);
    // The value that follows a key takes no comma of its own.
    line->needComma = 0;
}

void JsonValueText(JsonLine *line, const char *value) {
    JsonSeparate(line);
    JsonAppend(line, "\"");
    std::size_t start = line->used;
    // The limit counts bytes written, escapes included, and is tested before each character, so no
    // escape is split.
    for (const char *c = value; *c && line->used - start < kMostTextValue; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') JsonAppend(line, "\\%c", u);
        else if (u < 0x20) JsonAppend(line, "\\u%04x", u);
        else JsonAppend(line, "%c", u);
    }
    JsonAppend(line, "\"");
}

void JsonOpen(JsonLine *line, char bracket) {
    JsonSeparate(line);
    JsonAppend(line, "%c", bracket);
    line->needComma = 0;
}

void JsonClose(JsonLine *line, char bracket) {
    JsonAppend(line, "%c", bracket);
    line->needComma = 1;
}

void JsonValueNumber(JsonLine *line, long long value) {
    JsonSeparate(line);
    JsonAppend(line, "%lld", value);
}

void JsonValueRate(JsonLine *line, double value) {
    JsonSeparate(line);
    JsonAppend(line, "%.1f", value);
}

void JsonValueBool(JsonLine *line, int value) {
    JsonSeparate(line);
    JsonAppend(line, "%s", value ? "true" : "false");
}

void JsonStart(JsonLine *line) {
    line->used = 0;
    line->text[0] = 0;
    line->needComma = 0;
    JsonOpen(line, '{');
}

void JsonPrint(JsonLine *line) {
    JsonClose(line, '}');
    std::printf("%s\n", line->text);
    std::fflush(stdout);
}
