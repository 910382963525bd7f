// log/log.cpp: the bridge's log file: stamped lines written straight through, one write each,
// and the file set aside as <name>.1 when it is full.
#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/outside_text.h"
#include "platform/platform.h"

constexpr char kStandardErrorName[] = "-";
constexpr char kStandardErrorWords[] = "standard error";
constexpr char kRotatedSuffix[] = ".1";
constexpr int kStampLength = 24;  // "YYYY-MM-DD HH:MM:SS.mmm "
// Windows' MAX_PATH: no longer name reaches its file calls anyway.
constexpr int kNameSize = 260;
constexpr int kReasonSize = 256;  // room for the platform's words in the texts below

constexpr int kReasonLineSize = kNameSize + kReasonSize + 32;  // "renaming it to <name>.1: <reason>"
constexpr int kNoticeSize = kNameSize + kReasonLineSize + 48;  // "Log <name>: <reason>; <after>"

// The log's whole state; ResetLog puts it back as at process start.
//
// The worker turns the log off when a write fails, and the main thread closes it at shutdown
// while an ended worker may stand between two platform calls: `on` and `file` are atomic for
// that, and a relaxed load of `on` is the one plain read LogEnabled costs. `busy` is the line
// writer's own flag: the worker holds it while it formats and writes a line. The closing line
// the main thread writes after ending the worker is left out when the worker holds it (ended
// mid-line), instead of overwriting the line being written.
struct LogState {
    std::atomic<int> on;                            // lines are written
    std::atomic<PlatformFile> file{kNoFile};        // the open file, or standard error
    std::atomic<int> busy;                          // a line is being written
    int toStandardError;                            // set by LogOpen: no rotation, and the file is never closed
    std::uint64_t size;                             // bytes in the current file, what it held when opened included
    std::uint64_t rotationSize = kLogRotationSize;  // a test may set a smaller one
    std::uint64_t nextRename;                       // the size at which the full file is next set aside
    int renameFailed;                               // a rename failed since the file was last set aside
    std::uint64_t setAsideSize = kLogRotationSize;  // bytes in the .1 this log made; a full one if not its
    std::uint32_t dropped;                          // lines standard error took no room for, not yet told
    char name[kNameSize];                           // as LogOpen was given it
    char rotatedName[kNameSize + sizeof kRotatedSuffix];  // the name with .1 added
    char text[kLogLineSize + 1];                          // the line being written; +1 for vsnprintf's terminator
    char reason[kReasonLineSize];                         // why the full file could not be set aside
    char notice[kNoticeSize];                             // for the player: the log stopped, or went on another way
    int noticeUntold;                                     // notice is not yet taken by TakeLogNotice
};
static LogState Log;

static const char *LogDisplayName() { return Log.toStandardError ? kStandardErrorWords : Log.name; }

// Writes `value` as `digits` decimal digits followed by `after`; returns the next position.
static char *PutNumber(char *at, int value, int digits, char after) {
    if (value < 0) value = 0;
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at[digits] = after;
    return at + digits + 1;
}

static void WriteStamp(char *at) {
    LocalTime now;
    PlatformLocalTime(&now);
    at = PutNumber(at, now.year, 4, '-');
    at = PutNumber(at, now.month, 2, '-');
    at = PutNumber(at, now.day, 2, ' ');
    at = PutNumber(at, now.hour, 2, ':');
    at = PutNumber(at, now.minute, 2, ':');
    at = PutNumber(at, now.second, 2, '.');
    PutNumber(at, now.millisecond, 3, ' ');
}

static void CloseLogFile() {
    PlatformFile file = Log.file.exchange(kNoFile, std::memory_order_relaxed);
    if (!Log.toStandardError) PlatformCloseFile(file);
}

// Keeps the line "Log <name>: <reason>; <after>" for the worker to show (TakeLogNotice); a line
// not yet taken is replaced.
static void KeepNotice(const char *reason, const char *after) {
    std::snprintf(Log.notice, sizeof Log.notice, "Log %s: %s; %s", LogDisplayName(), reason, after);
    Log.noticeUntold = 1;
}

// Turns the log off and says why, once: nothing is written after this until a new LogOpen.
static void StopLogging(const char *reason) {
    Log.on.store(0, std::memory_order_relaxed);
    CloseLogFile();
    KeepNotice(reason, "logging stopped");
}

const char *TakeLogNotice() {
    if (!Log.noticeUntold) return nullptr;
    Log.noticeUntold = 0;
    return Log.notice;
}

// A full file that cannot be set aside (another program holds <name>.1) is written on, and
// setting it aside is tried again each time it has grown by this much. The log stops before the
// file and the .1 it could not replace hold more than three times the rotation size together:
// twice it in the file when the .1 was set aside on time, less when the .1 is itself a file set
// aside late.
constexpr std::uint64_t kRenameRetryDivisor = 16;
constexpr std::uint64_t kLogDiskRotations = 3;

// Sets the full file aside as <name>.1 and begins an empty one under the name, before a line of
// `lineLength` bytes. Closed first: Windows renames no file that its writer holds open without
// sharing it for deletion.
static int StartNextFile(std::uint32_t lineLength) {
    CloseLogFile();
    const char *reason = "";
    if (!PlatformRenameFile(Log.name, Log.rotatedName, &reason)) {
        // The name tells the player which file another program holds.
        std::snprintf(Log.reason, sizeof Log.reason, "renaming it to %s: %s", Log.rotatedName, reason);
        // The file's share of the bound; none when the .1 holds it all (a file that was already
        // that large when the log was opened, then set aside).
        std::uint64_t whole = kLogDiskRotations * Log.rotationSize;
        std::uint64_t bound = Log.setAsideSize < whole ? whole - Log.setAsideSize : 0;
        if (Log.size + lineLength > bound) {
            StopLogging(Log.reason);
            return 0;
        }
        if (!Log.renameFailed) KeepNotice(Log.reason, "writing on in the same file");
        Log.renameFailed = 1;
        std::uint64_t step = Log.rotationSize / kRenameRetryDivisor;
        Log.nextRename = Log.size + (step > 0 ? step : 1);
        if (Log.nextRename > bound) Log.nextRename = bound;  // tried, and stopped, before the bound is passed
        reason = "";
    } else {
        Log.renameFailed = 0;
        Log.nextRename = Log.rotationSize;
        Log.setAsideSize = Log.size;
    }
    PlatformFile next = PlatformOpenAppendFile(Log.name, &reason);
    if (next == kNoFile) {
        StopLogging(reason);
        return 0;
    }
    Log.file.store(next, std::memory_order_relaxed);
    Log.size = PlatformFileSize(next);  // 0 after a rename, unless another program made one meanwhile
    return 1;
}

int LogOpen(const char *fileName, const char **failureText) {
    LogClose();
    int toStandardError = std::strcmp(fileName, kStandardErrorName) == 0;
    if (std::strlen(fileName) + sizeof kRotatedSuffix > sizeof Log.name) {
        *failureText = "the name is too long";
        return 0;
    }
    const char *reason = "";
    PlatformFile file = toStandardError ? PlatformStandardError(&reason) : PlatformOpenAppendFile(fileName, &reason);
    if (file == kNoFile) {
        *failureText = reason;
        return 0;
    }
    std::snprintf(Log.name, sizeof Log.name, "%s", fileName);
    std::snprintf(Log.rotatedName, sizeof Log.rotatedName, "%s%s", fileName, kRotatedSuffix);
    Log.toStandardError = toStandardError;
    Log.size = toStandardError ? 0 : PlatformFileSize(file);
    Log.nextRename = Log.rotationSize;
    Log.renameFailed = 0;
    Log.setAsideSize = Log.rotationSize;
    Log.dropped = 0;
    Log.file.store(file, std::memory_order_relaxed);
    Log.on.store(1, std::memory_order_relaxed);
    return 1;
}

int LogEnabled() { return Log.on.load(std::memory_order_relaxed); }

// The count of dropped lines, told in a line of its own. Its room holds the stamp, the longest
// count (ten digits), the longest name and a two-byte line end, so it is never cut.
constexpr char kDroppedFormat[] = "%.*slog: %u line%s dropped: %s had no room%s";
constexpr int kLongestCountDigits = 10;  // 4294967295
constexpr int kLongestLineEnd = 2;       // "\r\n"
constexpr std::size_t kDroppedLineSize =
    kStampLength + sizeof kDroppedFormat + kLongestCountDigits + 1 + kNameSize + kLongestLineEnd;
static_assert(kNameSize >= sizeof kStandardErrorWords, "the dropped line's room holds either name");

// Writes the stamped line in Log.text; standard error with no room drops it, and the count is
// told in the first line that gets through.
static void WriteLogText(std::uint32_t lineLength) {
    if (!Log.toStandardError && Log.size > 0 && Log.size + lineLength > Log.nextRename && !StartNextFile(lineLength))
        return;
    const char *reason = "";
    int dropped = 0;
    PlatformFile file = Log.file.load(std::memory_order_relaxed);
    if (Log.dropped > 0) {
        char told[kDroppedLineSize];
        int formatted = std::snprintf(told, sizeof told, kDroppedFormat, kStampLength, Log.text,
                                      static_cast<unsigned>(Log.dropped), Log.dropped == 1 ? "" : "s",
                                      LogDisplayName(), PlatformLineEnd());
        // What snprintf would have written is not what it wrote: never more than the buffer holds.
        std::size_t length = formatted < 0 ? 0 : static_cast<std::size_t>(formatted);
        if (length > sizeof told - 1) length = sizeof told - 1;
        if (!PlatformAppendFile(file, told, static_cast<std::uint32_t>(length), &dropped, &reason)) {
            StopLogging(reason);
            return;
        }
        if (dropped) {
            ++Log.dropped;
            return;
        }
        Log.dropped = 0;
    }
    if (!PlatformAppendFile(file, Log.text, lineLength, &dropped, &reason)) {
        StopLogging(reason);
        return;
    }
    if (dropped) {
        if (Log.dropped++ == 0) KeepNotice("no room", "lines are dropped until it takes them again");
        return;
    }
    Log.size += lineLength;
}

void LogLine(const char *format, ...) {
    if (!Log.on.load(std::memory_order_relaxed)) return;
    if (Log.busy.exchange(1, std::memory_order_acquire)) return;
    WriteStamp(Log.text);
    const char *lineEnd = PlatformLineEnd();
    std::size_t lineEndLength = std::strlen(lineEnd);
    std::size_t room = kLogLineSize - kStampLength - lineEndLength;
    char *text = Log.text + kStampLength;
    std::va_list arguments;
    va_start(arguments, format);
    int formatted = std::vsnprintf(text, room + 1, format, arguments);
    va_end(arguments);
    std::size_t length = formatted < 0 ? 0 : static_cast<std::size_t>(formatted);
    if (length > room) length = room;
    MakeOutsideTextSafe(text, length);
    std::memcpy(text + length, lineEnd, lineEndLength);
    WriteLogText(static_cast<std::uint32_t>(kStampLength + length + lineEndLength));
    Log.busy.store(0, std::memory_order_release);
}

void LogClose() {
    Log.on.store(0, std::memory_order_relaxed);
    CloseLogFile();
}

void ResetLog() {
    LogClose();
    Log.noticeUntold = 0;
    Log.toStandardError = 0;
    Log.size = 0;
    Log.nextRename = kLogRotationSize;
    Log.renameFailed = 0;
    Log.setAsideSize = kLogRotationSize;
    Log.dropped = 0;
    Log.busy.store(0);
    Log.rotationSize = kLogRotationSize;
    Log.name[0] = 0;
    Log.rotatedName[0] = 0;
}

void SetLogRotationSize(std::uint32_t bytes) {
    Log.rotationSize = bytes;
    Log.nextRename = bytes;
    Log.setAsideSize = bytes;
}

// --- Lines that come in floods ---------------------------------------------------------------

static void CloseRepeatMinute(LogRepeat *kind, std::uint32_t now) {
    if (!WindowOver(kind->minute, kLogRepeatWindowMs, now)) return;
    if (kind->held)
        LogLine("%s: %u more in the last %u s", kind->what, static_cast<unsigned>(kind->held),
                static_cast<unsigned>(WindowSeconds(kind->minute, now)));
    kind->minute = TimeWindow{};
    kind->written = kind->held = 0;
}

void LogRepeated(LogRepeat *kind, const char *format, ...) {
    if (!Log.on.load(std::memory_order_relaxed)) return;
    std::uint32_t now = PlatformMilliseconds();
    CloseRepeatMinute(kind, now);
    if (!kind->minute.open) OpenWindow(&kind->minute, now);
    if (kind->written >= kind->burst) {
        ++kind->held;
        return;
    }
    ++kind->written;
    char text[kLogLineSize];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    LogLine("%s", text);
}

void LogRepeatClose(LogRepeat *kind) {
    if (!Log.on.load(std::memory_order_relaxed)) return;
    CloseRepeatMinute(kind, PlatformMilliseconds());
}

void LogRepeatReset(LogRepeat *kind) {
    kind->minute = TimeWindow{};
    kind->written = kind->held = 0;
}
