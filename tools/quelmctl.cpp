// tools/quelmctl.cpp: quelmctl, for people who run bridges. It takes the game's place at
// FDE.BIN: reads the addresses the bridge reported, searches, pings and joins, serves or plays
// a client with frames that carry counters and times, and shows the events as they come.
// Started as the game (named quelm.exe, or given -tcpip) it acts as one: see game_mode.cpp.
//
// Exit statuses: 0 success; 1 no answer, nothing found, nothing received; 2 a usage error;
// 3 no usable FDE.BIN.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/game_mailbox.h"
#include "tools/game_mode.h"
#include "tools/json_line.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_NO_ANSWER = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_FILE = 3;

constexpr std::uint32_t kMostRate = 1000 / kCommandSpacingMs;  // one command a bridge tick

// The options of the commands, as bits.
constexpr unsigned OPT_RATE = 1;
constexpr unsigned OPT_SIZE = 2;
constexpr unsigned OPT_FRAMES = 4;
constexpr unsigned OPT_DURATION = 8;
constexpr unsigned OPT_SLOT = 16;

struct CliOptions {
    const char *path;
    int json;
    int help;
    std::uint32_t timeoutMs;     // 0: each command's own
    const char *command;
    const char *arguments[2];
    int argumentCount;
    unsigned given;              // OPT_ bits of the options given
    std::uint32_t rate;
    std::uint16_t size;
    std::uint32_t frames;        // 0: no limit
    std::uint32_t durationMs;    // 0: no limit
    std::uint16_t slot;
};

struct CommandInfo {
    const char *name;
    int (*run)();
    int arguments;               // how many words follow the command
    unsigned options;
    const char *synopsis;
    const char *help;
};

static CliOptions Options;
static GameMailbox Mailbox;
static const CommandInfo *Chosen;
static volatile std::sig_atomic_t Interrupted;

static void OnInterrupt(int) { Interrupted = 1; }

// --- Output --------------------------------------------------------------------------------

[[gnu::format(printf, 1, 2)]] static void Say(const char *format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
    std::fflush(stdout);
}

static const char *CommandWord() { return Chosen ? Chosen->name : nullptr; }

// Seconds and milliseconds since `start`, right-aligned, for the lines of long runs.
static const char *Clock(std::uint32_t start, std::uint32_t now, char *text, std::size_t size) {
    std::uint32_t ms = Elapsed(start, now);
    std::snprintf(text, size, "%5u.%03u", ms / 1000, ms % 1000);
    return text;
}

static double PerSecond(std::uint32_t count, std::uint32_t ms) { return ms == 0 ? 0.0 : count * 1000.0 / ms; }

// --- Errors --------------------------------------------------------------------------------

[[gnu::format(printf, 1, 2)]] static int UsageError(const char *format, ...) {
    char message[512];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, CommandWord());
        JsonText(&line, "error", "usage");
        JsonText(&line, "message", message);
        JsonPrint(&line);
    } else {
        std::fprintf(stderr, "quelmctl: %s\nTry 'quelmctl %s%s--help'.\n", message, Chosen ? Chosen->name : "",
                     Chosen ? " " : "");
    }
    return EXIT_USAGE;
}

static int FileError(int opened) {
    const char *path = Options.path;
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, CommandWord());
        JsonText(&line, "error", opened == MAILBOX_MISSING ? "no_file" : opened == MAILBOX_SHORT ? "short_file" : "file_failed");
        JsonText(&line, "file", path);
        if (opened == MAILBOX_SHORT) JsonNumber(&line, "size", Mailbox.fileSize);
        JsonPrint(&line);
    } else if (opened == MAILBOX_MISSING && std::strcmp(path, kMailboxFileName) == 0) {
        std::fprintf(stderr, "quelmctl: no %s here: a running bridge keeps it in its current directory\n", path);
    } else if (opened == MAILBOX_MISSING) {
        std::fprintf(stderr, "quelmctl: no file %s (a running bridge keeps %s in its current directory)\n", path,
                     kMailboxFileName);
    } else if (opened == MAILBOX_SHORT) {
        std::fprintf(stderr, "quelmctl: %s holds %ld bytes, fewer than the %u a bridge writes\n", path,
                     Mailbox.fileSize, kMailboxFileSize);
    } else {
        std::fprintf(stderr, "quelmctl: reading or writing %s failed\n", path);
    }
    return EXIT_NO_FILE;
}

// --- Asking the bridge ---------------------------------------------------------------------

static std::uint32_t TimeoutOr(std::uint32_t usual) { return Options.timeoutMs ? Options.timeoutMs : usual; }

struct Answer {
    int came;
    std::uint32_t afterMs;   // from writing the command to seeing the event
    std::uint32_t waitedMs;
    int quiet;               // nothing at all changed in the event block while waiting
};

// Writes a command and waits for the event that answers it. The bridge posts nothing when its
// own wait runs out: no event in time is the only way a "no" shows.
static Answer Ask(std::uint16_t code, const std::uint8_t *payload, std::uint32_t length, std::uint16_t answer,
                  std::uint32_t timeoutMs) {
    Answer result{};
    MailboxBlock before;
    ReadEventBlock(&Mailbox, &Mailbox.event);
    std::memcpy(&before, &Mailbox.event, sizeof before);
    if (!WriteCommand(&Mailbox, code, payload, length)) return result;
    std::uint32_t since = PlatformMilliseconds();
    for (;;) {
        int arrived = PollEvent(&Mailbox);
        std::uint32_t now = PlatformMilliseconds();
        if (arrived && Mailbox.event.code == answer) {
            result.came = 1;
            result.afterMs = Elapsed(since, now);
            return result;
        }
        if (Mailbox.failed || Interrupted || Elapsed(since, now) > timeoutMs) {
            result.waitedMs = Elapsed(since, now);
            break;
        }
        PlatformSleep(kPollSleepMs);
    }
    MailboxBlock after;
    if (ReadEventBlock(&Mailbox, &after)) result.quiet = std::memcmp(&before, &after, sizeof after) == 0;
    return result;
}

static const char kHint[] = "nothing at all changed in the event block: is a bridge running here and polling";

// The result line of an unanswered search, ping or connect; `what` starts the human line,
// `state` (for client) goes into the JSON one.
static void SayNoAnswer(const Answer &answer, const char *what, const char *state, const char *resultKey,
                        const std::uint8_t *address) {
    char hint[256];
    std::snprintf(hint, sizeof hint, "%s %s?", kHint, Options.path);
    if (Options.json) {
        char text[kDottedSize];
        JsonLine line;
        JsonStart(&line, CommandWord());
        if (state) JsonText(&line, "state", state);
        if (address) {
            FormatAddress(address, text);
            JsonText(&line, "address", text);
        }
        JsonBool(&line, resultKey, 0);
        JsonNumber(&line, "waited_ms", answer.waitedMs);
        if (answer.quiet) JsonText(&line, "hint", hint);
        JsonPrint(&line);
        return;
    }
    Say("%s: no answer in %u ms", what, answer.waitedMs);
    if (answer.quiet) Say("hint: %s", hint);
}

static int Failed() {
    if (!Mailbox.failed) return 0;
    FileError(MAILBOX_FAILED);
    return 1;
}

static int Search(const char *stateKey) {
    Answer answer = Ask(CMD_SEARCH, nullptr, 0, EVT_FOUND, TimeoutOr(kSearchTimeoutMs));
    if (Failed()) return EXIT_NO_FILE;
    if (!answer.came) {
        SayNoAnswer(answer, "no server found", stateKey ? "not_found" : nullptr, "found", nullptr);
        return EXIT_NO_ANSWER;
    }
    char text[kDottedSize];
    FormatAddress(Mailbox.event.payload, text);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, CommandWord());
        if (stateKey) JsonText(&line, "state", stateKey);
        JsonBool(&line, "found", 1);
        JsonText(&line, "address", text);
        JsonNumber(&line, "ms", answer.afterMs);
        JsonPrint(&line);
    } else {
        Say("found a server at %s (answer after %u ms)", text, answer.afterMs);
    }
    return EXIT_OK;
}

static int Connect(const std::uint8_t *address, const char *stateKey) {
    char text[kDottedSize];
    FormatAddress(address, text);
    Answer answer = Ask(CMD_CONNECT, address, 4, EVT_CONNECTED, TimeoutOr(kConnectTimeoutMs));
    if (Failed()) return EXIT_NO_FILE;
    if (!answer.came) {
        char what[64];
        std::snprintf(what, sizeof what, "%s: not joined", text);
        SayNoAnswer(answer, what, stateKey ? "not_joined" : nullptr, "joined", address);
        return EXIT_NO_ANSWER;
    }
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, CommandWord());
        if (stateKey) JsonText(&line, "state", stateKey);
        JsonText(&line, "address", text);
        JsonBool(&line, "joined", 1);
        JsonNumber(&line, "ms", answer.afterMs);
        JsonPrint(&line);
    } else {
        Say("joined the server at %s (answer after %u ms)", text, answer.afterMs);
    }
    return EXIT_OK;
}

// Writes idle at the end of a run; its seq goes into the closing line.
static int WriteIdle() { return WriteCommand(&Mailbox, CMD_IDLE, nullptr, 0) ? Mailbox.commandSeq : -1; }

// --- The commands ----------------------------------------------------------------------------

static int RunAddresses() {
    const MailboxBlock &event = Mailbox.event;
    std::uint32_t count = LoadU32(event.payload);
    if (event.code != EVT_ADDRESSES || count > kMaxReportedAddresses) {
        if (Options.json) {
            JsonLine line;
            JsonStart(&line, "addresses");
            JsonBool(&line, "found", 0);
            JsonText(&line, "event", EventName(event.code));
            JsonNumber(&line, "code", event.code);
            JsonNumber(&line, "seq", event.seq);
            JsonPrint(&line);
        } else if (event.code == EVT_ADDRESSES) {
            Say("the addresses event in %s holds a count of %u, more than a bridge reports", Options.path, count);
        } else if (event.code == 0) {
            Say("no addresses in %s yet: the event block is clear (a bridge reports them once its network is up)",
                Options.path);
        } else {
            Say("the addresses are no longer in %s: the bridge has posted events since (the latest: %s, seq %u)",
                Options.path, EventName(event.code), event.seq);
        }
        return EXIT_NO_ANSWER;
    }
    char list[kAddressListSize];
    ListAddresses(event.payload, list);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, "addresses");
        JsonBool(&line, "found", 1);
        JsonNumber(&line, "count", count);
        JsonKey(&line, "addresses");
        JsonOpen(&line, '[');
        for (std::uint32_t i = 0; i < count; ++i) {
            char text[kDottedSize];
            FormatAddress(event.payload + 4 + 4 * i, text);
            JsonValueText(&line, text);
        }
        JsonClose(&line, ']');
        JsonPrint(&line);
    } else if (count == 0) {
        Say("0 addresses: the bridge found no network address");
    } else {
        Say("%u address%s:%s", count, count == 1 ? "" : "es", list);
    }
    return EXIT_OK;
}

static int RunSearch() { return Search(nullptr); }

static int RunPing() {
    std::uint8_t address[4];
    ParseAddress(Options.arguments[0], address);
    char text[kDottedSize];
    FormatAddress(address, text);
    Answer answer = Ask(CMD_PING, address, 4, EVT_PING_OK, TimeoutOr(kPingTimeoutMs));
    if (Failed()) return EXIT_NO_FILE;
    if (!answer.came) {
        SayNoAnswer(answer, text, nullptr, "answered", address);
        return EXIT_NO_ANSWER;
    }
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, "ping");
        JsonText(&line, "address", text);
        JsonBool(&line, "answered", 1);
        JsonNumber(&line, "rtt_ms", answer.afterMs);
        JsonPrint(&line);
    } else {
        Say("%s answered: round trip %u ms", text, answer.afterMs);
    }
    return EXIT_OK;
}

static int RunConnect() {
    std::uint8_t address[4];
    ParseAddress(Options.arguments[0], address);
    return Connect(address, nullptr);
}

static int RunCommandOnly(std::uint16_t code) {
    if (!WriteCommand(&Mailbox, code, nullptr, 0)) return FileError(MAILBOX_FAILED);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, Chosen->name);
        JsonNumber(&line, "seq", Mailbox.commandSeq);
        JsonNumber(&line, "code", code);
        JsonPrint(&line);
    } else {
        Say("wrote %s (seq=%u)", CommandName(code), Mailbox.commandSeq);
    }
    return EXIT_OK;
}

static int RunIdle() { return RunCommandOnly(CMD_IDLE); }
static int RunQuit() { return RunCommandOnly(CMD_QUIT); }

// One line for an event, as watch shows it.
static void ShowEvent(const MailboxBlock &event, std::uint32_t start, std::uint32_t now, int missed, int current) {
    char text[kDottedSize];
    char details[512] = "";
    std::size_t used = 0;
    JsonLine line;
    JsonStart(&line, "watch");
    JsonNumber(&line, "t_ms", Elapsed(start, now));
    JsonNumber(&line, "seq", event.seq);
    JsonNumber(&line, "code", event.code);
    JsonText(&line, "event", EventName(event.code));
    switch (event.code) {
    case EVT_ADDRESSES: {
        char list[kAddressListSize];
        std::uint32_t count = ListAddresses(event.payload, list);
        std::snprintf(details, sizeof details, " count=%u%s", count, list);
        JsonNumber(&line, "count", count);
        JsonKey(&line, "addresses");
        JsonOpen(&line, '[');
        for (std::uint32_t i = 0; i < count; ++i) {
            FormatAddress(event.payload + 4 + 4 * i, text);
            JsonValueText(&line, text);
        }
        JsonClose(&line, ']');
        break;
    }
    case EVT_SLOT_TABLE:
        JsonKey(&line, "slots");
        JsonOpen(&line, '[');
        for (int slot = 0; slot < kSlotCount; ++slot) {
            const std::uint8_t *entry = event.payload + slot * sizeof(SlotEntry);
            std::uint16_t count = LoadU16(entry);
            if (count == 0) continue;
            std::uint32_t counter = LoadU32(entry + offsetof(SlotEntry, frameHead) + kClientCounterOffset);
            if (used < sizeof details) {
                int n = std::snprintf(details + used, sizeof details - used, " %d:count=%u,counter=%u", slot, count, counter);
                if (n > 0) used += static_cast<std::size_t>(n);
            }
            JsonOpen(&line, '{');
            JsonNumber(&line, "slot", slot);
            JsonNumber(&line, "count", count);
            JsonNumber(&line, "counter", counter);
            JsonClose(&line, '}');
        }
        JsonClose(&line, ']');
        if (used == 0) std::snprintf(details, sizeof details, " empty");
        break;
    case EVT_SERVER_FRAME: {
        std::uint16_t length = LoadU16(event.payload);
        std::uint32_t counter = LoadU32(event.payload + kServerCounterOffset);
        JsonNumber(&line, "length", length);
        JsonNumber(&line, "counter", counter);
        std::snprintf(details, sizeof details, " length=%u counter=%u", length, counter);
        // A frame already there at the start is old: its age would pass for a latency.
        if (current) break;
        auto latency = static_cast<std::int32_t>(now - LoadU32(event.payload + kServerStampOffset));
        used = std::strlen(details);
        std::snprintf(details + used, sizeof details - used, " latency_ms=%d", latency);
        JsonNumber(&line, "latency_ms", latency);
        break;
    }
    case EVT_FOUND:
        FormatAddress(event.payload, text);
        std::snprintf(details, sizeof details, " address=%s", text);
        JsonText(&line, "address", text);
        break;
    default: break;
    }
    if (missed > 0) JsonNumber(&line, "missed", missed);
    if (current) JsonBool(&line, "current", 1);
    if (Options.json) {
        JsonPrint(&line);
        return;
    }
    char clock[24];
    char tail[48] = "";
    if (missed > 0) std::snprintf(tail, sizeof tail, " (missed %d)", missed);
    if (current) std::snprintf(tail, sizeof tail, " (current)");
    Say("%s seq=%u code=%u %s%s%s", Clock(start, now, clock, sizeof clock), event.seq, event.code,
        EventName(event.code), details, tail);
}

static int Finished(std::uint32_t start, std::uint32_t now) {
    return Interrupted || (Options.durationMs != 0 && Elapsed(start, now) >= Options.durationMs);
}

static int RunWatch() {
    std::uint32_t start = PlatformMilliseconds();
    MailboxBlock first;
    std::memcpy(&first, &Mailbox.event, sizeof first);
    ShowEvent(Mailbox.event, start, start, 0, 1);
    std::uint32_t events = 0;
    std::uint32_t now = start;
    while (!Finished(start, now = PlatformMilliseconds())) {
        int count = PollEvent(&Mailbox);
        if (Failed()) return EXIT_NO_FILE;
        if (count) {
            ++events;
            ShowEvent(Mailbox.event, start, PlatformMilliseconds(), count - 1, 0);
        }
        PlatformSleep(kPollSleepMs);
    }
    if (events != 0) return EXIT_OK;
    MailboxBlock last;
    int quiet = ReadEventBlock(&Mailbox, &last) && std::memcmp(&first, &last, sizeof last) == 0;
    char hint[256];
    std::snprintf(hint, sizeof hint, "%s %s?", kHint, Options.path);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, "watch");
        JsonNumber(&line, "t_ms", Elapsed(start, now));
        JsonNumber(&line, "events", 0);
        if (quiet) JsonText(&line, "hint", hint);
        JsonPrint(&line);
    } else {
        Say("no event in %u ms", Elapsed(start, now));
        if (quiet) Say("hint: %s", hint);
    }
    return EXIT_NO_ANSWER;
}

static std::uint8_t FramePayload[kPayloadSize];

// Writes the next frame when it is due; 1 when one was written.
static int SendFrame(FrameSchedule *schedule, std::uint16_t code, std::uint32_t counter, std::uint32_t now) {
    if (!FrameDue(schedule, now)) return 0;
    WaitCommandSpacing(&Mailbox);
    std::uint32_t stamp = PlatformMilliseconds();
    std::uint32_t length = kClientFrameLength;
    if (code == CMD_SERVER_FRAME) {
        BuildServerFrame(FramePayload, Options.size, counter, stamp);
        length = Options.size;
    } else {
        BuildClientFrame(FramePayload, Options.slot, counter, stamp);
    }
    if (!WriteCommand(&Mailbox, code, FramePayload, length)) return 0;
    FrameWritten(schedule);
    return 1;
}

static void ShowSlot(const SlotWatch &slots, int slot, std::uint32_t start, std::uint32_t now) {
    int first = !slots.reported[slot];
    std::uint32_t added = slots.frames[slot] - slots.reportedFrames[slot];
    double rate = first ? 0.0 : PerSecond(added, Elapsed(slots.reportedAt[slot], now));
    auto latency = static_cast<std::int32_t>(slots.latency[slot]);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, "serve");
        JsonNumber(&line, "t_ms", Elapsed(start, now));
        JsonNumber(&line, "slot", slot);
        JsonNumber(&line, "count", slots.count[slot]);
        if (first) {
            JsonBool(&line, "first", 1);
        } else {
            JsonNumber(&line, "new_frames", added);
            JsonRate(&line, "rate", rate);
        }
        JsonNumber(&line, "counter", slots.counter[slot]);
        JsonNumber(&line, "latency_ms", latency);
        JsonPrint(&line);
        return;
    }
    char clock[24];
    char change[48];
    if (first) std::snprintf(change, sizeof change, "first");
    else std::snprintf(change, sizeof change, "+%u %.1f/s", added, rate);
    Say("%s slot %d: count=%u %s counter=%u latency_ms=%d", Clock(start, now, clock, sizeof clock), slot,
        slots.count[slot], change, slots.counter[slot], latency);
}

static int RunServe() {
    static SlotWatch slots;
    std::uint32_t start = PlatformMilliseconds();
    MailboxBlock first;
    std::memcpy(&first, &Mailbox.event, sizeof first);
    BaselineSlotTable(&slots, first);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, "serve");
        JsonText(&line, "state", "serving");
        JsonNumber(&line, "rate", Options.rate);
        JsonNumber(&line, "size", Options.size);
        if (Options.frames) JsonNumber(&line, "frames", Options.frames);
        if (Options.durationMs) JsonNumber(&line, "duration_ms", Options.durationMs);
        JsonPrint(&line);
    } else {
        Say("serving %u-byte frames at %u/s; the clients' slots show as they change (Ctrl+C stops)", Options.size,
            Options.rate);
    }
    FrameSchedule schedule;
    StartFrames(&schedule, Options.rate, start);
    std::uint32_t sent = 0;
    std::uint32_t now = start;
    while (!Finished(start, now = PlatformMilliseconds()) && (Options.frames == 0 || sent < Options.frames)) {
        if (PollEvent(&Mailbox) && Mailbox.event.code == EVT_SLOT_TABLE) TrackSlotTable(&slots, Mailbox.event.payload, now);
        if (SendFrame(&schedule, CMD_SERVER_FRAME, sent, now)) ++sent;
        if (Failed()) return EXIT_NO_FILE;
        for (int slot = 0; slot < kSlotCount; ++slot) {
            if (!SlotReportDue(&slots, slot, now)) continue;
            ShowSlot(slots, slot, start, now);
            MarkSlotReported(&slots, slot, now);
        }
        PlatformSleep(kPollSleepMs);
    }
    int idleSeq = WriteIdle();
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (slots.pending[slot]) ShowSlot(slots, slot, start, now);
    }
    std::uint32_t ran = Elapsed(start, now);
    MailboxBlock last;
    int quiet = slots.tables == 0 && ReadEventBlock(&Mailbox, &last) && std::memcmp(&first, &last, sizeof last) == 0;
    char hint[256];
    std::snprintf(hint, sizeof hint, "%s %s?", kHint, Options.path);
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, "serve");
        JsonText(&line, "state", "stopped");
        JsonNumber(&line, "t_ms", ran);
        JsonNumber(&line, "sent", sent);
        JsonNumber(&line, "slot_tables", slots.tables);
        JsonKey(&line, "slots");
        JsonOpen(&line, '[');
        for (int slot = 0; slot < kSlotCount; ++slot) {
            if (!slots.reported[slot]) continue;
            JsonOpen(&line, '{');
            JsonNumber(&line, "slot", slot);
            JsonNumber(&line, "count", slots.count[slot]);
            JsonNumber(&line, "frames", slots.frames[slot]);
            JsonClose(&line, '}');
        }
        JsonClose(&line, ']');
        JsonNumber(&line, "idle_seq", idleSeq);
        if (quiet) JsonText(&line, "hint", hint);
        JsonPrint(&line);
    } else {
        char list[256] = "";
        std::size_t used = 0;
        for (int slot = 0; slot < kSlotCount && used < sizeof list; ++slot) {
            if (!slots.reported[slot]) continue;
            int n = std::snprintf(list + used, sizeof list - used, "; slot %d: %u frames", slot, slots.frames[slot]);
            if (n > 0) used += static_cast<std::size_t>(n);
        }
        Say("stopped after %u.%03u s: sent %u frames (%.1f/s); %d slot tables%s; wrote IDLE (seq=%d)", ran / 1000,
            ran % 1000, sent, PerSecond(sent, ran), slots.tables, list, idleSeq);
        if (slots.tables == 0) Say("no client frames arrived");
        if (quiet) Say("hint: %s", hint);
    }
    if (Failed()) return EXIT_NO_FILE;
    if (slots.tables != 0) return EXIT_OK;
    return EXIT_NO_ANSWER;
}

static void ShowReceived(const FrameWatch &received, std::uint32_t sent, std::uint32_t start, std::uint32_t since,
                         std::uint32_t now, const char *state) {
    std::uint32_t added = received.frames - received.reportedFrames;
    double rate = PerSecond(added, Elapsed(since, now));
    if (state) rate = PerSecond(received.frames, Elapsed(start, now));
    if (Options.json) {
        JsonLine line;
        JsonStart(&line, "client");
        if (state) JsonText(&line, "state", state);
        JsonNumber(&line, "t_ms", Elapsed(start, now));
        JsonNumber(&line, "received", received.frames);
        JsonRate(&line, "rate", rate);
        if (received.frames != 0) {
            JsonNumber(&line, "min_length", received.leastLength);
            JsonNumber(&line, "max_length", received.mostLength);
            JsonNumber(&line, "last_length", received.lastLength);
            JsonNumber(&line, "last_counter", received.lastCounter);
            JsonNumber(&line, "latency_ms", static_cast<std::int32_t>(received.lastLatency));
        }
        JsonNumber(&line, "gaps", received.gaps);
        JsonNumber(&line, "missing", received.missing);
        JsonNumber(&line, "backwards", received.backwards);
        JsonNumber(&line, "sent", sent);
        JsonPrint(&line);
        return;
    }
    char clock[24];
    char details[160] = "";
    if (received.frames != 0) {
        std::snprintf(details, sizeof details, ", length %u..%u, counter %u, gaps %u (missing %u)%s, latency_ms=%d",
                      received.leastLength, received.mostLength, received.lastCounter, received.gaps, received.missing,
                      received.backwards ? ", counter went back" : "", static_cast<std::int32_t>(received.lastLatency));
    }
    if (state) {
        Say("%s after %u.%03u s: sent %u frames; received %u server frames (%.1f/s)%s", state,
            Elapsed(start, now) / 1000, Elapsed(start, now) % 1000, sent, received.frames, rate, details);
    } else {
        Say("%s received %u server frames (%.1f/s)%s; sent %u", Clock(start, now, clock, sizeof clock), received.frames,
            rate, details, sent);
    }
}

static int RunClient() {
    static FrameWatch received;
    std::uint32_t start = PlatformMilliseconds();
    std::uint8_t address[4];
    if (std::strcmp(Options.arguments[0], "search") == 0) {
        int status = Search("found");
        if (status != EXIT_OK) return status;
        std::memcpy(address, Mailbox.event.payload, 4);
    } else {
        ParseAddress(Options.arguments[0], address);
    }
    int status = Connect(address, "joined");
    if (status != EXIT_OK) return status;
    if (!Options.json) Say("sending client frames as slot %u at %u/s (Ctrl+C stops)", Options.slot, Options.rate);

    FrameSchedule schedule;
    StartFrames(&schedule, Options.rate, PlatformMilliseconds());
    std::uint32_t sent = 0;
    std::uint32_t shownAt = PlatformMilliseconds();
    std::uint32_t now = shownAt;
    while (!Finished(start, now = PlatformMilliseconds()) && (Options.frames == 0 || sent < Options.frames)) {
        if (PollEvent(&Mailbox) && Mailbox.event.code == EVT_SERVER_FRAME) TrackServerFrame(&received, Mailbox.event.payload, now);
        if (SendFrame(&schedule, CMD_CLIENT_FRAME, sent, now)) ++sent;
        if (Failed()) return EXIT_NO_FILE;
        if (Elapsed(shownAt, now) >= kReportIntervalMs) {
            ShowReceived(received, sent, start, shownAt, now, nullptr);
            received.reportedFrames = received.frames;
            shownAt = now;
        }
        PlatformSleep(kPollSleepMs);
    }
    int idleSeq = WriteIdle();
    ShowReceived(received, sent, start, shownAt, now, "stopped");
    if (!Options.json) Say("wrote IDLE (seq=%d)", idleSeq);
    if (Failed()) return EXIT_NO_FILE;
    return received.frames != 0 ? EXIT_OK : EXIT_NO_ANSWER;
}

// --- The command line ------------------------------------------------------------------------

static const CommandInfo Commands[] = {
    {"addresses", RunAddresses, 0, 0, "addresses",
     "Shows the local addresses the bridge reported when it started. They stay in FDE.BIN only\n"
     "until the bridge posts its first other event.\n"
     "Exit: 0 shown, 1 no longer (or not yet) there, 3 no FDE.BIN."},
    {"search", RunSearch, 0, 0, "search",
     "Asks the bridge to look for a server by broadcast and shows the address that answered.\n"
     "Waits 1500 ms (--timeout). Exit: 0 found, 1 not found."},
    {"ping", RunPing, 1, 0, "ping ADDRESS",
     "Pings the server bridge at ADDRESS (dotted IPv4) and shows the round trip as the game sees\n"
     "it, from writing the command to reading the answer. Waits 3000 ms (--timeout).\n"
     "Exit: 0 answered, 1 no answer."},
    {"connect", RunConnect, 1, 0, "connect ADDRESS",
     "Asks the bridge to join the server at ADDRESS; it answers once a server frame arrives.\n"
     "Waits 2000 ms (--timeout). Exit: 0 joined, 1 not joined."},
    {"serve", RunServe, 0, OPT_RATE | OPT_SIZE | OPT_FRAMES | OPT_DURATION,
     "serve [--rate HZ] [--size BYTES] [--frames N] [--duration SECONDS]",
     "Plays a server game: writes server frames (--size 41..4092 bytes, default 64) at --rate\n"
     "per second (1..66, default 20), each carrying a counter and the time it was written, and\n"
     "shows the clients' slots as they change: frame count, rate, the latest frame's counter\n"
     "and its age (meaningful when both games share a clock). Stops after --frames frames,\n"
     "after --duration seconds or on Ctrl+C, then writes the idle command.\n"
     "Exit: 0 when client frames arrived, 1 when none did."},
    {"client", RunClient, 1, OPT_RATE | OPT_FRAMES | OPT_DURATION | OPT_SLOT,
     "client ADDRESS|search [--slot N] [--rate HZ] [--frames N] [--duration SECONDS]",
     "Plays a client game: joins ADDRESS (or the server a search finds), then writes 64-byte\n"
     "client frames for --slot (0..8, default 0) at --rate per second (1..66, default 20) and\n"
     "shows the server frames received each second: rate, lengths, the counters' gaps, age.\n"
     "Stops after --frames frames, after --duration seconds (counted from the start, search and\n"
     "join included) or on Ctrl+C, then writes the idle command.\n"
     "Exit: 0 when server frames arrived, 1 when the search, the join or the frames failed."},
    {"idle", RunIdle, 0, 0, "idle", "Writes the idle command: the bridge stops serving or playing a client."},
    {"quit", RunQuit, 0, 0, "quit", "Writes the quit command: the bridge ends the game and itself."},
    {"watch", RunWatch, 0, OPT_DURATION, "watch [--duration SECONDS]",
     "Shows the event block as it is, then every event as it arrives, one line each, with the\n"
     "seconds since the start. Runs for --duration seconds or until Ctrl+C.\n"
     "Exit: 0 when an event arrived, 1 when none did."},
};

static void ShowUsage(std::FILE *out) {
    std::fprintf(out,
                 "usage: quelmctl [--file PATH] [--json] [--timeout MS] COMMAND [ARGS]\n"
                 "\n"
                 "Takes the game's place at a bridge's FDE.BIN (in the current directory, or PATH).\n"
                 "\n"
                 "commands:\n");
    for (const CommandInfo &command : Commands) std::fprintf(out, "  %s\n", command.synopsis);
    std::fprintf(out,
                 "\n"
                 "  --file PATH    the mailbox file (default FDE.BIN); it is never created\n"
                 "  --json         every line printed is one JSON object\n"
                 "  --timeout MS   how long search, ping and connect wait for an answer\n"
                 "  --help         this text; COMMAND --help tells more of one command\n"
                 "\n"
                 "exit: 0 success, 1 no answer or nothing found, 2 usage error, 3 no usable FDE.BIN\n"
                 "\n"
                 "Named quelm.exe (or quelm), or given -tcpip, quelmctl acts as the game a bridge launches:\n"
                 "-serve, -join, -join=ADDRESS, -rate=HZ, -size=BYTES, -slot=N, -frames=N, -quit-after=N,\n"
                 "-duration=SECONDS; it tells what it does on standard output as 'game: ...' lines.\n");
}

static const CommandInfo *FindCommand(const char *name) {
    for (const CommandInfo &command : Commands) {
        if (std::strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

struct OptionInfo {
    const char *name;
    unsigned bit;   // 0 for the options every command takes
    int takesValue;
};

static const OptionInfo OptionTable[] = {
    {"--file", 0, 1},        {"--json", 0, 0},         {"--timeout", 0, 1},          {"--help", 0, 0},
    {"--rate", OPT_RATE, 1}, {"--size", OPT_SIZE, 1},  {"--frames", OPT_FRAMES, 1}, {"--duration", OPT_DURATION, 1},
    {"--slot", OPT_SLOT, 1},
};

static int SetOption(const OptionInfo &option, const char *value) {
    std::uint32_t number = 0;
    const char *name = option.name;
    if (std::strcmp(name, "--file") == 0) {
        if (*value == 0) return UsageError("--file needs a path");
        Options.path = value;
    } else if (std::strcmp(name, "--json") == 0) {
        Options.json = 1;
    } else if (std::strcmp(name, "--help") == 0) {
        Options.help = 1;
    } else if (std::strcmp(name, "--timeout") == 0) {
        if (!ParseNumber(value, 1, 3600000, &number)) return UsageError("--timeout takes milliseconds, 1 to 3600000: '%s'", value);
        Options.timeoutMs = number;
    } else if (std::strcmp(name, "--rate") == 0) {
        if (!ParseNumber(value, 1, kMostRate, &number)) return UsageError("--rate takes frames a second, 1 to %u: '%s'", kMostRate, value);
        Options.rate = number;
    } else if (std::strcmp(name, "--size") == 0) {
        if (!ParseNumber(value, kConnectAnswerMinimum, kPayloadSize, &number))
            return UsageError("--size takes bytes, %u to %u: '%s'", kConnectAnswerMinimum, kPayloadSize, value);
        Options.size = static_cast<std::uint16_t>(number);
    } else if (std::strcmp(name, "--frames") == 0) {
        if (!ParseNumber(value, 1, 0xFFFFFFFFu, &number)) return UsageError("--frames takes a count above 0: '%s'", value);
        Options.frames = number;
    } else if (std::strcmp(name, "--duration") == 0) {
        if (!ParseSeconds(value, &number)) return UsageError("--duration takes seconds above 0 (e.g. 10 or 2.5): '%s'", value);
        Options.durationMs = number;
    } else if (std::strcmp(name, "--slot") == 0) {
        if (!ParseNumber(value, 0, kSlotCount - 1, &number) && !ParseNumber(value, kSlotAlias, kSlotAlias, &number))
            return UsageError("--slot takes 0 to 8 (or 65535, the other name of 8): '%s'", value);
        Options.slot = static_cast<std::uint16_t>(number);
    }
    Options.given |= option.bit;
    return EXIT_OK;
}

// Options may stand before or after the command; values follow as "--rate 20" or "--rate=20".
static int ParseCommandLine(int argc, char **argv) {
    Options.path = kMailboxFileName;
    Options.rate = 20;
    Options.size = kServerFrameDefault;
    // Whether the output is JSON decides how errors are told, so it is settled first.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) Options.json = 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strcmp(argument, "-h") == 0) argument = "--help";
        if (argument[0] != '-' || argument[1] == 0) {
            if (!Options.command) {
                Options.command = argument;
                Chosen = FindCommand(argument);
                if (!Chosen) return UsageError("no command '%s'", argument);
            } else if (Options.argumentCount < Chosen->arguments) {
                Options.arguments[Options.argumentCount++] = argument;
            } else {
                return UsageError("%s takes no more words: '%s'", Chosen->name, argument);
            }
            continue;
        }
        char name[32];
        const char *equals = std::strchr(argument, '=');
        std::size_t length = equals ? static_cast<std::size_t>(equals - argument) : std::strlen(argument);
        if (length >= sizeof name) length = sizeof name - 1;
        std::memcpy(name, argument, length);
        name[length] = 0;
        const OptionInfo *option = nullptr;
        for (const OptionInfo &candidate : OptionTable) {
            if (std::strcmp(candidate.name, name) == 0) option = &candidate;
        }
        if (!option) return UsageError("no option '%s'", argument);
        const char *value = "";
        if (option->takesValue) {
            if (equals) value = equals + 1;
            else if (i + 1 < argc) value = argv[++i];
            else return UsageError("%s needs a value", name);
        } else if (equals) {
            return UsageError("%s takes no value", name);
        }
        int status = SetOption(*option, value);
        if (status != EXIT_OK) return status;
    }
    return EXIT_OK;
}

// What the chosen command needs, checked before the file is touched.
static int CheckCommand() {
    unsigned stray = Options.given & ~Chosen->options;
    for (const OptionInfo &option : OptionTable) {
        if (option.bit & stray) return UsageError("%s is no option of %s", option.name, Chosen->name);
    }
    if (Options.argumentCount < Chosen->arguments) return UsageError("missing words: quelmctl %s", Chosen->synopsis);
    if (Chosen->arguments == 0) return EXIT_OK;
    const char *target = Options.arguments[0];
    std::uint8_t address[4];
    if (Chosen->run == RunClient && std::strcmp(target, "search") == 0) return EXIT_OK;
    if (!ParseAddress(target, address)) return UsageError("'%s' is not a dotted IPv4 address such as 198.18.0.1", target);
    return EXIT_OK;
}

int main(int argc, char **argv) {
    if (IsGameInvocation(argc, argv)) return RunGame(argc, argv);

    int status = ParseCommandLine(argc, argv);
    if (status != EXIT_OK) return status;
    if (Options.help) {
        if (!Chosen) {
            ShowUsage(stdout);
        } else {
            std::printf("usage: quelmctl [--file PATH] [--json] [--timeout MS] %s\n\n%s\n", Chosen->synopsis, Chosen->help);
        }
        return EXIT_OK;
    }
    if (!Chosen) {
        if (Options.json) return UsageError("no command given");
        ShowUsage(stderr);
        return EXIT_USAGE;
    }
    status = CheckCommand();
    if (status != EXIT_OK) return status;

    int opened = OpenGameMailbox(&Mailbox, Options.path);
    if (opened != MAILBOX_OPEN) return FileError(opened);
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    status = Chosen->run();
    CloseGameMailbox(&Mailbox);
    return status;
}
