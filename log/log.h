// log/log.h: the bridge's log: one line for each thing worth telling a player who asks why a
// friend cannot join or keeps dropping, stamped with the local date, time and milliseconds.
//
// Off until LogOpen succeeds (the settings file names the log); while off, every LogLine is
// one test of a flag. Worker thread, except LogOpen and LogClose (start-up and shutdown).
#pragma once

// Opens `fileName` for appending ("-" is standard error where the platform has one). On
// failure `failureText` gets why, in words for a status line, and the log stays off.
int LogOpen(const char *fileName, const char **failureText);
// Whether lines are being written: a call site whose arguments cost something asks first.
int LogEnabled();
// Formats one line (printf's rules, into a fixed buffer; a longer line is cut) and writes it
// with its time stamp. A write that fails turns the log off, and says so once.
[[gnu::format(printf, 1, 2)]] void LogLine(const char *format, ...);
// Main thread, at shutdown.
void LogClose();
// The log as at process start: off, nothing open.
void ResetLog();
