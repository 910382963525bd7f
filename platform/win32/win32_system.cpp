// platform/win32/win32_system.cpp: Win32 files, time, the worker thread, priorities and the game process.
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdio>

#include "platform/platform.h"

static_assert(sizeof(PlatformFile) == sizeof(HANDLE));

// --- Files -------------------------------------------------------------------------------

static HANDLE FileHandle(PlatformFile file) { return reinterpret_cast<HANDLE>(file); }

// The mailbox's identity, so that the log cannot be pointed at it (appending to FDE.BIN would
// write into the game's blocks, and rotating it would rename the mailbox away).
static BY_HANDLE_FILE_INFORMATION MailboxIdentity;
static int MailboxKnown;

PlatformFile PlatformOpenSharedFile(const char *name) {
    HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return kNoFile;
    // A pipe or a device would hold every read of the worker: only a file on a disk is the mailbox.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return kNoFile;
    }
    MailboxKnown = GetFileInformationByHandle(file, &MailboxIdentity) != 0;
    return reinterpret_cast<PlatformFile>(file);
}

// A byte-range lock keeps other processes from that range only, which nobody reads or writes;
// Wine keeps the same locks among its programs and as fcntl locks for Linux ones.
int PlatformMarkFile(PlatformFile file, std::uint32_t offset) {
    return LockFile(FileHandle(file), offset, 0, 1, 0) != 0;
}

int PlatformFileMarked(PlatformFile file, std::uint32_t offset) {
    // LockFile never waits: it fails at once where another process holds the byte.
    if (LockFile(FileHandle(file), offset, 0, 1, 0)) {
        UnlockFile(FileHandle(file), offset, 0, 1, 0);
        return 0;
    }
    return GetLastError() == ERROR_LOCK_VIOLATION;
}

void PlatformSeekFile(PlatformFile file, std::uint32_t offset) {
    SetFilePointer(FileHandle(file), static_cast<LONG>(offset), NULL, FILE_BEGIN);
}

int PlatformReadFile(PlatformFile file, void *data, std::uint32_t size) {
    DWORD got = 0;  // required without an OVERLAPPED, even when unused
    return ReadFile(FileHandle(file), data, size, &got, NULL) != 0;
}

int PlatformWriteFile(PlatformFile file, const void *data, std::uint32_t size, std::uint32_t *written) {
    DWORD put = 0;
    BOOL ok = WriteFile(FileHandle(file), data, size, &put, NULL);
    *written = put;
    return ok != 0;
}

void PlatformCloseFile(PlatformFile file) {
    if (file != kNoFile) CloseHandle(FileHandle(file));
}

// --- The log file ------------------------------------------------------------------------

static char FileFailure[256];  // the settings' and the log's reasons; the worker's alone after start-up

// The system's words for `error` into `text`. They come as a sentence ending in a period and a
// line break (sometimes a space too); the bridge puts them after a colon, where those are noise.
static const char *SystemErrorText(DWORD error, char *text, DWORD size) {
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, text, size, NULL);
    if (length == 0 || length >= size) {
        std::snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
        return text;
    }
    while (length > 0) {
        char last = text[length - 1];
        if (last != '\r' && last != '\n' && last != ' ' && last != '.') break;
        --length;
    }
    text[length] = 0;
    return text;
}

// Why the open `file` is no file the bridge reads or logs to, or null when it is one: a file on
// a disk, not the mailbox. A pipe or a device could hold the worker for ever in a read or a
// write, and is no place for lines at all.
static const char *NotAPlainFile(HANDLE file) {
    DWORD type = GetFileType(file);
    if (type == FILE_TYPE_PIPE) return "a pipe, not a file";
    if (type != FILE_TYPE_DISK) return "a device, not a file";
    BY_HANDLE_FILE_INFORMATION identity;
    if (MailboxKnown && GetFileInformationByHandle(file, &identity) &&
        identity.dwVolumeSerialNumber == MailboxIdentity.dwVolumeSerialNumber &&
        identity.nFileIndexHigh == MailboxIdentity.nFileIndexHigh &&
        identity.nFileIndexLow == MailboxIdentity.nFileIndexLow)
        return "the game's mailbox, not a file of its own";
    return nullptr;
}

int PlatformReadSmallFile(const char *name, char *buffer, int capacity, int *length, int *more,
                          const char **failureText) {
    *length = 0;
    *more = 0;
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        *failureText = missing ? nullptr : SystemErrorText(error, FileFailure, sizeof FileFailure);
        return 0;
    }
    if (const char *why = NotAPlainFile(file)) {
        CloseHandle(file);
        *failureText = why;
        return 0;
    }
    int ok = 1;
    while (*length < capacity) {
        DWORD got = 0;
        if (!ReadFile(file, buffer + *length, static_cast<DWORD>(capacity - *length), &got, NULL)) {
            *failureText = SystemErrorText(GetLastError(), FileFailure, sizeof FileFailure);
            ok = 0;
            break;
        }
        if (got == 0) break;
        *length += static_cast<int>(got);
    }
    if (ok && *length == capacity) {
        char extra;
        DWORD got = 0;
        *more = ReadFile(file, &extra, 1, &got, NULL) && got == 1;
    }
    CloseHandle(file);
    return ok;
}

// Appending only, so that every write lands at the end; a player may read the log while the
// bridge runs, and the share-delete lets a tool rotate or remove it.
PlatformFile PlatformOpenAppendFile(const char *name, const char **failureText) {
    HANDLE file = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        *failureText = SystemErrorText(GetLastError(), FileFailure, sizeof FileFailure);
        return kNoFile;
    }
    if (const char *why = NotAPlainFile(file)) {
        CloseHandle(file);
        *failureText = why;
        return kNoFile;
    }
    return reinterpret_cast<PlatformFile>(file);
}

// A program with a window is started without a console, and has no standard error to write to.
PlatformFile PlatformStandardError(const char **failureText) {
    *failureText = "a program with a window has none; name a file instead";
    return kNoFile;
}

PlatformFile PlatformStandardOutput(const char **failureText) { return PlatformStandardError(failureText); }

// Only files on a disk are opened for appending, so nothing is ever dropped here.
int PlatformAppendFile(PlatformFile file, const void *data, std::uint32_t size, int *dropped,
                       const char **failureText) {
    const char *rest = static_cast<const char *>(data);
    *dropped = 0;
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(FileHandle(file), rest, size, &put, NULL)) {
            *failureText = SystemErrorText(GetLastError(), FileFailure, sizeof FileFailure);
            return 0;
        }
        if (put == 0) {
            *failureText = "nothing was written";
            return 0;
        }
        rest += put;
        size -= put;
    }
    return 1;
}

std::uint64_t PlatformFileSize(PlatformFile file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(FileHandle(file), &size) || size.QuadPart < 0) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

int PlatformRenameFile(const char *from, const char *to, const char **failureText) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 1;
    *failureText = SystemErrorText(GetLastError(), FileFailure, sizeof FileFailure);
    return 0;
}

// Notepad before Windows 10 shows a file of bare line feeds as one long line, and the log is
// read by players with whatever Windows they play on.
const char *PlatformLineEnd() { return "\r\n"; }

int PlatformTakesWindowsPaths() { return 1; }

// --- Time --------------------------------------------------------------------------------

static std::atomic<int> FineTimerRequested;

// The default scheduler tick is 15.6 ms, which would stretch the 12 ms poll tick; 1 ms is
// asked for once and kept for the life of the process.
static void RequestFineTimer() {
    if (FineTimerRequested.exchange(1) == 0) timeBeginPeriod(1);
}

// RtlGenRandom, exported by advapi32 as SystemFunction036 since Windows XP, reads the same pool
// as CryptGenRandom without a provider to acquire and release.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

int PlatformRandomBytes(void *bytes, std::uint32_t size) { return SystemFunction036(bytes, size) ? 1 : 0; }

std::uint32_t PlatformMilliseconds() { return timeGetTime(); }

void PlatformLocalTime(LocalTime *time) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    *time = LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

void PlatformSleep(std::uint32_t milliseconds) {
    RequestFineTimer();
    Sleep(milliseconds);
}

// --- The worker thread and priorities ------------------------------------------------------

static void (*WorkerBody)();
static HANDLE WorkerThread;

static DWORD WINAPI WorkerTrampoline(LPVOID) {
    WorkerBody();
    return 0;
}

int PlatformStartWorker(void (*body)()) {
    RequestFineTimer();
    WorkerBody = body;
    // Started suspended so that WorkerThread is set before the worker can raise its priority.
    WorkerThread = CreateThread(NULL, 0, WorkerTrampoline, NULL, CREATE_SUSPENDED, NULL);
    if (WorkerThread == NULL) return 0;
    ResumeThread(WorkerThread);
    return 1;
}

void PlatformEndWorker() {
    if (WorkerThread != NULL) TerminateThread(WorkerThread, 0);
}

void PlatformExitWorker(int exitCode) { ExitThread(static_cast<DWORD>(exitCode)); }

void PlatformRaisePriority() {
    SetThreadPriority(WorkerThread, THREAD_PRIORITY_HIGHEST);
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
}

void PlatformNormalPriority() { SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS); }

// --- The game process ----------------------------------------------------------------------

// The game runs until the bridge ends it or it ends itself; its handles stay open so that
// PlatformTerminateGame can always name it.
static PROCESS_INFORMATION GameProcess;
static char GameCommandLine[kCommandLineSize];  // CreateProcessA may write into the command line
static char LaunchFailure[256];

int PlatformLaunchGame(const char *commandLine, const char **failureText) {
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    ZeroMemory(&GameProcess, sizeof GameProcess);
    std::snprintf(GameCommandLine, sizeof GameCommandLine, "%s", commandLine);
    if (CreateProcessA(NULL, GameCommandLine, NULL, NULL, TRUE, NORMAL_PRIORITY_CLASS, NULL, NULL, &startup,
                       &GameProcess))
        return 1;
    *failureText = SystemErrorText(GetLastError(), LaunchFailure, sizeof LaunchFailure);
    return 0;
}

void PlatformTerminateGame() {
    if (GameProcess.hProcess != NULL) TerminateProcess(GameProcess.hProcess, 0);
}

// Windows' panel keeps to its own lines and has none for the game's end: the player sees the
// game's window go, and Windows shows its own box for a program that fails to load.
int PlatformGameEnded(const char **) { return 0; }
