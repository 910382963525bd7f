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

#include "bridge/router_lines.h"
#include "net/address_ranges.h"
#include "net/search_list.h"
#include "platform/platform.h"
#include "protocol/wire.h"
#include "settings/settings.h"
#include "tools/game_mailbox.h"
#include "tools/game_mode.h"
#include "tools/result.h"
#include "quelm_version.h"

// Parses a command line, runs one command against the mailbox file or the bridge's settings and
// log, and turns the outcome into an exit status. main fills Options and Chosen through
// ParseCommandLine, has CheckCommand verify them, opens Mailbox and calls the chosen run function,
// which takes everything from those shared statics. Commands that wait for one answer go through
// Ask and AskAndShow; serve, client and watch poll in loops until Finished says stop. Each outcome
// is gathered in a Result, named fields plus a sentence that refers to them in braces, so one
// build serves both JSON and text.
constexpr int EXIT_OK = 0;
constexpr int EXIT_NO_ANSWER = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_FILE = 3;

// The options of the commands, as bits.
constexpr unsigned OPT_RATE = 1;
constexpr unsigned OPT_SIZE = 2;
constexpr unsigned OPT_FRAMES = 4;
constexpr unsigned OPT_DURATION = 8;
constexpr unsigned OPT_SLOT = 16;

// The one instance is static and so starts all zero, which reads as not given or no limit;
// ParseCommandLine sets the defaults that are not zero. The strings point into argv or at the
// default file name, so nothing here is owned.
struct CliOptions {
    const char *path;
    int json;
    int help;
    int version;
    std::uint32_t timeoutMs;     // 0: each command's own
    const char *command;
    // ParseCommandLine fills this only up to the chosen command's own word count, so a command
    // that takes more than two words needs a larger array.
    const char *arguments[2];
    int argumentCount;
    unsigned given;              // OPT_ bits of the options given
    std::uint32_t rate;
    std::uint16_t size;
    std::uint32_t frames;        // 0: no limit
    std::uint32_t durationMs;    // 0: no limit
    std::uint16_t slot;
};

// One row of the command table. The run function takes no parameters: it reads Options and
// Mailbox, and what it returns becomes the exit status.
struct CommandInfo {
    const char *name;
    int (*run)();
    int arguments;               // how many words follow the command
    // The OPT_ bits this command accepts; CheckCommand refuses a given option outside them.
    unsigned options;
    const char *synopsis;
    const char *help;            // a printf format, its one %u standing for helpNumber
    std::uint32_t helpNumber;
};

static CliOptions Options;
// Its event member holds the event block as last read, and commands take an answer's payload from
// there, so it must be used before the next read replaces it.
static GameMailbox Mailbox;
// Null until the command word has been recognised; code that can run before that has to test it.
static const CommandInfo *Chosen;
// Set in a signal handler and read by the wait loops, hence the volatile sig_atomic_t.
static volatile std::sig_atomic_t Interrupted;

// Does no more than set the flag. The loops see it on their next round and leave by their normal
// way out, which is how serve and client still write idle after Ctrl+C.
static void OnInterrupt(int) { Interrupted = 1; }

// Prints the result: as JSON on standard output with --json, else as its sentence on `out`.
static void Show(const Result *result, std::FILE *out = stdout) { ShowResult(*result, Options.json, out); }

constexpr std::size_t kMessageSize = 512;      // a usage message, terminator included
constexpr std::size_t kHintSize = 256;         // a hint, with a --file path in it

// For the lines that have no JSON form.
[[gnu::format(printf, 1, 2)]] static void Say(const char *format, ...) {
    // A plain sentence on standard output would break the rule that with --json each line is an
    // object.
    if (Options.json) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
    std::fflush(stdout);
}

// Null while no command is known, as when a wrong option stands before the command word.
static const char *CommandWord() { return Chosen ? Chosen->name : nullptr; }

// Multiplying by 1000.0 moves the sum into double, so a large count cannot overflow 32 bits; 50
// frames in 2500 ms give 20.0. A span of 0 ms gives 0 instead of a division by zero.
static double PerSecond(std::uint32_t count, std::uint32_t ms) { return ms == 0 ? 0.0 : count * 1000.0 / ms; }

// --- Errors --------------------------------------------------------------------------------

[[gnu::format(printf, 1, 2)]] static int UsageError(const char *format, ...) {
    // Returns the usage status, so a caller can report and leave in one statement. The message is
    // a field of its own, which keeps the advice about --help out of it for JSON readers.
    Result result;
    Begin(&result, CommandWord());
    Text(&result, "error", "usage");
    std::va_list arguments;
    va_start(arguments, format);
    FormatList(&result, "message", kMessageSize, format, arguments);
    va_end(arguments);
    Sentence(&result, "quelmctl: {message}\n");
    // {command} may be named only when Chosen is set, since Begin was given no command word
    // otherwise.
    Sentence(&result, Chosen ? "Try 'quelmctl {command} --help'." : "Try 'quelmctl --help'.");
    Show(&result, stderr);
    return EXIT_USAGE;
}

// Takes a MAILBOX_ status. Whatever is neither missing nor short is told as a failure to read or
// write, so the same function serves a failed opening and a failure later in a run.
static int FileError(int opened) {
    Result result;
    Begin(&result, CommandWord());
    Text(&result, "error",
         opened == MAILBOX_MISSING ? "no_file"
         : opened == MAILBOX_SHORT ? "short_file"
                                   : "file_failed");
    Text(&result, "file", Options.path);
    // The size is told only for a short file, the one case whose sentence uses it.
    if (opened == MAILBOX_SHORT) Number(&result, "size", Mailbox.fileSize);
    // These two fields exist just for the sentences below to refer to, so they are kept out of the
    // JSON.
    Text(&result, "usual_file", kMailboxFileName)->inJson = 0;
    Number(&result, "usual_size", kMailboxFileSize)->inJson = 0;
    // With the default name the likely cause is the wrong directory, and the sentence says so;
    // another path given with --file gets a sentence that names the usual file as well.
    if (opened == MAILBOX_MISSING && std::strcmp(Options.path, kMailboxFileName) == 0) {
        Sentence(&result, "quelmctl: no {file} here: a running bridge keeps it in its current directory");
    } else if (opened == MAILBOX_MISSING) {
        Sentence(&result, "quelmctl: no file {file} (a running bridge keeps {usual_file} in its current directory)");
    } else if (opened == MAILBOX_SHORT) {
        Sentence(&result, "quelmctl: {file} holds {size} bytes, fewer than the {usual_size} a bridge writes");
    } else {
        Sentence(&result, "quelmctl: reading or writing {file} failed");
    }
    Show(&result, stderr);
    return EXIT_NO_FILE;
}

// Reports the failure as it returns 1, so a caller should leave with EXIT_NO_FILE at once: a
// second call would print the error again.
static int Failed() {
    if (!Mailbox.failed) return 0;
    FileError(MAILBOX_FAILED);
    return 1;
}

static const char kHint[] = "nothing at all changed in the event block: is a bridge running here and polling";

// The hint that ends a wait in which nothing at all changed in the event block, when no bridge
// has the file open: a running one marks it, and then it only got no answer.
static void Hint(Result *result, int quiet) {
    if (!quiet || PlatformFileMarked(Mailbox.file, kBridgeMarkOffset)) return;
    Format(result, "hint", kHintSize, "%s %s?", kHint, Options.path);
    Sentence(result, "\nhint: {hint}");
}

// --- The server to ask ------------------------------------------------------------------------

// Where ping, connect and client send the bridge: a dotted address, or a host name looked up as
// the bridge looks up its search list's names (the platform's lookup thread, IPv4 only).
struct Target {
    std::uint8_t address[4];
    const char *name;  // as given, when it was a name; null for a dotted address
};
static Target Server;

// A name server that does not answer holds a lookup for the C library's timeout and its retry
// (5 s, twice over); quelmctl waits that long, then says so.
constexpr std::uint32_t kLookupWaitMs = 10000;

// Written as an address the search list's way: beginning and ending with a digit.
static int LooksLikeAddress(const char *text) {
    std::size_t length = std::strlen(text);
    return length > 0 && text[0] >= '0' && text[0] <= '9' && text[length - 1] >= '0' && text[length - 1] <= '9';
}

// Fills Server from the command's word; a name that does not resolve is told, exit 1.
static int FindServer(const char *word) {
    Server = Target{};
    if (LooksLikeAddress(word)) {
        ParseAddress(word, Server.address);
        return EXIT_OK;
    }
    Server.name = word;
    static char reason[kLookupReasonSize];
    std::uint32_t address = 0;
    const char *failure = "";
    int sockets = PlatformStartSockets(&failure);
    int asked = sockets && PlatformStartLookup(0, word);
    std::snprintf(reason, sizeof reason, "%s", asked ? "" : sockets ? "the lookup could not be started" : failure);
    std::uint32_t since = PlatformMilliseconds();
    int done = 0;
    while (asked && !(done = PlatformLookupDone(0, &address, reason))) {
        if (Interrupted) {
            std::snprintf(reason, sizeof reason, "the lookup was interrupted");
            break;
        }
        if (Elapsed(since, PlatformMilliseconds()) > kLookupWaitMs) {
            std::snprintf(reason, sizeof reason, "no answer from the name server in %u s", kLookupWaitMs / 1000);
            break;
        }
        PlatformSleep(kPollSleepMs);
    }
    if (done && address != 0) {
        std::memcpy(Server.address, &address, sizeof Server.address);
        return EXIT_OK;
    }
    Result result;
    Begin(&result, CommandWord());
    Text(&result, "error", "not_found");
    Text(&result, "name", word);
    Text(&result, "reason", reason);
    Sentence(&result, "quelmctl: {name} not found ({reason})");
    Show(&result, stderr);
    return EXIT_NO_ANSWER;
}

// --- Asking the bridge ---------------------------------------------------------------------

static std::uint32_t TimeoutOr(std::uint32_t usual) { return Options.timeoutMs ? Options.timeoutMs : usual; }

// afterMs is set only when the answer came, waitedMs and quiet only when it did not; the others
// stay 0.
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
    // All zero reads as no answer. A failed write returns it as it is, so callers must ask Failed
    // before they take it for a "no" from the bridge.
    Answer result{};
    MailboxBlock before;
    // Reads the block again right before the command goes out, so the later comparison covers this
    // wait alone. In a client run, for example, the search has already changed the block by the
    // time the connect is asked.
    ReadEventBlock(&Mailbox, &Mailbox.event);
    std::memcpy(&before, &Mailbox.event, sizeof before);
    if (!WriteCommand(&Mailbox, code, payload, length)) return result;
    // The clock starts once the command is written, so time spent inside WriteCommand does not
    // count as the bridge's.
    std::uint32_t since = PlatformMilliseconds();
    for (;;) {
        // The poll comes before the clock is read and before the timeout is tested, so an answer
        // found in the last round still counts even if the limit has just passed.
        int arrived = PollEvent(&Mailbox);
        std::uint32_t now = PlatformMilliseconds();
        // Events with another code are passed over and do not end the wait.
        if (arrived && Mailbox.event.code == answer) {
            result.came = 1;
            result.afterMs = Elapsed(since, now);
            return result;
        }
        // A file failure and Ctrl+C end the wait as well; waitedMs then tells how long it really
        // lasted, not the limit.
        if (Mailbox.failed || Interrupted || Elapsed(since, now) > timeoutMs) {
            result.waitedMs = Elapsed(since, now);
            break;
        }
        PlatformSleep(kPollSleepMs);
    }
    MailboxBlock after;
    // The whole block is compared, so an event that was not the answer also makes this 0 and
    // suppresses the hint. If the block cannot be read, quiet stays 0.
    if (ReadEventBlock(&Mailbox, &after)) result.quiet = std::memcmp(&before, &after, sizeof after) == 0;
    return result;
}

// A command that the bridge answers with one event, and how its result reads.
struct Question {
    std::uint16_t command;
    std::uint16_t answer;
    std::uint32_t waitMs;            // unless --timeout says otherwise
    const char *key;                 // true when the answer came
    const char *timeKey;             // how long it took
    // Null for ping, which is asked without a state; AskAndShow reads the two only when withState
    // is set.
    const char *cameState;           // client tells its state on the way: these two
    const char *missedState;
    // The names in braces have to match the fields AskAndShow adds: the time under timeKey, such
    // as {ms} or {rtt_ms}, and {waited_ms} in the missed sentence.
    const char *came;
    const char *missed;
};

static const Question SearchQuestion = {CMD_SEARCH, EVT_FOUND, kSearchTimeoutMs, "found", "ms", "found", "not_found",
                                        "found a server at {address} (answer after {ms} ms)",
                                        "no server found: no answer in {waited_ms} ms"};
static const Question ConnectQuestion = {CMD_CONNECT, EVT_CONNECTED, kConnectTimeoutMs, "joined", "ms", "joined",
                                         "not_joined", "joined the server at {target} (answer after {ms} ms)",
                                         "{target}: not joined: no answer in {waited_ms} ms"};
static const Question PingQuestion = {CMD_PING, EVT_PING_OK, kPingTimeoutMs, "answered", "rtt_ms", nullptr, nullptr,
                                      "{target} answered: round trip {rtt_ms} ms",
                                      "{target}: no answer in {waited_ms} ms"};

// Asks about `server`, or with none (a search) takes the address from the answer.
static int AskAndShow(const Question &question, const Target *server, int withState) {
    const std::uint8_t *address = server ? server->address : nullptr;
    Answer answer = Ask(question.command, address, address ? 4 : 0, question.answer, TimeoutOr(question.waitMs));
    if (Failed()) return EXIT_NO_FILE;
    Result result;
    Begin(&result, CommandWord());
    if (withState) Text(&result, "state", answer.came ? question.cameState : question.missedState);
    if (server) {
        Address(&result, "address", address);
        if (server->name) Text(&result, "name", server->name);
        Field *target = server->name ? Format(&result, "target", kHintSize, "%s (%u.%u.%u.%u)", server->name,
                                              address[0], address[1], address[2], address[3])
                                     : Format(&result, "target", kHintSize, "%u.%u.%u.%u", address[0], address[1],
                                              address[2], address[3]);
        if (target) target->inJson = 0;
    }
    Bool(&result, question.key, answer.came);
    if (answer.came) {
        if (!address) Address(&result, "address", Mailbox.event.payload);
        Number(&result, question.timeKey, answer.afterMs);
        Sentence(&result, question.came);
    } else {
        Number(&result, "waited_ms", answer.waitedMs);
        Sentence(&result, question.missed);
        Hint(&result, answer.quiet);
    }
    Show(&result);
    return answer.came ? EXIT_OK : EXIT_NO_ANSWER;
}

// Writes idle at the end of a run; its seq goes into the closing line.
static int WriteIdle() { return WriteCommand(&Mailbox, CMD_IDLE, nullptr, 0) ? Mailbox.commandSeq : -1; }

// --- The commands ----------------------------------------------------------------------------

// "count", then the array "addresses" of an EVT_ADDRESSES payload, cut to the most a bridge reports.
static void AddAddresses(Result *result, const std::uint8_t *payload) {
    // The count comes from the file and bounds the loop below, so it is cut before use to keep the
    // reads within the list.
    std::uint32_t count = LoadU32(payload + kAddressListCountOffset);
    if (count > kMaxReportedAddresses) count = kMaxReportedAddresses;
    Number(result, "count", count);
    // The last argument is the text form of one item: each address is set after a space, and with
    // none the list adds nothing to the sentence.
    Open(result, "addresses", " {}");
    for (std::uint32_t i = 0; i < count; ++i) Address(result, nullptr, payload + AddressListEntryOffset(i));
    Close(result);
}

static int RunAddresses() {
    // Looks at the block as it was when the file was opened; nothing is written or waited for.
    const MailboxBlock &event = Mailbox.event;
    std::uint32_t count = LoadU32(event.payload + kAddressListCountOffset);
    // A count above the limit makes the event unusable as a list, so it is reported as not found
    // rather than cut. A count of 0 is a valid report and exits with 0.
    int there = event.code == EVT_ADDRESSES && count <= kMaxReportedAddresses;
    Result result;
    Begin(&result, "addresses");
    Bool(&result, "found", there);
    if (there) {
        AddAddresses(&result, event.payload);
        Sentence(&result, count == 0   ? "0 addresses: the bridge found no network address"
                          : count == 1 ? "{count} address:{addresses}"
                                       : "{count} addresses:{addresses}");
    } else {
        Text(&result, "event", EventName(event.code));
        Number(&result, "code", event.code);
        Number(&result, "seq", event.seq);
        // The path and the count serve the sentences only.
        Text(&result, "file", Options.path)->inJson = 0;
        Number(&result, "count", count)->inJson = 0;
        // An addresses event gets here only when its count was too large. Code 0 means nothing is
        // in the block yet, and any other code means a later event took the place of the list.
        Sentence(
            &result,
            event.code == EVT_ADDRESSES
                ? "the addresses event in {file} holds a count of {count}, more than a bridge reports"
            : event.code == 0
                ? "no addresses in {file} yet: the event block is clear (a bridge reports them once its network is up)"
                : "the addresses are no longer in {file}: the bridge has posted events since (the latest: {event}, seq "
                  "{seq})");
    }
    Show(&result);
    return there ? EXIT_OK : EXIT_NO_ANSWER;
}

static int RunSearch() { return AskAndShow(SearchQuestion, nullptr, 0); }

static int RunPing() {
    int status = FindServer(Options.arguments[0]);
    return status != EXIT_OK ? status : AskAndShow(PingQuestion, &Server, 0);
}

static int RunConnect() {
    int status = FindServer(Options.arguments[0]);
    return status != EXIT_OK ? status : AskAndShow(ConnectQuestion, &Server, 0);
}

// Does not wait for any event, so success means that the command is in the file, not that the
// bridge has acted on it.
static int RunCommandOnly(std::uint16_t code) {
    if (!WriteCommand(&Mailbox, code, nullptr, 0)) return FileError(MAILBOX_FAILED);
    Result result;
    Begin(&result, Chosen->name);
    Number(&result, "seq", Mailbox.commandSeq);
    Number(&result, "code", code);
    Text(&result, "name", CommandName(code))->inJson = 0;
    Sentence(&result, "wrote {name} (seq={seq})");
    Show(&result);
    return EXIT_OK;
}

static int RunIdle() { return RunCommandOnly(CMD_IDLE); }
static int RunQuit() { return RunCommandOnly(CMD_QUIT); }

// One line for an event, as watch shows it.
static void ShowEvent(const MailboxBlock &event, std::uint32_t start, std::uint32_t now, int missed, int current) {
    // Fields and sentence grow together: a head common to all events, then what the code calls
    // for, then the marks for missed and current.
    Result result;
    Begin(&result, "watch");
    Number(&result, "t_ms", Elapsed(start, now));
    Number(&result, "seq", event.seq);
    Number(&result, "code", event.code);
    Text(&result, "event", EventName(event.code));
    Sentence(&result, "{t_ms:clock} seq={seq} code={code} {event}");
    switch (event.code) {
    case EVT_ADDRESSES:
        AddAddresses(&result, event.payload);
        Sentence(&result, " count={count}{addresses}");
        break;
    case EVT_SLOT_TABLE: {
        int shown = 0;
        // The template names the fields of each object added below. A slot 2 with count 5 and
        // counter 17 reads " 2:count=5,counter=17".
        Open(&result, "slots", " {slot}:count={count},counter={counter}");
        for (int slot = 0; slot < kSlotCount; ++slot) {
            const std::uint8_t *entry = event.payload + slot * sizeof(SlotEntry);
            std::uint16_t count = LoadU16(entry + kSlotFrameCountOffset);
            // Slots without frames are left out; if that leaves none, the sentence says " empty"
            // instead of showing an empty list.
            if (count == 0) continue;
            Open(&result, nullptr, nullptr);
            Number(&result, "slot", slot);
            Number(&result, "count", count);
            // The table keeps the head of the slot's frame, so the counter is found at the head's
            // offset plus the counter's offset within a client frame.
            Number(&result, "counter", LoadU32(entry + kSlotFrameHeadOffset + kClientCounterOffset));
            Close(&result);
            ++shown;
        }
        Close(&result);
        Sentence(&result, shown ? "{slots}" : " empty");
        break;
    }
    case EVT_SERVER_FRAME:
        Number(&result, "length", LoadU16(event.payload));
        Number(&result, "counter", LoadU32(event.payload + kServerCounterOffset));
        Sentence(&result, " length={length} counter={counter}");
        // A frame already there at the start is old: its age would pass for a latency.
        if (current) break;
        // The unsigned subtraction survives a wrap of the millisecond clock, and the cast keeps a
        // stamp slightly ahead of this clock readable: now 1000 and stamp 1005 give -5, not
        // 4294967291.
        Number(&result, "latency_ms", static_cast<std::int32_t>(now - LoadU32(event.payload + kServerStampOffset)));
        Sentence(&result, " latency_ms={latency_ms}");
        break;
    case EVT_FOUND:
        Address(&result, "address", event.payload);
        Sentence(&result, " address={address}");
        break;
    default: break;
    }
    if (missed > 0) {
        Number(&result, "missed", missed);
        Sentence(&result, " (missed {missed})");
    }
    if (current) {
        Bool(&result, "current", 1);
        Sentence(&result, " (current)");
    }
    Show(&result);
}

// The loops call this with the clock value they have just read. A duration of 0 leaves Ctrl+C as
// the only reason to stop here.
static int Finished(std::uint32_t start, std::uint32_t now) {
    return Interrupted || (Options.durationMs != 0 && Elapsed(start, now) >= Options.durationMs);
}

static int RunWatch() {
    std::uint32_t start = PlatformMilliseconds();
    MailboxBlock first;
    // Kept because PollEvent replaces Mailbox.event; the end of the run compares against this
    // copy.
    std::memcpy(&first, &Mailbox.event, sizeof first);
    ShowEvent(Mailbox.event, start, start, 0, 1);
    std::uint32_t events = 0;
    std::uint32_t now = start;
    // The assignment inside the condition leaves now at the moment the loop ended, which is what
    // the closing line measures with.
    while (!Finished(start, now = PlatformMilliseconds())) {
        int count = PollEvent(&Mailbox);
        if (Failed()) return EXIT_NO_FILE;
        if (count) {
            ++events;
            // PollEvent returned how many events went by, but only the latest can still be read: a
            // 3 means this one and 2 missed. The clock is read again because the frame may have
            // been stamped after now, which would show too small a latency.
            ShowEvent(Mailbox.event, start, PlatformMilliseconds(), count - 1, 0);
        }
        PlatformSleep(kPollSleepMs);
    }
    // Counts the polls that brought something, not the events; only zero or not matters here.
    if (events != 0) return EXIT_OK;
    MailboxBlock last;
    int quiet = ReadEventBlock(&Mailbox, &last) && std::memcmp(&first, &last, sizeof last) == 0;
    Result result;
    Begin(&result, "watch");
    Number(&result, "t_ms", Elapsed(start, now));
    Number(&result, "events", 0);
    Sentence(&result, "no event in {t_ms} ms");
    Hint(&result, quiet);
    Show(&result);
    return EXIT_NO_ANSWER;
}

// Working space for SendFrame, built anew for each frame.
static std::uint8_t FramePayload[kPayloadSize];

// Writes the next frame when it is due; 1 when one was written.
static int SendFrame(FrameSchedule *schedule, std::uint16_t code, std::uint32_t counter, std::uint32_t now) {
    if (!FrameDue(schedule, now)) return 0;
    // Waiting has to come before the time is taken: the stamp travels in the frame, and a pause
    // after it would be counted as latency by the receiver.
    WaitCommandSpacing(&Mailbox);
    std::uint32_t stamp = PlatformMilliseconds();
    std::uint32_t length = kClientFrameLength;
    if (code == CMD_SERVER_FRAME) {
        BuildServerFrame(FramePayload, Options.size, counter, stamp);
        length = Options.size;
    } else {
        BuildClientFrame(FramePayload, Options.slot, counter, stamp);
    }
    // On failure the schedule is not advanced and the caller does not count the frame; the
    // caller's Failed check then ends the run.
    if (!WriteCommand(&Mailbox, code, FramePayload, length)) return 0;
    FrameWritten(schedule);
    return 1;
}

static void ShowSlot(const SlotWatch &slots, int slot, std::uint32_t start, std::uint32_t now) {
    Result result;
    Begin(&result, "serve");
    Number(&result, "t_ms", Elapsed(start, now));
    Number(&result, "slot", slot);
    Number(&result, "count", slots.count[slot]);
    Sentence(&result, "{t_ms:clock} slot {slot}: count={count} ");
    // A first report has no earlier one to measure from, so it carries no rate.
    if (!slots.reported[slot]) {
        Bool(&result, "first", 1);
        Sentence(&result, "first");
    } else {
        // New frames are measured against the last report, and the rate over the time since it: 40
        // more frames after 2000 ms read "+40 20.0/s". This needs the old report values, so
        // MarkSlotReported may run only after this function.
        std::uint32_t added = slots.frames[slot] - slots.reportedFrames[slot];
        Number(&result, "new_frames", added);
        Rate(&result, "rate", PerSecond(added, Elapsed(slots.reportedAt[slot], now)));
        Sentence(&result, "+{new_frames} {rate}/s");
    }
    Number(&result, "counter", slots.counter[slot]);
    Number(&result, "latency_ms", static_cast<std::int32_t>(slots.latency[slot]));
    Sentence(&result, " counter={counter} latency_ms={latency_ms}");
    Show(&result);
}

static int RunServe() {
    static SlotWatch slots;
    std::uint32_t start = PlatformMilliseconds();
    MailboxBlock first;
    // Kept for the comparison at the end, since polling overwrites Mailbox.event.
    std::memcpy(&first, &Mailbox.event, sizeof first);
    BaselineSlotTable(&slots, first);
    Result result;
    Begin(&result, "serve");
    Text(&result, "state", "serving");
    Number(&result, "rate", Options.rate);
    Number(&result, "size", Options.size);
    // Limits are told only when they are set, as 0 stands for none.
    if (Options.frames) Number(&result, "frames", Options.frames);
    if (Options.durationMs) Number(&result, "duration_ms", Options.durationMs);
    Sentence(&result, "serving {size}-byte frames at {rate}/s; the clients' slots show as they change (Ctrl+C stops)");
    Show(&result);

    FrameSchedule schedule;
    StartFrames(&schedule, Options.rate, start);
    std::uint32_t sent = 0;
    std::uint32_t now = start;
    // With --frames 3 the loop ends once the third frame is out; the time limit and Ctrl+C are
    // tested in the same place.
    while (!Finished(start, now = PlatformMilliseconds()) && (Options.frames == 0 || sent < Options.frames)) {
        if (PollEvent(&Mailbox) && Mailbox.event.code == EVT_SLOT_TABLE)
            TrackSlotTable(&slots, Mailbox.event.payload, now);
        // The number sent so far doubles as the frame's counter, so the first frame carries 0 and
        // a failed or undue write skips no number.
        if (SendFrame(&schedule, CMD_SERVER_FRAME, sent, now)) ++sent;
        // One check after both the poll and the write covers either failing. The run ends without
        // idle, as the file can no longer be relied on.
        if (Failed()) return EXIT_NO_FILE;
        for (int slot = 0; slot < kSlotCount; ++slot) {
            if (!SlotReportDue(&slots, slot, now)) continue;
            // Shown before it is marked, because the line is computed from the previous report's
            // count and time.
            ShowSlot(slots, slot, start, now);
            MarkSlotReported(&slots, slot, now);
        }
        PlatformSleep(kPollSleepMs);
    }
    // Written before the closing lines, so the bridge is told to stop first. It is -1 if the write
    // failed.
    int idleSeq = WriteIdle();
    for (int slot = 0; slot < kSlotCount; ++slot) {
        // Changes still marked pending when the loop ended get a last line here, so that the final
        // counts are shown.
        if (slots.pending[slot]) ShowSlot(slots, slot, start, now);
    }
    std::uint32_t ran = Elapsed(start, now);
    MailboxBlock last;
    // A slot table that came in is itself a change, so the block is read again only when there was
    // none.
    int quiet = slots.tables == 0 && ReadEventBlock(&Mailbox, &last) && std::memcmp(&first, &last, sizeof last) == 0;
    Begin(&result, "serve");
    Text(&result, "state", "stopped");
    Number(&result, "t_ms", ran);
    Number(&result, "sent", sent);
    Number(&result, "slot_tables", slots.tables);
    Open(&result, "slots", "; slot {slot}: {frames} frames");
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (!slots.reported[slot]) continue;
        Open(&result, nullptr, nullptr);
        Number(&result, "slot", slot);
        Number(&result, "count", slots.count[slot]);
        Number(&result, "frames", slots.frames[slot]);
        Close(&result);
    }
    Close(&result);
    Number(&result, "idle_seq", idleSeq);
    // JSON readers can work the rate out from sent and t_ms.
    Rate(&result, "rate", PerSecond(sent, ran))->inJson = 0;
    Sentence(&result,
             "stopped after {t_ms:seconds} s: sent {sent} frames ({rate}/s); {slot_tables} slot tables{slots}; "
             "wrote IDLE (seq={idle_seq})");
    if (slots.tables == 0) Sentence(&result, "\nno client frames arrived");
    Hint(&result, quiet);
    Show(&result);
    // Tested after the summary, so a failure while writing idle still leaves the counts on the
    // screen.
    if (Failed()) return EXIT_NO_FILE;
    if (slots.tables != 0) return EXIT_OK;
    return EXIT_NO_ANSWER;
}

// The server frames received: each second since `since`, or with a `state` all of the run.
static void ShowReceived(const FrameWatch &received, std::uint32_t sent, std::uint32_t start, std::uint32_t since,
                         std::uint32_t now, const char *state) {
    Result result;
    Begin(&result, "client");
    if (state) Text(&result, "state", state);
    Number(&result, "t_ms", Elapsed(start, now));
    Number(&result, "received", received.frames);
    // The closing line averages over the whole run, the others over the time since the last line.
    // With 150 frames received, 130 of them already reported, one second gives 20.0/s, while a run
    // of 10 s gives 15.0/s at the end.
    if (state) Rate(&result, "rate", PerSecond(received.frames, Elapsed(start, now)));
    else Rate(&result, "rate", PerSecond(received.frames - received.reportedFrames, Elapsed(since, now)));
    if (state)
        Sentence(&result,
                 "{state} after {t_ms:seconds} s: sent {sent} frames; received {received} server frames ({rate}/s)");
    else Sentence(&result, "{t_ms:clock} received {received} server frames ({rate}/s)");
    // Until a frame has come, lengths, counter and latency have no values to show, so they are
    // left out altogether.
    if (received.frames != 0) {
        Number(&result, "min_length", received.leastLength);
        Number(&result, "max_length", received.mostLength);
        Number(&result, "last_length", received.lastLength);
        Number(&result, "last_counter", received.lastCounter);
        Number(&result, "latency_ms", static_cast<std::int32_t>(received.lastLatency));
        Sentence(&result,
                 ", length {min_length}..{max_length}, counter {last_counter}, gaps {gaps} (missing {missing})");
        // Said only when it happened; the JSON carries the number in any case.
        if (received.backwards) Sentence(&result, ", counter went back");
        Sentence(&result, ", latency_ms={latency_ms}");
    }
    // The sentence above already refers to these and to sent. Fields are put into the text when
    // the result is shown, so they may be added later, and outside the branch they are present
    // even when nothing was received.
    Number(&result, "gaps", received.gaps);
    Number(&result, "missing", received.missing);
    Number(&result, "backwards", received.backwards);
    Number(&result, "sent", sent);
    if (!state) Sentence(&result, "; sent {sent}");
    Show(&result);
}

static int RunClient() {
    static FrameWatch received;
    std::uint32_t start = PlatformMilliseconds();
    if (std::strcmp(Options.arguments[0], "search") == 0) {
        int status = AskAndShow(SearchQuestion, nullptr, 1);
        if (status != EXIT_OK) return status;
        Server = Target{};
        std::memcpy(Server.address, Mailbox.event.payload, 4);
    } else {
        int status = FindServer(Options.arguments[0]);
        if (status != EXIT_OK) return status;
    }
    int status = AskAndShow(ConnectQuestion, &Server, 1);
    if (status != EXIT_OK) return status;
    Say("sending client frames as slot %u at %u/s (Ctrl+C stops)", Options.slot, Options.rate);

    FrameSchedule schedule;
    StartFrames(&schedule, Options.rate, PlatformMilliseconds());
    std::uint32_t sent = 0;
    std::uint32_t shownAt = PlatformMilliseconds();
    std::uint32_t now = shownAt;
    while (!Finished(start, now = PlatformMilliseconds()) && (Options.frames == 0 || sent < Options.frames)) {
        if (PollEvent(&Mailbox) && Mailbox.event.code == EVT_SERVER_FRAME)
            TrackServerFrame(&received, Mailbox.event.payload, now);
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
    Say("wrote IDLE (seq=%d)", idleSeq);
    if (Failed()) return EXIT_NO_FILE;
    return received.frames != 0 ? EXIT_OK : EXIT_NO_ANSWER;
}

// One setting as the bridge took it: its field, and with `shown` its line of the sentence.
static void AddSetting(Result *result, const Settings &settings, const SettingInfo &setting, int shown) {
    if (setting.kind == SETTING_HOSTS) {
        Open(result, setting.name, "{}");
        const SearchHost *hosts = SettingHosts(&settings, setting);
        for (int i = 0; i < SettingHostCount(&settings, setting); ++i) {
            if (i > 0) Text(result, nullptr, ", ")->inJson = 0;
            Text(result, nullptr, hosts[i].name);
        }
        Close(result);
    } else if (setting.kind == SETTING_TEXT && setting.isSecret) {
        Bool(result, setting.name, SettingIsSet(&settings, setting));
    } else if (setting.kind == SETTING_TEXT) {
        Text(result, setting.name, SettingText(&settings, setting));
    } else {
        Bool(result, setting.name, SettingSwitch(&settings, setting));
    }
    if (!shown) return;
    if (!SettingIsSet(&settings, setting))
        SentenceFormat(result, "\n[%s] %s: %s", setting.section, setting.key, setting.unset);
    else if (setting.kind == SETTING_SWITCH)
        SentenceFormat(result, "\n[%s] %s = yes", setting.section, setting.key);
    else if (setting.isSecret)
        SentenceFormat(result, "\n[%s] %s: set, not shown", setting.section, setting.key);
    else SentenceFormat(result, "\n[%s] %s = {%s}", setting.section, setting.key, setting.name);
}

// Reads quelmudp.ini in the current directory with the bridge's own parser, and shows what the
// bridge would take from it and every message it would show: the file's problems, and what each
// listed host name became, looked up with the bridge's own lookups and wait.
static_assert(sizeof kSettingsTable / sizeof kSettingsTable[0] + 3 <= kMostPieces,
              "a piece for each setting, and the file's, the messages' and the search hosts'");
static int RunSettings() {
    static Settings settings;
    static char hostLines[kMaxSearchHosts][kSearchListLineSize];
    int found = ReadSettingsFile(&settings);
    int unresolved = 0;
    if (settings.searchHostCount > 0) {
        // Windows looks names up only once its socket library has started; a failure to start
        // it shows as every name's failed lookup.
        const char *failure = nullptr;
        PlatformStartSockets(&failure);
        SetSearchList(settings.searchHosts, settings.searchHostCount);
        LookUpSearchList(0);
        AwaitSearchList();
    }
    Result result;
    Begin(&result, "settings");
    Text(&result, "file", kSettingsFileName);
    Bool(&result, "found", found);
    Sentence(&result, found                    ? "{file}: read"
                      : settings.messageCount ? "{file}: not read; the bridge runs with its defaults{messages}"
                                              : "{file}: not there; the bridge runs with its defaults");
    // Unread, the file sets nothing: the sentence says so rather than list the defaults.
    for (const SettingInfo &setting : kSettingsTable) AddSetting(&result, settings, setting, found);
    Open(&result, "messages", "\n{}");
    for (int i = 0; i < settings.messageCount; ++i) Text(&result, nullptr, settings.messages[i]);
    Close(&result);
    if (found) Sentence(&result, "{messages}");
    Open(&result, "search_hosts", "\n{}");
    for (int i = 0; SearchListLine(i, hostLines[i]); ++i) {
        Text(&result, nullptr, hostLines[i]);
        if (SearchList.entries[i].address == 0) ++unresolved;
    }
    Close(&result);
    Sentence(&result, "{search_hosts}");
    Show(&result);
    return found && settings.messageCount == 0 && unresolved == 0 ? EXIT_OK : EXIT_NO_ANSWER;
}

// The bridge's latest word on the router in its log ("Router: ..." and the lines joined to it),
// read into `latest`; empty when the log has none.
constexpr int kLogLineMost = 1024;
static void LatestRouterLine(std::FILE *log, char *latest, std::size_t size) {
    static char line[kLogLineMost];
    latest[0] = 0;
    while (std::fgets(line, sizeof line, log)) {
        const char *said = std::strstr(line, kRouterLineStart);
        if (!said) continue;
        std::snprintf(latest, size, "%s", said);
        latest[std::strcspn(latest, "\r\n")] = 0;
    }
}

// Asks the home router itself, as the bridge does but changing nothing there, for the outside
// address and where UDP 28000 goes; says whether that address is one friends can reach; and
// with a log, what the bridge last made of the router.
static int RunRouter() {
    static Settings settings;
    static RouterLook look;
    static char latest[kLogLineMost];
    int found = ReadSettingsFile(&settings);
    int answered = PlatformLookAtRouter(GAME_PORT, &look);
    std::uint32_t address = 0;
    // A router's "address" that does not read as one is refused, never shown as the address to tell.
    int isAddress = look.publicAddress[0] && ParseDottedAddress(look.publicAddress, &address);
    const char *range = isAddress ? NonGlobalRangeName(address) : nullptr;
    Result result;
    Begin(&result, "router");
    Bool(&result, "settings_file", found);
    Bool(&result, "open_router_port", settings.openRouterPort);
    Text(&result, "settings_name", kSettingsFileName)->inJson = 0;
    Sentence(&result, !found                   ? "no {settings_name} here: no bridge started here asks the router "
                                                 "(open_router_port = yes in its [network] section has it ask)"
                      : settings.openRouterPort ? "{settings_name}: open_router_port = yes: the bridge asks the router"
                                                : "{settings_name}: open_router_port is not yes: the bridge leaves the "
                                                  "router alone");
    Text(&result, "protocol", look.protocol);
    Text(&result, "router", look.router);
    Text(&result, "home", look.home);
    Text(&result, "public_address", range || !isAddress ? "" : look.publicAddress);
    Text(&result, "outside_address", look.publicAddress);
    Text(&result, "address_range", range ? range : "");
    static const char *const kForwardNames[] = {"unknown", "this_host", "another_host", "none"};
    Text(&result, "forward", kForwardNames[look.forward]);
    Text(&result, "forwarded_to", look.forwardedTo);
    Text(&result, "reason", look.reason);
    Number(&result, "port", GAME_PORT)->inJson = 0;
    if (!answered) {
        Sentence(&result, "\nrouter: {reason}: the router does not forward on request, or this host reaches it "
                          "through another");
    } else {
        Sentence(&result, look.router[0] ? "\nrouter: {protocol} at {router} answered" : "\nrouter: {protocol} answered");
        if (look.home[0]) Sentence(&result, "; this host is {home} on its network");
        if (!look.publicAddress[0])
            Sentence(&result, "\npublic address: the router did not tell it");
        else if (!isAddress)
            Sentence(&result, "\npublic address: the router's answer, {outside_address}, is not an address");
        else if (!range)
            Sentence(&result, "\npublic address: {public_address}, the address to tell friends");
        else
            Sentence(&result, "\noutside address: {outside_address}, not public ({address_range} range): the router "
                              "is itself behind another router or the provider's carrier-grade NAT, and friends "
                              "cannot reach this host through that address; a VPN that both ends join does");
        Sentence(&result, look.forward == FORWARD_TO_HOME    ? "\nUDP {port}: forwarded to this host ({forwarded_to})"
                          : look.forward == FORWARD_TO_OTHER ? "\nUDP {port}: forwarded to another host, {forwarded_to}"
                          : look.forward == FORWARD_NONE     ? "\nUDP {port}: not forwarded"
                                                             : "\nUDP {port}: not known ({reason})");
    }
    Text(&result, "log", settings.logFile);
    std::FILE *log = settings.logFile[0] && std::strcmp(settings.logFile, "-") != 0
                         ? std::fopen(settings.logFile, "r")
                         : nullptr;
    if (log) {
        LatestRouterLine(log, latest, sizeof latest);
        std::fclose(log);
        Text(&result, "line", latest);
        Sentence(&result, latest[0] ? "\nthe bridge's log, {log}, last said: {line}" : "\nno router line in {log} yet");
    }
    Show(&result);
    return answered ? EXIT_OK : EXIT_NO_ANSWER;
}

// --- The command line ------------------------------------------------------------------------

static const CommandInfo Commands[] = {
    {"addresses", RunAddresses, 0, 0, "addresses",
     "Shows the local addresses the bridge reported when it started. They stay in FDE.BIN only\n"
     "until the bridge posts its first other event.\n"
     "Exit: 0 shown, 1 no longer (or not yet) there, 3 no FDE.BIN.", 0},
    {"search", RunSearch, 0, 0, "search",
     "Asks the bridge to look for a server by broadcast and shows the address that answered.\n"
     "Waits %u ms (--timeout). Exit: 0 found, 1 not found.", kSearchTimeoutMs},
    {"ping", RunPing, 1, 0, "ping ADDRESS",
     "Pings the server bridge at ADDRESS (dotted IPv4, or a host name, looked up for its IPv4\n"
     "address) and shows the round trip as the game sees it, from writing the command to reading\n"
     "the answer. Waits %u ms (--timeout).\n"
     "Exit: 0 answered, 1 no answer or the name not found.", kPingTimeoutMs},
    {"connect", RunConnect, 1, 0, "connect ADDRESS",
     "Asks the bridge to join the server at ADDRESS (dotted IPv4, or a host name); it answers\n"
     "once a server frame arrives. Waits %u ms (--timeout).\n"
     "Exit: 0 joined, 1 not joined or the name not found.", kConnectTimeoutMs},
    {"serve", RunServe, 0, OPT_RATE | OPT_SIZE | OPT_FRAMES | OPT_DURATION,
     "serve [--rate HZ] [--size BYTES] [--frames N] [--duration SECONDS]",
     "Plays a server game: writes server frames (--size 41..4092 bytes, default 64) at --rate\n"
     "per second (1..%u, default 20), each carrying a counter and the time it was written, and\n"
     "shows the clients' slots as they change: frame count, rate, the latest frame's counter\n"
     "and its age (meaningful when both games share a clock). Stops after --frames frames,\n"
     "after --duration seconds or on Ctrl+C, then writes the idle command.\n"
     "Exit: 0 when client frames arrived, 1 when none did.", kMostRate},
    {"client", RunClient, 1, OPT_RATE | OPT_FRAMES | OPT_DURATION | OPT_SLOT,
     "client ADDRESS|search [--slot N] [--rate HZ] [--frames N] [--duration SECONDS]",
     "Plays a client game: joins ADDRESS (dotted IPv4 or a host name) or the server a search\n"
     "finds, then writes 64-byte client frames for --slot (0..8, default 0) at --rate per second\n"
     "(1..%u, default 20) and shows the server frames received each second: rate, lengths, the\n"
     "counters' gaps, age.\n"
     "Stops after --frames frames, after --duration seconds (counted from the start, search and\n"
     "join included) or on Ctrl+C, then writes the idle command.\n"
     "Exit: 0 when server frames arrived, 1 when the name, the search, the join or the frames\n"
     "failed.", kMostRate},
    {"settings", RunSettings, 0, 0, "settings",
     "Shows what the bridge takes from quelmudp.ini in the current directory, and every problem\n"
     "it finds there, in the bridge's words: the listed host names are looked up as the bridge\n"
     "looks them up when it starts (waiting at most %u ms), each shown as it would show it.\n"
     "Reads no FDE.BIN.\n"
     "Exit: 0 read without problems, 1 not there, with problems, or a name not found.", kSearchWaitMs},
    {"router", RunRouter, 0, 0, "router",
     "Asks the home router, by UPnP or NAT-PMP as the bridge does, for its public address (the\n"
     "one to tell friends, or why it reaches nobody) and whether UDP 28000 is forwarded to this\n"
     "host, changing nothing there; with a [log] file in quelmudp.ini, also the bridge's latest\n"
     "Router: line. NAT-PMP tells a forward only by making one, so over NAT-PMP it is not asked.\n"
     "Reads no FDE.BIN. Exit: 0 a router answered, 1 none did.", 0},
    {"idle", RunIdle, 0, 0, "idle", "Writes the idle command: the bridge stops serving or playing a client.", 0},
    {"quit", RunQuit, 0, 0, "quit", "Writes the quit command: the bridge ends the game and itself.", 0},
    {"watch", RunWatch, 0, OPT_DURATION, "watch [--duration SECONDS]",
     "Shows the event block as it is, then every event as it arrives, one line each, with the\n"
     "seconds since the start. Runs for --duration seconds or until Ctrl+C.\n"
     "Exit: 0 when an event arrived, 1 when none did.", 0},
};

static void ShowUsage(std::FILE *out) {
    std::fprintf(out,
                 "usage: quelmctl [--file PATH] [--json] [--timeout MS] COMMAND [ARGS]\n"
                 "\n"
                 "Takes the game's place at a bridge's FDE.BIN: the one in the current directory (run\n"
                 "quelmctl in the folder the bridge runs in), or the file --file names.\n"
                 "\n"
                 "commands:\n");
    for (const CommandInfo &command : Commands) std::fprintf(out, "  %s\n", command.synopsis);
    std::fprintf(out,
                 "\n"
                 "  --file PATH    the mailbox file (default FDE.BIN); it is never created\n"
                 "  --json         every line printed is one JSON object\n"
                 "  --timeout MS   how long search, ping and connect wait for an answer\n"
                 "  --help         this text; COMMAND --help tells more of one command\n"
                 "  --version      quelmctl's version, which is the bridge's it was built with\n"
                 "\n"
                 "exit: 0 success, 1 no answer or nothing found, 2 usage error, 3 no usable FDE.BIN\n"
                 "\n"
                 "Named quelm.exe (or quelm), or given -tcpip, quelmctl acts as the game a bridge launches:\n"
                 "-serve, -join, -join=ADDRESS, -rate=HZ, -size=BYTES, -slot=N, -frames=N, -quit-after=N,\n"
                 "-duration=SECONDS; it tells what it does on standard output as 'game: ...' lines.\n");
}

// Names must match exactly, case included; null for an unknown one.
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

// A new entry also needs its branch in SetOption, a name shorter than ParseCommandLine's 32-byte
// buffer and, if its bit is not 0, that bit in the commands that accept it.
static const OptionInfo OptionTable[] = {
    {"--file", 0, 1},        {"--json", 0, 0},         {"--timeout", 0, 1},          {"--help", 0, 0},
    {"--rate", OPT_RATE, 1}, {"--size", OPT_SIZE, 1},  {"--frames", OPT_FRAMES, 1}, {"--duration", OPT_DURATION, 1},
    {"--slot", OPT_SLOT, 1},  {"--version", 0, 0},
};

// Each value is checked before it is stored. An option given twice keeps the last value.
static int SetOption(const OptionInfo &option, const char *value) {
    std::uint32_t number = 0;
    const char *name = option.name;
    if (std::strcmp(name, "--file") == 0) {
        // An empty path can come from "--file=" with nothing after it.
        if (*value == 0) return UsageError("--file needs a path");
        Options.path = value;
    } else if (std::strcmp(name, "--json") == 0) {
        Options.json = 1;
    } else if (std::strcmp(name, "--help") == 0) {
        Options.help = 1;
    } else if (std::strcmp(name, "--version") == 0) {
        Options.version = 1;
    } else if (std::strcmp(name, "--timeout") == 0) {
        if (!ParseNumber(value, 1, 3600000, &number))
            return UsageError("--timeout takes milliseconds, 1 to 3600000: '%s'", value);
        Options.timeoutMs = number;
    } else if (std::strcmp(name, "--rate") == 0) {
        if (!ParseNumber(value, 1, kMostRate, &number))
            return UsageError("--rate takes frames a second, 1 to %u: '%s'", kMostRate, value);
        Options.rate = number;
    } else if (std::strcmp(name, "--size") == 0) {
        if (!ParseNumber(value, kConnectAnswerMinimum, kPayloadSize, &number))
            return UsageError("--size takes bytes, %u to %u: '%s'", kConnectAnswerMinimum, kPayloadSize, value);
        Options.size = static_cast<std::uint16_t>(number);
    } else if (std::strcmp(name, "--frames") == 0) {
        if (!ParseNumber(value, 1, 0xFFFFFFFFu, &number))
            return UsageError("--frames takes a count above 0: '%s'", value);
        Options.frames = number;
    } else if (std::strcmp(name, "--duration") == 0) {
        // ParseSeconds gives milliseconds: 2.5 becomes 2500.
        if (!ParseSeconds(value, &number))
            return UsageError("--duration takes seconds above 0 (e.g. 10 or 2.5): '%s'", value);
        Options.durationMs = number;
    } else if (std::strcmp(name, "--slot") == 0) {
        if (!ParseNumber(value, 0, kSlotCount - 1, &number) && !ParseNumber(value, kSlotAlias, kSlotAlias, &number))
            return UsageError("--slot takes 0 to 8 (or 65535, the other name of 8): '%s'", value);
        // 65535 is kept as it was given and goes into the frames that way, not turned into 8.
        Options.slot = static_cast<std::uint16_t>(number);
    }
    // Options that every command takes have bit 0 and leave no trace here, so CheckCommand cannot
    // refuse them.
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
        // Parsing stops at the first error, so without this pass "quelmctl bogus --json" would
        // report the unknown command as plain text.
        if (std::strcmp(argv[i], "--json") == 0) Options.json = 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strcmp(argument, "-h") == 0) argument = "--help";
        // A lone "-" counts as a word, not as an option.
        if (argument[0] != '-' || argument[1] == 0) {
            if (!Options.command) {
                Options.command = argument;
                Chosen = FindCommand(argument);
                // Leaving here guarantees that Chosen is set whenever Options.command is, which
                // the branches below depend on.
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
        // A longer name is cut to 31 characters, more than any name in the table has, so it still
        // ends as an unknown option.
        if (length >= sizeof name) length = sizeof name - 1;
        // For "--rate=20" the name is the 6 characters before the sign and the value is what
        // follows it.
        std::memcpy(name, argument, length);
        name[length] = 0;
        const OptionInfo *option = nullptr;
        for (const OptionInfo &candidate : OptionTable) {
            if (std::strcmp(candidate.name, name) == 0) option = &candidate;
        }
        if (!option) return UsageError("no option '%s'", argument);
        const char *value = "";
        // Without "=" the next word is the value whatever it looks like, even one that begins with
        // a dash; i moves past it so that it is not parsed again.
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
    if (LooksLikeAddress(target) && !ParseAddress(target, address))
        return UsageError("'%s' is not a dotted IPv4 address such as 198.18.0.1", target);
    if (!target[0]) return UsageError("an empty word is not an address or a host name");
    if (std::strlen(target) >= kSearchHostNameSize)
        return UsageError("'%.40s...' is longer than a host name can be (%d characters)", target,
                          kSearchHostNameSize - 1);
    return EXIT_OK;
}

static int ShowVersion() {
    Result result;
    Begin(&result, nullptr);
    Text(&result, "program", "quelmctl");
    Text(&result, "version", QUELM_VERSION);
    Sentence(&result, "{program} {version}");
    Show(&result);
    return EXIT_OK;
}

int main(int argc, char **argv) {
    // Comes first because the bridge passes options of its own, which ParseCommandLine would
    // refuse as unknown.
    if (IsGameInvocation(argc, argv)) return RunGame(argc, argv);

    int status = ParseCommandLine(argc, argv);
    if (status != EXIT_OK) return status;
    // Version and help are answered before CheckCommand, so they work without a command or with
    // its words missing.
    if (Options.version) return ShowVersion();
    if (Options.help) {
        if (!Chosen) {
            ShowUsage(stdout);
        } else {
            std::printf("usage: quelmctl [--file PATH] [--json] [--timeout MS] %s\n\n", Chosen->synopsis);
            // The number is passed even for a help text without %u, as printf ignores surplus
            // arguments. A percent sign meant literally in a help text has to be doubled.
            std::printf(Chosen->help, Chosen->helpNumber);
            std::printf("\n");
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

    // These two read the settings and the log, not the mailbox, so they must run before its
    // opening could fail.
    if (Chosen->run == RunSettings || Chosen->run == RunRouter) return Chosen->run();
    int opened = OpenGameMailbox(&Mailbox, Options.path);
    if (opened != MAILBOX_OPEN) return FileError(opened);
    // Installed only for commands that use the mailbox, whose loops watch the flag; until here
    // Ctrl+C ends the program in the usual way.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    status = Chosen->run();
    CloseGameMailbox(&Mailbox);
    return status;
}
