// tools/game_mailbox.h: the game's side of FDE.BIN for quelmctl: opening the file without
// creating it, writing commands the way the game does, noticing new events, and keeping count
// of the frames that pass.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "protocol/wire.h"
#include "tools/game_frames.h"

// The bridge takes one command a tick (a sleep, then a little work): a command written sooner
// after the last one could replace it unseen. A millisecond more than the sleep still lets a
// game play at 72 frames a second, as the real one does; a late tick (the address check
// reads no command) can then let one frame replace the one before it, which is the mailbox's
// nature.
constexpr std::uint32_t kCommandSpacingMs = kTickSleepMs + 1;
constexpr std::uint32_t kMostRate = 1000 / kCommandSpacingMs;  // frames a second: one command a spacing
static_assert(kMostRate >= 72, "the game writes 72 frames a second");
constexpr std::uint32_t kPollSleepMs = 1;
constexpr std::uint32_t kReportIntervalMs = 1000;

// Our waits run a second longer than the bridge's own, so that an answer posted at the very
// end of its wait is still seen: the bridge takes the command up to two ticks late, and its
// wait ends on a step of its own.
constexpr std::uint32_t kAnswerMarginMs = 1000;
constexpr std::uint32_t kSearchTimeoutMs = kSearchWaitMs + kAnswerMarginMs;
constexpr std::uint32_t kPingTimeoutMs = kPingWaitMs + kAnswerMarginMs;
constexpr std::uint32_t kConnectTimeoutMs = kConnectWaitMs + kAnswerMarginMs;

// Results of OpenGameMailbox.
constexpr int MAILBOX_OPEN = 0;
constexpr int MAILBOX_MISSING = 1;
constexpr int MAILBOX_SHORT = 2;
constexpr int MAILBOX_FAILED = 3;

struct GameMailbox {
    PlatformFile file;
    long fileSize;                 // as found at open
    std::uint16_t commandSeq;      // the seq last written, or found in the file at open
    int commandsWritten;
    std::uint32_t lastCommandAt;   // milliseconds, when the last command was written
    int failed;                    // a read or write of the file went wrong
    MailboxBlock event;            // the event block as last read
};

// Opens `path` only when it already exists and holds both blocks; reads the command seq and
// the event block as they are. Returns one of the MAILBOX_ values.
int OpenGameMailbox(GameMailbox *mailbox, const char *path);
void CloseGameMailbox(GameMailbox *mailbox);

// Reads the whole event block into `block` (1 when the read went well).
int ReadEventBlock(GameMailbox *mailbox, MailboxBlock *block);
// Looks at the event seq; when it changed, reads the block into mailbox->event and returns how
// many events the change stands for (1 normally, more when some were overwritten unseen).
// Returns 0 when nothing new arrived.
int PollEvent(GameMailbox *mailbox);

// Sleeps until another command may be written.
void WaitCommandSpacing(GameMailbox *mailbox);
// Writes code and the first `length` payload bytes, then a fresh seq. Keeps the spacing
// itself. Returns 1 when both writes went through whole.
int WriteCommand(GameMailbox *mailbox, std::uint16_t code, const std::uint8_t *payload, std::uint32_t length);

// The frames this tool writes: `payload` is the command payload.
void BuildServerFrame(std::uint8_t *payload, std::uint16_t length, std::uint32_t counter, std::uint32_t now);
void BuildClientFrame(std::uint8_t *payload, std::uint16_t slot, std::uint32_t counter, std::uint32_t now);

const char *CommandName(std::uint16_t code);
const char *EventName(std::uint16_t code);

// Dotted IPv4 text to its four bytes, first octet first; 1 when the text is exactly that.
int ParseAddress(const char *text, std::uint8_t *bytes);
// The addresses of an EVT_ADDRESSES payload as text, each after a space; returns how many
// (a count above the most the bridge reports is cut to that).
constexpr int kAddressListSize = kMaxReportedAddresses * kDottedTextSize + 1;
std::uint32_t ListAddresses(const std::uint8_t *payload, char *list);
// Decimal digits only, `least` to `most`; 1 when the text is exactly such a number.
int ParseNumber(const char *text, std::uint32_t least, std::uint32_t most, std::uint32_t *value);
// Seconds, whole or with up to three decimals, above zero, as milliseconds.
int ParseSeconds(const char *text, std::uint32_t *milliseconds);

// Milliseconds from `since` to `now` across the wrap of the clock.
inline std::uint32_t Elapsed(std::uint32_t since, std::uint32_t now) { return now - since; }

// Frames at a steady rate: frame n falls due n periods after the start.
struct FrameSchedule {
    std::uint32_t rate;
    std::uint32_t start;
    std::uint32_t scheduled;   // frames written since the start
};

void StartFrames(FrameSchedule *schedule, std::uint32_t rate, std::uint32_t now);
// 1 when the next frame is due. After a stall the schedule starts again from `now` rather than
// catching up in a burst the bridge could not take.
int FrameDue(FrameSchedule *schedule, std::uint32_t now);
inline void FrameWritten(FrameSchedule *schedule) { ++schedule->scheduled; }

// --- Counting what passes ------------------------------------------------------------------

// The clients' slots as the server game sees them through its slot tables. A slot whose count
// changed is "pending" until it is reported; reports of one slot are kept a second apart.
struct SlotWatch {
    int tables;                                 // slot tables seen
    std::uint16_t count[kSlotCount];            // frameCount in the latest table
    std::uint32_t counter[kSlotCount];          // frame counter in the latest frame head
    std::uint32_t latency[kSlotCount];          // our clock at arrival minus the writer's stamp
    std::uint32_t frames[kSlotCount];           // frames stored since the start, across wraps
    int pending[kSlotCount];
    int reported[kSlotCount];                   // reported at least once
    std::uint32_t reportedAt[kSlotCount];
    std::uint32_t reportedFrames[kSlotCount];   // frames[] at the last report
};

// Takes the counts of a slot table already there at the start as the ground to count from:
// a bridge keeps its table from one serving run to the next.
void BaselineSlotTable(SlotWatch *watch, const MailboxBlock &current);
void TrackSlotTable(SlotWatch *watch, const std::uint8_t *payload, std::uint32_t now);
// 1 when `slot` changed and may be reported now: its first change at once, later ones at
// most once per interval.
int SlotReportDue(const SlotWatch *watch, int slot, std::uint32_t now);
void MarkSlotReported(SlotWatch *watch, int slot, std::uint32_t now);

// The server frames a client game receives.
struct FrameWatch {
    std::uint32_t frames;
    std::uint16_t lastLength;
    std::uint16_t leastLength;
    std::uint16_t mostLength;
    std::uint32_t lastCounter;
    std::uint32_t gaps;          // times the counter jumped forward by more than one
    std::uint32_t missing;       // counters skipped by those jumps
    std::uint32_t backwards;     // times the counter did not move forward
    std::uint32_t lastLatency;   // our clock at arrival minus the stamp; meaningful on one host only
    std::uint32_t reportedFrames;
    std::uint32_t reportedAt;
};

void TrackServerFrame(FrameWatch *watch, const std::uint8_t *payload, std::uint32_t now);
