// Windows and the per-thread message queue.
//
// A window belongs to the thread that created it; its procedure runs only on
// that thread, when the thread pumps (PeekMessage + DispatchMessage, or the
// host calls PumpMessages / PumpUntil). PostMessage is safe from any thread:
// the message waits in the owner thread's queue until then. Waits go through
// the replaceable clock.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/com/com_types.h"
#include "platform/com/sync.h"

namespace kov::com {

struct WindowHandle;
using HWND = WindowHandle*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// Index of SetWindowLongPtr/GetWindowLongPtr for the window's user data;
// indices 0, 8, ... address the class's extra window bytes.
constexpr int GWLP_USERDATA = -21;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // tick count when posted
};

struct CREATESTRUCT {
    void* lpCreateParams;
    HWND hwndParent;
    const char16_t* lpszName;
    const char16_t* lpszClass;
};

struct WNDCLASS {
    WNDPROC lpfnWndProc;
    int cbWndExtra;  // bytes of window data, in pointer-sized slots
    const char16_t* lpszClassName;
};

// Registers a class (names compare case-insensitively); false when the name
// is taken or the class is invalid.
bool RegisterClass(const WNDCLASS& wc);
// False while windows of the class exist or when no such class is registered.
bool UnregisterClass(const char16_t* className);

// Creates a window of the class on the calling thread; the procedure gets
// WM_CREATE (lParam = CREATESTRUCT*) at once, and a result of -1 cancels the
// window. Null on failure.
HWND CreateWindowEx(const char16_t* className, const char16_t* title, void* createParam);
// Only the owner thread may destroy a window; its queued messages are dropped.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
DWORD GetWindowThreadId(HWND hwnd);  // 0 for no window

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);  // answers the previous value
LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Queues the message for the window's owner thread; false for no window.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Looks at the calling thread's queue for the oldest message of hwnd (null:
// any window) whose number lies in [first, last] (0, 0: any); PM_REMOVE takes
// it out.
bool PeekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove);
// Calls the window's procedure on the calling thread (only the owner's
// messages reach it); 0 for a window that is gone.
LRESULT DispatchMessage(const MSG* msg);

// Host pump: dispatches the calling thread's messages for ms milliseconds of
// the clock (0: only those waiting now); answers how many it dispatched.
int PumpMessages(std::int64_t ms);
// Dispatches until pred() holds (checked before each wait) or ms pass; answers pred()'s last value.
bool PumpUntil(const std::function<bool()>& pred, std::int64_t ms);

}  // namespace kov::com
