// tools/result.h: quelmctl's results, each built once and shown as a sentence or as JSON.
//
// A result is a list of named fields in the order its JSON object lists them, and a sentence
// made of pieces that name the fields they show. {name} shows a field; {name:seconds} and
// {name:clock} show milliseconds as seconds, the clock form right-aligned for the lines of long
// runs. An array shows each item through a piece of its own, in which {} is an item of a single
// value. Nothing here allocates: a result's fields and the texts it formats live in the result.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int FIELD_TEXT = 0;
constexpr int FIELD_NUMBER = 1;
constexpr int FIELD_RATE = 2;       // one decimal
constexpr int FIELD_BOOL = 3;
constexpr int FIELD_ADDRESS = 4;    // dotted in both forms
constexpr int FIELD_ARRAY = 5;      // holds the fields up to its FIELD_END
constexpr int FIELD_OBJECT = 6;     // an item of several fields, up to its FIELD_END
constexpr int FIELD_END = 7;

// The largest result, settings with sixteen hosts and twelve messages, takes 70 fields; serve's
// last line takes 55; watch's slot table 54.
constexpr int kMostFields = 80;
// A sentence's pieces: quelmctl settings takes the most, three and one for each setting.
constexpr int kMostPieces = 16;
constexpr std::size_t kResultTextSize = 1024;   // the texts a result formats for itself

struct Field {
    const char *key;          // null for an item of an array of single values
    int kind;
    int inJson;               // 0: only the sentence names it
    const char *text;         // FIELD_TEXT; FIELD_ARRAY: the piece each item shows as
    long long number;         // FIELD_NUMBER, FIELD_BOOL
    double rate;
    std::uint32_t address;    // FIELD_ADDRESS, as the wire holds it
    int end;                  // FIELD_ARRAY, FIELD_OBJECT: where their FIELD_END is, 0 while open;
                              // FIELD_END: what it closes
};

struct Result {
    Field fields[kMostFields];
    int count;
    const char *pieces[kMostPieces];
    int pieceCount;
    char texts[kResultTextSize];
    std::size_t textsUsed;
};

// Starts a result, with "command" first when `command` is not null.
void Begin(Result *result, const char *command);
// Each adds a field and returns it, so that a caller may take it out of the JSON. What does
// not fit is dropped, so that callers need not check.
Field *Text(Result *result, const char *key, const char *value);  // `value` must outlast the result
Field *Number(Result *result, const char *key, long long value);
Field *Rate(Result *result, const char *key, double value);
Field *Bool(Result *result, const char *key, int value);
Field *Address(Result *result, const char *key, const std::uint8_t *bytes);
// A text of at most `size` - 1 characters, cut as snprintf cuts, kept in the result.
[[gnu::format(printf, 4, 0)]] Field *FormatList(Result *result, const char *key, std::size_t size,
                                                const char *format, std::va_list arguments);
[[gnu::format(printf, 4, 5)]] Field *Format(Result *result, const char *key, std::size_t size, const char *format,
                                            ...);
// An array, or with a null key an object inside one; `piece` tells how an item of the array
// shows in the sentence.
void Open(Result *result, const char *key, const char *piece);
// Closes the array or object opened last.
void Close(Result *result);
// Adds a piece to the sentence; `piece` must outlast the result.
void Sentence(Result *result, const char *piece);
// Adds a piece written by `format`, kept in the result: a piece made for one field.
[[gnu::format(printf, 2, 3)]] void SentenceFormat(Result *result, const char *format, ...);
// Prints the result: with `json` as one JSON object on a line of standard output, else as its
// sentence and a line end on `out`.
void ShowResult(const Result &result, int json, std::FILE *out);
