// shell/shell.h: what the bridge asks of its front-end: status lines, titles, error boxes and
// the way out. The Win32 window (shell/win32/) and the Linux terminal (shell/posix/) each
// implement it; tests link a recording fake.
#pragma once

// The most characters of a status line that the panel shows whole: the Windows panel is a
// 320-pixel picture whose system font takes about 8 pixels a character, so a longer line is
// cut at its edge. Every line the worker words from a settings file's setting, a host name or
// a message is split to this width (the worker's DrawPanelText); the start-up's own lines are
// shorter already.
constexpr int kStatusLineWidth = 36;

// Draws `text` as the next status line on the panel; returns once it shows. Worker thread.
void DrawStatusLine(const char *text);
// A status line that reports a failure: drawn like any other, and where the front-end has
// a place for errors (the terminal's standard error) written there too. Worker thread.
void DrawErrorLine(const char *text);
// Sets the main window's title to `title`, one of the kTitle constants below (kept, not
// copied). Never waits for the main thread: the latest title wins. Worker thread.
void SetTitle(const char *title);
// A modal error box with the bridge's caption and the error icon; holds the calling thread.
void ShowErrorBox(const char *text);
// The platform's default beep.
void SoundBeep();
// Asks the main thread to destroy the window and end its loop (how the quit command ends the bridge).
void PostDestroy();
// The bridge's own argument vector, the program's name first.
int ProgramArgumentCount();
const char *ProgramArgument(int index);

constexpr const char kErrorCaption[] = "QUELM - TCP/IP";
// Start-up that cannot go on: the box says so and the bridge ends with exit code 1.
constexpr const char kErrorNoWindow[] = "Error creating the window.";
constexpr const char kErrorNoWorker[] = "Error starting the worker thread.";
constexpr const char kTitleIdle[] = "QUELM for TCP/IP";
constexpr const char kTitleSearch[] = "QUELM for TCP/IP [Search]";
constexpr const char kTitleFound[] = "QUELM for TCP/IP [Found]";
constexpr const char kTitlePing[] = "QUELM for TCP/IP [Ping]";
constexpr const char kTitlePingOk[] = "QUELM for TCP/IP [Ping:OK]";
constexpr const char kTitleConnecting[] = "QUELM for TCP/IP [Connecting]";
constexpr const char kTitleConnected[] = "QUELM for TCP/IP [Connected]";
constexpr const char kTitleReply[] = "QUELM for TCP/IP [Reply]";
constexpr const char kTitleReplyPing[] = "QUELM for TCP/IP [Reply Ping]";
constexpr const char kTitleAccepted[] = "QUELM for TCP/IP [Accepted]";
constexpr const char kTitleServer[] = "QUELM for TCP/IP [Server]";
constexpr const char kTitleClient[] = "QUELM for TCP/IP [Client]";
