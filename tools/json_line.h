// tools/json_line.h: quelmctl's --json output: one JSON object a line, built in a fixed buffer.
#pragma once

#include <cstddef>

struct JsonLine {
    char text[4096];
    std::size_t used;
    int needComma;
};

void JsonStart(JsonLine *line);
// A member is a key, then one value; an array's items are values without keys. An array or a
// nested object is JsonOpen, its members or items, JsonClose.
void JsonKey(JsonLine *line, const char *key);
void JsonValueText(JsonLine *line, const char *value);
void JsonValueNumber(JsonLine *line, long long value);
void JsonValueRate(JsonLine *line, double value);   // one decimal
void JsonValueBool(JsonLine *line, int value);
void JsonOpen(JsonLine *line, char bracket);
void JsonClose(JsonLine *line, char bracket);
// Closes the object and prints it as one line on standard output, flushed.
void JsonPrint(JsonLine *line);
