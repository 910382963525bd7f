// log/log.cpp: the bridge's log file (not written yet: the log stays off).
#include "log/log.h"

int LogOpen(const char *, const char **failureText) {
    *failureText = "the log is not built yet";
    return 0;
}

int LogEnabled() { return 0; }

void LogLine(const char *, ...) {}

void LogClose() {}

void ResetLog() {}
