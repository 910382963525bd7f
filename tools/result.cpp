// tools/result.cpp: quelmctl's results, shown as a sentence or as one line of JSON.
#include "tools/result.h"

#include <cstring>

#include "log/outside_text.h"
#include "protocol/wire.h"
#include "tools/json_line.h"

// Collects a command's results in one flat array of fields and shows them either as sentences
// filled from templates or as JSON. Begin comes first because it resets the counts; the adders
// then append fields in order, and Sentence and SentenceFormat queue templates that name those
// fields in braces. Nesting is kept by index: an opening field and its FIELD_END point at each
// other, so each Open needs its Close before ShowResult, whose readers jump by those indexes.
// Texts and templates are held as pointers, so what callers pass must live until the result is
// shown.
static int Opens(const Field &field) { return field.kind == FIELD_ARRAY || field.kind == FIELD_OBJECT; }

static Field *Add(Result *result, const char *key, int kind) {
    static Field spare;       // takes what does not fit, so that callers need not check
    // Once kMostFields are in use the count stays put and the shared spare is handed out, so such
    // a field is never shown and the next overflow overwrites it.
    Field *field = result->count < kMostFields ? &result->fields[result->count++] : &spare;
    *field = Field{};
    field->key = key;
    field->kind = kind;
    // Fields go into the JSON by default; clearing this through the returned pointer leaves a
    // field to the sentences alone.
    field->inJson = 1;
    return field;
}

void Begin(Result *result, const char *command) {
    result->count = 0;
    result->pieceCount = 0;
    result->textsUsed = 0;
    if (command) Add(result, "command", FIELD_TEXT)->text = command;
}

Field *Text(Result *result, const char *key, const char *value) {
    Field *field = Add(result, key, FIELD_TEXT);
    field->text = value;
    return field;
}

Field *Number(Result *result, const char *key, long long value) {
    Field *field = Add(result, key, FIELD_NUMBER);
    field->number = value;
    return field;
}

Field *Rate(Result *result, const char *key, double value) {
    Field *field = Add(result, key, FIELD_RATE);
    field->rate = value;
    return field;
}

Field *Bool(Result *result, const char *key, int value) {
    Field *field = Add(result, key, FIELD_BOOL);
    field->number = value != 0;
    return field;
}

Field *Address(Result *result, const char *key, const std::uint8_t *bytes) {
    Field *field = Add(result, key, FIELD_ADDRESS);
    field->address = LoadAddress(bytes);
    return field;
}

// Formats into the result's own texts, at most `size` - 1 characters; "" when they are full.
[[gnu::format(printf, 3, 0)]] static const char *Keep(Result *result, std::size_t size, const char *format,
                                                      std::va_list arguments) {
    char *text = result->texts + result->textsUsed;
    std::size_t room = sizeof result->texts - result->textsUsed;
    if (size > room) size = room;
    int n = size > 0 ? std::vsnprintf(text, size, format, arguments) : -1;
    if (n < 0) return "";
    // vsnprintf returns the full length even when it cuts the text. With size 10, "hello" uses 6
    // bytes with its terminator, while a 12-character text uses all 10 and keeps 9 characters.
    result->textsUsed += static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) + 1 : size;
    return text;
}

Field *FormatList(Result *result, const char *key, std::size_t size, const char *format, std::va_list arguments) {
    return Text(result, key, Keep(result, size, format, arguments));
}

Field *Format(Result *result, const char *key, std::size_t size, const char *format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    Field *field = FormatList(result, key, size, format, arguments);
    va_end(arguments);
    return field;
}

void Open(Result *result, const char *key, const char *piece) {
    // A key makes an array and a null key an object, typically one item of an array. For an array,
    // `piece` is the template shown once per item.
    Add(result, key, key ? FIELD_ARRAY : FIELD_OBJECT)->text = piece;
}

// Closes the innermost field still open, found by searching backwards. An end of 0 can mean "open"
// because a FIELD_END always follows its opener and so is never at index 0. With an array at 1, an
// object at 2 and a text at 3, the first Close puts the object's end at 4, the second the array's
// at 5.
void Close(Result *result) {
    for (int i = result->count - 1; i >= 0; --i) {
        if (!Opens(result->fields[i]) || result->fields[i].end != 0) continue;
        result->fields[i].end = result->count;
        Add(result, nullptr, FIELD_END)->end = i;
        return;
    }
}

void Sentence(Result *result, const char *piece) {
    if (result->pieceCount < kMostPieces) result->pieces[result->pieceCount++] = piece;
}

void SentenceFormat(Result *result, const char *format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    // The limit is the whole buffer, which Keep lowers to the room left.
    const char *piece = Keep(result, sizeof result->texts, format, arguments);
    va_end(arguments);
    Sentence(result, piece);
}

// The index of the field `name` among those from `first` up to `last`, arrays and objects
// counting as one; -1 when there is none. An empty name is the first field.
static int FindField(const Result &result, int first, int last, const char *name, std::size_t length) {
    for (int i = first; i < last; ++i) {
        const Field &field = result.fields[i];
        // The check for a terminator after `length` characters stops "id" from matching a key such
        // as "idle".
        if (length == 0 || (field.key && std::strncmp(field.key, name, length) == 0 && field.key[length] == 0))
            return i;
        // Lands on the FIELD_END, and the loop's increment steps past it, so names inside a nested
        // array or object are not found from outside.
        if (Opens(field)) i = field.end;
    }
    return -1;
}

// 1 when the form written after a field's name, up to the closing brace, is `name`.
static int IsForm(const char *form, const char *name) {
    std::size_t length = std::strlen(name);
    return std::strncmp(form, name, length) == 0 && form[length] == '}';
}

static void ShowPiece(const Result &result, const char *piece, int first, int last, std::FILE *out);

// A field's text came from a router, a settings file, a log or a name server: written with
// its control characters as marks, so that a terminal shows it and acts on none of it.
static void ShowOutsideText(const char *text, std::FILE *out) {
    char piece[1024];
    for (std::size_t length = std::strlen(text); length > 0;) {
        std::size_t take = length < sizeof piece ? length : sizeof piece;
        std::memcpy(piece, text, take);
        MakeOutsideTextSafe(piece, take);
        std::fwrite(piece, 1, take, out);
        text += take;
        length -= take;
    }
}

// `form` is what follows the colon after the field's name, closing brace included.
static void ShowField(const Result &result, int at, const char *form, std::FILE *out) {
    const Field &field = result.fields[at];
    auto ms = static_cast<unsigned long long>(field.number);
    switch (field.kind) {
    case FIELD_TEXT: ShowOutsideText(field.text, out); break;
    case FIELD_NUMBER:
        if (IsForm(form, "seconds")) std::fprintf(out, "%llu.%03llu", ms / 1000, ms % 1000);
        else if (IsForm(form, "clock")) std::fprintf(out, "%5llu.%03llu", ms / 1000, ms % 1000);
        else std::fprintf(out, "%lld", field.number);
        break;
    case FIELD_RATE: std::fprintf(out, "%.1f", field.rate); break;
    case FIELD_BOOL: std::fputs(field.number ? "true" : "false", out); break;
    case FIELD_ADDRESS: std::fputs(DottedAddress(field.address).text, out); break;
    case FIELD_ARRAY:
        for (int item = at + 1; item < field.end; ++item) {
            const Field &entry = result.fields[item];
            if (entry.kind != FIELD_OBJECT) {
                ShowPiece(result, field.text, item, item + 1, out);
                continue;
            }
            ShowPiece(result, field.text, item + 1, entry.end, out);
            item = entry.end;
        }
        break;
    default: break;
    }
}

// Copies the template and replaces each "{name}" or "{name:form}" with a field between `first` and
// `last`. With ms at 1234, "took {ms:seconds}s" becomes "took 1.234s". A name that is not found
// shows nothing, and a brace that is never closed is printed as it stands.
static void ShowPiece(const Result &result, const char *piece, int first, int last, std::FILE *out) {
    for (const char *c = piece; *c;) {
        const char *open = std::strchr(c, '{');
        const char *close = open ? std::strchr(open, '}') : nullptr;
        if (!close) {
            std::fputs(c, out);
            return;
        }
        std::fwrite(c, 1, static_cast<std::size_t>(open - c), out);
        const char *colon = static_cast<const char *>(std::memchr(open, ':', static_cast<std::size_t>(close - open)));
        const char *nameEnd = colon ? colon : close;
        int at = FindField(result, first, last, open + 1, static_cast<std::size_t>(nameEnd - open - 1));
        // Without a colon the form starts at the closing brace, so IsForm matches no named form
        // and the plain format is used.
        if (at >= 0) ShowField(result, at, colon ? colon + 1 : close, out);
        c = close + 1;
    }
}

static void ShowJson(const Result &result) {
    JsonLine line;
    JsonStart(&line);
    for (int i = 0; i < result.count; ++i) {
        const Field &field = result.fields[i];
        if (!field.inJson) {
            // Skips the contents and the FIELD_END along with the opener, or a closing bracket
            // would be written with no opening one.
            if (Opens(field)) i = field.end;
            continue;
        }
        if (field.key) JsonKey(&line, field.key);
        switch (field.kind) {
        case FIELD_TEXT: JsonValueText(&line, field.text); break;
        case FIELD_NUMBER: JsonValueNumber(&line, field.number); break;
        case FIELD_RATE: JsonValueRate(&line, field.rate); break;
        case FIELD_BOOL: JsonValueBool(&line, static_cast<int>(field.number)); break;
        case FIELD_ADDRESS: JsonValueText(&line, DottedAddress(field.address).text); break;
        case FIELD_ARRAY: JsonOpen(&line, '['); break;
        case FIELD_OBJECT: JsonOpen(&line, '{'); break;
        // The end field's own index leads back to its opener, whose kind decides which bracket
        // closes it.
        case FIELD_END: JsonClose(&line, result.fields[field.end].kind == FIELD_ARRAY ? ']' : '}'); break;
        default: break;
        }
    }
    JsonPrint(&line);
}

void ShowResult(const Result &result, int json, std::FILE *out) {
    if (json) {
        ShowJson(result);
        return;
    }
    // Sentences are joined with nothing between them, so spaces belong in the templates; top-level
    // names are searched over all fields.
    for (int i = 0; i < result.pieceCount; ++i) ShowPiece(result, result.pieces[i], 0, result.count, out);
    std::fputc('\n', out);
    std::fflush(out);
}
