// log/log.h: the bridge's log: one line for each thing worth telling a player who asks why a
// friend cannot join or keeps dropping, stamped with the local date, time and milliseconds.
//
// Off until LogOpen succeeds (the settings file names the log); while off, every LogLine is
// one test of a flag. Worker thread, except LogOpen and LogClose (start-up and shutdown).
#pragma once

#include <cstdint>

#include "platform/time_window.h"

// The longest line written, its time stamp and line end included; longer text is cut. The
// longest lines the bridge writes (a 253-character listed name and why it was not found, the
// game's whole command line) fit whole.
constexpr int kLogLineSize = 512;
// A log file that would grow past this many bytes (what it held when opened included) is
// renamed to its name with ".1" added, replacing the older one, and a new file is begun. Where
// the ".1" cannot be replaced the file is written on (and set aside as soon as it can be) while
// the two together stay within three times this; the line that would take them past it stops
// the log instead. So a log never takes more than three times this on disk (a ".1" left from an
// earlier run counts as a full one). Standard error is never rotated.
constexpr std::uint32_t kLogRotationSize = 1048576;

// Opens `fileName` for appending ("-" is standard error where the platform has one); a
// relative name is taken from the bridge's current directory. On failure `failureText` gets
// why, in words for a status line that names the file itself ("Permission denied"), and the
// log stays off. A log already open is closed first.
int LogOpen(const char *fileName, const char **failureText);
// Whether lines are being written: a call site whose arguments cost something asks first.
int LogEnabled();
// Formats one line (printf's rules, into a fixed buffer; a longer line is cut) and writes it
// with its time stamp. A write that fails turns the log off (see TakeLogNotice). A line asked
// for while another is being written (the main thread's closing line, the worker ended in the
// middle of its own) is left out.
// Control characters in the text become '?', so that a line is always one line.
[[gnu::format(printf, 1, 2)]] void LogLine(const char *format, ...);
// Once after the log turned itself off (a write failed, or a full file could not be set aside
// twice over) or went on another way (a full file written on, standard error dropping lines):
// the notice for the player that says so ("Log quelmudp.log: No space left on device; logging
// stopped"). Null otherwise, and at every later call until something new is to be said.
const char *TakeLogNotice();
// Main thread, at shutdown, after the worker has been ended.
void LogClose();
// The log as at process start: off, nothing open.
void ResetLog();
// For tests: the size at which the log starts its next file (ResetLog restores
// kLogRotationSize).
void SetLogRotationSize(std::uint32_t bytes);

// --- Lines that come in floods ---------------------------------------------------------------
// A kind of line that anyone on the network can make the bridge write again and again (a
// refused join, an answer held back): the first `burst` of a minute are written, the rest only
// counted, and once the minute is over one line says how many there were. However long a flood
// lasts, it costs the file a few lines a minute, and what was written before it stays.
constexpr std::uint32_t kLogRepeatWindowMs = 60000;

struct LogRepeat {
    const char *what;         // names the held lines in the count's line ("server: joins refused")
    std::uint32_t burst;      // lines of the kind written in a minute before they are only counted
    TimeWindow minute;        // opened at the minute's first line
    std::uint32_t written;    // lines written in that minute
    std::uint32_t held;       // lines counted, not written, in that minute
};

// A line of `kind`: written when the minute has not had its burst yet, else counted. A minute
// that is over is closed first (see LogRepeatClose).
[[gnu::format(printf, 2, 3)]] void LogRepeated(LogRepeat *kind, const char *format, ...);
// Once `kind`'s minute is over: the count of the lines it held, as "<what>: N more in the last
// S s" (nothing when it held none), and the next minute begins at its next line. Called at a
// role's tick, so that the count of a flood that stopped is written too.
void LogRepeatClose(LogRepeat *kind);
// `kind` as at process start, its name and burst kept.
void LogRepeatReset(LogRepeat *kind);
