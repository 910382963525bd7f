// tools/json_line.h: quelmctl's --json output: one JSON object a line, built in a fixed buffer.
#pragma once

#include <cstddef>

struct JsonLine {
    char text[4096];
    std::size_t used;
    int needComma;
};

// Starts an object, with "command" first when `command` is not null.
void JsonStart(JsonLine *line, const char *command);
void JsonText(JsonLine *line, const char *key, const char *value);
void JsonNumber(JsonLine *line, const char *key, long long value);
void JsonRate(JsonLine *line, const char *key, double value);   // one decimal
void JsonBool(JsonLine *line, const char *key, int value);
// For arrays and nested objects: a key, then JsonOpen, values or fields, JsonClose.
void JsonKey(JsonLine *line, const char *key);
void JsonOpen(JsonLine *line, char bracket);
void JsonClose(JsonLine *line, char bracket);
void JsonValueText(JsonLine *line, const char *value);
void JsonValueNumber(JsonLine *line, long long value);
void JsonValueRate(JsonLine *line, double value);   // one decimal
void JsonValueBool(JsonLine *line, int value);
// Closes the object and prints it as one line on standard output, flushed.
void JsonPrint(JsonLine *line);
