// shell/win32/main_window.cpp: the Windows front-end: the panel window, its status lines and title, and WinMain.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bridge/worker.h"
#include "log/log.h"
#include "shell/shell.h"

constexpr int kPanelWidth = 320;
constexpr int kPanelHeight = 200;
constexpr int kStatusLineX = 6;
constexpr int kStatusLineStep = 16;
constexpr int kFirstStatusLineY = 6;
// The top of the lowest row whose text, with the outline's row below it, still lies wholly in
// the picture. A line that would fall lower is drawn here instead, over a black band.
constexpr int kBottomStatusLineY =
    kFirstStatusLineY + (kPanelHeight - 1 - kStatusLineStep - kFirstStatusLineY) / kStatusLineStep * kStatusLineStep;
// The start-up's own lines (result, host name, every address, hyphens, "Running") keep their rows.
static_assert(kFirstStatusLineY + (kMaxStartUpLines - 1) * kStatusLineStep <= kBottomStatusLineY);
// A line's text and its outline end within the picture when it is at most this many pixels wide.
constexpr int kStatusLineMostPixels = kPanelWidth - kStatusLineX - 1;
constexpr char kWindowClass[] = "QuelmUDPWindow";

static HINSTANCE Instance;
static HWND MainWindow;
static HBITMAP PanelBitmap;  // the status lines are drawn into it; painting only copies it
static int StatusLineY = kFirstStatusLineY;
// Keeps the worker's drawing into PanelBitmap and the main thread's painting from it apart.
static CRITICAL_SECTION PanelLock;
// Titles are handed to the main thread rather than set from the worker: SetWindowText from
// another thread waits for the window's next turn, and the worker answers a search or a ping
// (each sets a title) in the game's frame time. The latest title wins; one message is posted
// for however many come before the window takes it.
constexpr UINT kTitleMessage = WM_APP + 1;
static std::atomic<const char *> WantedTitle{kTitleIdle};
static std::atomic<int> TitlePosted;
static const char *ShownTitle = kTitleIdle;  // main thread only

static LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case kTitleMessage: {
        // Cleared before the title is read, so that a title asked for from here on posts anew.
        TitlePosted.store(0);
        const char *title = WantedTitle.load();
        if (std::strcmp(title, ShownTitle) != 0) {
            SetWindowTextA(window, title);
            ShownTitle = title;
        }
        return 0;
    }
    case WM_PAINT: {
        EnterCriticalSection(&PanelLock);
        PAINTSTRUCT paint;
        HDC paintDC = BeginPaint(window, &paint);
        HDC memoryDC = CreateCompatibleDC(paintDC);
        HGDIOBJ old = SelectObject(memoryDC, PanelBitmap);
        BitBlt(paintDC, 0, 0, kPanelWidth, kPanelHeight, memoryDC, 0, 0, SRCCOPY);
        SelectObject(memoryDC, old);
        EndPaint(window, &paint);
        DeleteDC(memoryDC);
        LeaveCriticalSection(&PanelLock);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Resizes the window so that its client area is the panel's size, from the frame the window
// has now. Returns 1 when the client area came out right.
static int FitClientArea(HWND window) {
    RECT outer;
    RECT inner;
    GetWindowRect(window, &outer);
    GetClientRect(window, &inner);
    int frameWidth = (outer.right - outer.left) - (inner.right - inner.left);
    int frameHeight = (outer.bottom - outer.top) - (inner.bottom - inner.top);
    MoveWindow(window, 0, 0, kPanelWidth + frameWidth, kPanelHeight + frameHeight, FALSE);
    GetClientRect(window, &inner);
    return inner.right - inner.left == kPanelWidth && inner.bottom - inner.top == kPanelHeight;
}

static void CenterWindow(HWND window) {
    RECT bounds;
    GetWindowRect(window, &bounds);
    int x = GetSystemMetrics(SM_CXSCREEN) / 2 + (bounds.left - bounds.right) / 2;
    int y = GetSystemMetrics(SM_CYSCREEN) / 2 + (bounds.top - bounds.bottom) / 2;
    SetWindowPos(window, NULL, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    Instance = instance;
    InitializeCriticalSection(&PanelLock);

    WNDCLASSA windowClass;
    windowClass.style = 0;
    windowClass.lpfnWndProc = MainWndProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = Instance;
    windowClass.hIcon = LoadIconA(Instance, "QUELM");
    windowClass.hCursor = LoadCursorA(NULL, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszMenuName = NULL;
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassA(&windowClass)) return 0;

    BridgeOpen();
    PanelBitmap = LoadBitmapA(Instance, "QUDP.BMP");
    MainWindow = CreateWindowExA(0, kWindowClass, kTitleIdle, WS_DLGFRAME | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 100,
                                 100, NULL, NULL, Instance, NULL);
    // Without its window the bridge could only run unseen, with no way to close it, while its
    // mailbox told the game that it was up; so it ends before it starts anything. (Under Wine
    // this is a display that could not be reached.)
    if (MainWindow == NULL) {
        ShowErrorBox(kErrorNoWindow);
        BridgeClose();
        return 1;
    }
    // Sized from the frame the window really has: the 100x100 it was made with may already
    // have been enlarged to the system's minimum. A frame that changes with the width (a
    // wrapping menu bar) takes a second pass.
    if (!FitClientArea(MainWindow)) FitClientArea(MainWindow);
    CenterWindow(MainWindow);
    ShowWindow(MainWindow, SW_SHOW);

    if (!BridgeStart()) {
        ShowErrorBox(kErrorNoWorker);
        DestroyWindow(MainWindow);
        BridgeClose();
        return 1;
    }

    MSG message;
    std::memset(&message, 0, sizeof message);
    for (;;) {
        if (QuittingFlag.load() == 0) Sleep(10);
        if (!PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) continue;
        if (message.message == WM_QUIT) break;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    BridgeClose();
    return static_cast<int>(message.wParam);
}

// Blackens the picture from `top` to its bottom edge, so that a line drawn there reads alone
// whatever was drawn there before.
static void BlackenBand(HDC dc, int top) {
    RECT band = {0, top, kPanelWidth, kPanelHeight};
    FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

// The worker splits its lines to kStatusLineWidth characters, a count and not a width: a line
// the font makes wider than the picture is told in the log (with a debugger's output, every
// line's width), so that a player's report, and the Wine tests, show which one was cut.
static void TellLineWidth(HDC dc, const char *text, int length) {
    SIZE size = {0, 0};
    if (!GetTextExtentPoint32A(dc, text, length, &size)) return;
    char said[160];
    wsprintfA(said, "quelmudp panel: %d pixels: %.120s\n", static_cast<int>(size.cx), text);
    OutputDebugStringA(said);
    if (size.cx > kStatusLineMostPixels)
        LogLine("panel: a line %d pixels wide, past the picture's %d, is cut: %s", static_cast<int>(size.cx),
                kStatusLineMostPixels, text);
}

void DrawStatusLine(const char *text) {
    int length = static_cast<int>(std::strlen(text));
    EnterCriticalSection(&PanelLock);
    HDC windowDC = GetDC(MainWindow);
    HDC memoryDC = CreateCompatibleDC(windowDC);
    HGDIOBJ old = SelectObject(memoryDC, PanelBitmap);
    SetBkMode(memoryDC, TRANSPARENT);
    TellLineWidth(memoryDC, text, length);
    // A black outline one pixel out on the diagonals keeps the grey text readable on any part
    // of the picture.
    int y = StatusLineY;
    if (y > kBottomStatusLineY) {
        y = kBottomStatusLineY;
        BlackenBand(memoryDC, y);
    }
    SetTextColor(memoryDC, 0);
    TextOutA(memoryDC, kStatusLineX - 1, y + 1, text, length);
    TextOutA(memoryDC, kStatusLineX + 1, y + 1, text, length);
    TextOutA(memoryDC, kStatusLineX - 1, y - 1, text, length);
    TextOutA(memoryDC, kStatusLineX + 1, y - 1, text, length);
    SetTextColor(memoryDC, RGB(144, 144, 144));
    TextOutA(memoryDC, kStatusLineX, y, text, length);
    StatusLineY += kStatusLineStep;
    SelectObject(memoryDC, old);
    DeleteDC(memoryDC);
    ReleaseDC(MainWindow, windowDC);
    LeaveCriticalSection(&PanelLock);
    // The paint takes the lock, so it is sent only after the lock is let go; sending waits
    // until the main thread has painted, which is when the line shows.
    InvalidateRect(MainWindow, NULL, FALSE);
    SendMessageA(MainWindow, WM_PAINT, 0, 0);
}

// The panel is the one place the window has for words: an error line is a status line there.
void DrawErrorLine(const char *text) { DrawStatusLine(text); }

void SetTitle(const char *title) {
    WantedTitle.store(title);
    if (TitlePosted.exchange(1) == 0 && !PostMessageA(MainWindow, kTitleMessage, 0, 0)) TitlePosted.store(0);
}

void ShowErrorBox(const char *text) { MessageBoxA(NULL, text, kErrorCaption, MB_ICONERROR); }

void SoundBeep() { MessageBeep(MB_OK); }

void PostDestroy() { PostMessageA(MainWindow, WM_DESTROY, 0, 0); }

int ProgramArgumentCount() { return __argc; }

const char *ProgramArgument(int index) { return __argv[index]; }
