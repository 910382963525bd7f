// log/log.cpp: the bridge's log file: stamped lines written straight through, one write each,
// and the file set aside as <name>.1 when it is full.
#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

constexpr char kStandardErrorName[] = "-";
constexpr char kStandardErrorWords[] = "standard error";
constexpr char kRotatedSuffix[] = ".1";
constexpr int kStampLength = 24;  // "YYYY-MM-DD HH:MM:SS.mmm "
// Windows' MAX_PATH: no longer name reaches its file calls anyway.
constexpr int kNameSize = 260;
constexpr int kReasonSize = 256;  // room for the platform's words in the texts below

// The worker turns the log off when a write fails, and the main thread closes it at shutdown
// while an ended worker may stand between two platform calls: these two are atomic for that,
// and a relaxed load is the one plain read LogEnabled costs.
static std::atomic<int> LogOn;
static std::atomic<PlatformFile> LogFile{kNoFile};
static int LogToStandardError;  // set by LogOpen: no rotation, and the file is never closed
static std::uint64_t LogSize;   // bytes in the current file, what it held when opened included
static std::uint64_t LogRotationSize = kLogRotationSize;
static char LogName[kNameSize];
static char LogRotatedName[kNameSize + sizeof kRotatedSuffix];
static char LogText[kLogLineSize + 1];                 // the line being written; +1 for vsnprintf's terminator
static char LogReason[kNameSize + kReasonSize + 32];  // why the full file could not be set aside
static char LogStoppedLine[kNameSize + sizeof LogReason + 48];  // the error line when logging stops
static int LogStopUntold;  // LogStoppedLine is not yet taken by TakeLogStop
static std::uint64_t LogNextRename;  // the size at which the full file is next set aside
static int LogRenameFailed;          // a rename failed since the file was last set aside
// Bytes in the <name>.1 this log last made; the rotation size for one it did not make.
static std::uint64_t LogSetAsideSize = kLogRotationSize;
static std::uint32_t LogDropped;     // lines standard error took no room for, not yet told
// The line writer's own flag: the worker holds it while it formats and writes a line. The
// closing line the main thread writes after ending the worker is left out when the worker
// holds it (ended mid-line), instead of overwriting the line being written.
static std::atomic<int> LogBusy;

static const char *LogDisplayName() { return LogToStandardError ? kStandardErrorWords : LogName; }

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
    PlatformFile file = LogFile.exchange(kNoFile, std::memory_order_relaxed);
    if (!LogToStandardError) PlatformCloseFile(file);
}

// Keeps the line "Log <name>: <reason>; <after>" for the worker to show (TakeLogStop); a line
// not yet taken is replaced.
static void TellPlayer(const char *reason, const char *after) {
    std::snprintf(LogStoppedLine, sizeof LogStoppedLine, "Log %s: %s; %s", LogDisplayName(), reason, after);
    LogStopUntold = 1;
}

// Turns the log off and says why, once: nothing is written after this until a new LogOpen.
static void StopLogging(const char *reason) {
    LogOn.store(0, std::memory_order_relaxed);
    CloseLogFile();
    TellPlayer(reason, "logging stopped");
}

const char *TakeLogStop() {
    if (!LogStopUntold) return nullptr;
    LogStopUntold = 0;
    return LogStoppedLine;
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
    if (!PlatformRenameFile(LogName, LogRotatedName, &reason)) {
        // The name tells the player which file another program holds.
        std::snprintf(LogReason, sizeof LogReason, "renaming it to %s: %s", LogRotatedName, reason);
        // The file's share of the bound; none when the .1 holds it all (a file that was already
        // that large when the log was opened, then set aside).
        std::uint64_t whole = kLogDiskRotations * LogRotationSize;
        std::uint64_t bound = LogSetAsideSize < whole ? whole - LogSetAsideSize : 0;
        if (LogSize + lineLength > bound) {
            StopLogging(LogReason);
            return 0;
        }
        if (!LogRenameFailed) TellPlayer(LogReason, "writing on in the same file");
        LogRenameFailed = 1;
        std::uint64_t step = LogRotationSize / kRenameRetryDivisor;
        LogNextRename = LogSize + (step > 0 ? step : 1);
        if (LogNextRename > bound) LogNextRename = bound;  // tried, and stopped, before the bound is passed
        reason = "";
    } else {
        LogRenameFailed = 0;
        LogNextRename = LogRotationSize;
        LogSetAsideSize = LogSize;
    }
    PlatformFile next = PlatformOpenAppendFile(LogName, &reason);
    if (next == kNoFile) {
        StopLogging(reason);
        return 0;
    }
    LogFile.store(next, std::memory_order_relaxed);
    LogSize = PlatformFileSize(next);  // 0 after a rename, unless another program made one meanwhile
    return 1;
}

int LogOpen(const char *fileName, const char **failureText) {
    LogClose();
    int toStandardError = std::strcmp(fileName, kStandardErrorName) == 0;
    if (std::strlen(fileName) + sizeof kRotatedSuffix > sizeof LogName) {
        *failureText = "the name is too long";
        return 0;
    }
    const char *reason = "";
    PlatformFile file = toStandardError ? PlatformStandardError(&reason) : PlatformOpenAppendFile(fileName, &reason);
    if (file == kNoFile) {
        *failureText = reason;
        return 0;
    }
    std::snprintf(LogName, sizeof LogName, "%s", fileName);
    std::snprintf(LogRotatedName, sizeof LogRotatedName, "%s%s", fileName, kRotatedSuffix);
    LogToStandardError = toStandardError;
    LogSize = toStandardError ? 0 : PlatformFileSize(file);
    LogNextRename = LogRotationSize;
    LogRenameFailed = 0;
    LogSetAsideSize = LogRotationSize;
    LogDropped = 0;
    LogFile.store(file, std::memory_order_relaxed);
    LogOn.store(1, std::memory_order_relaxed);
    return 1;
}

int LogEnabled() { return LogOn.load(std::memory_order_relaxed); }

// The count of dropped lines, told in a line of its own. Its room holds the stamp, the longest
// count (ten digits), the longest name and a two-byte line end, so it is never cut.
constexpr char kDroppedFormat[] = "%.*slog: %u line%s dropped: %s had no room%s";
constexpr int kLongestCountDigits = 10;  // 4294967295
constexpr int kLongestLineEnd = 2;       // "\r\n"
constexpr std::size_t kDroppedLineSize =
    kStampLength + sizeof kDroppedFormat + kLongestCountDigits + 1 + kNameSize + kLongestLineEnd;
static_assert(kNameSize >= sizeof kStandardErrorWords, "the dropped line's room holds either name");

// Writes the stamped line in LogText; standard error with no room drops it, and the count is
// told in the first line that gets through.
static void WriteLogText(std::uint32_t lineLength) {
    if (!LogToStandardError && LogSize > 0 && LogSize + lineLength > LogNextRename && !StartNextFile(lineLength))
        return;
    const char *reason = "";
    int dropped = 0;
    PlatformFile file = LogFile.load(std::memory_order_relaxed);
    if (LogDropped > 0) {
        char told[kDroppedLineSize];
        int formatted = std::snprintf(told, sizeof told, kDroppedFormat, kStampLength, LogText,
                                      static_cast<unsigned>(LogDropped), LogDropped == 1 ? "" : "s",
                                      LogDisplayName(), PlatformLineEnd());
        // What snprintf would have written is not what it wrote: never more than the buffer holds.
        std::size_t length = formatted < 0 ? 0 : static_cast<std::size_t>(formatted);
        if (length > sizeof told - 1) length = sizeof told - 1;
        if (!PlatformAppendFile(file, told, static_cast<std::uint32_t>(length), &dropped, &reason)) {
            StopLogging(reason);
            return;
        }
        if (dropped) {
            ++LogDropped;
            return;
        }
        LogDropped = 0;
    }
    if (!PlatformAppendFile(file, LogText, lineLength, &dropped, &reason)) {
        StopLogging(reason);
        return;
    }
    if (dropped) {
        if (LogDropped++ == 0) TellPlayer("no room", "lines are dropped until it takes them again");
        return;
    }
    LogSize += lineLength;
}

void LogLine(const char *format, ...) {
    if (!LogOn.load(std::memory_order_relaxed)) return;
    if (LogBusy.exchange(1, std::memory_order_acquire)) return;
    WriteStamp(LogText);
    const char *lineEnd = PlatformLineEnd();
    std::size_t lineEndLength = std::strlen(lineEnd);
    std::size_t room = kLogLineSize - kStampLength - lineEndLength;
    char *text = LogText + kStampLength;
    std::va_list arguments;
    va_start(arguments, format);
    int formatted = std::vsnprintf(text, room + 1, format, arguments);
    va_end(arguments);
    std::size_t length = formatted < 0 ? 0 : static_cast<std::size_t>(formatted);
    if (length > room) length = room;
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) text[i] = '?';
    std::memcpy(text + length, lineEnd, lineEndLength);
    WriteLogText(static_cast<std::uint32_t>(kStampLength + length + lineEndLength));
    LogBusy.store(0, std::memory_order_release);
}

void LogClose() {
    LogOn.store(0, std::memory_order_relaxed);
    CloseLogFile();
}

void ResetLog() {
    LogClose();
    LogStopUntold = 0;
    LogToStandardError = 0;
    LogSize = 0;
    LogNextRename = kLogRotationSize;
    LogRenameFailed = 0;
    LogSetAsideSize = kLogRotationSize;
    LogDropped = 0;
    LogBusy.store(0);
    LogRotationSize = kLogRotationSize;
    LogName[0] = 0;
    LogRotatedName[0] = 0;
}

void SetLogRotationSize(std::uint32_t bytes) {
    LogRotationSize = bytes;
    LogNextRename = bytes;
    LogSetAsideSize = bytes;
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
    if (!LogOn.load(std::memory_order_relaxed)) return;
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
    if (!LogOn.load(std::memory_order_relaxed)) return;
    CloseRepeatMinute(kind, PlatformMilliseconds());
}

void LogRepeatReset(LogRepeat *kind) {
    kind->minute = TimeWindow{};
    kind->written = kind->held = 0;
}
