// Monitors and top-level windows of the desktop, for the screen recorder's list of capture sources.
//
// On Linux: the X server named by $DISPLAY, through XCB. Monitors come from RandR (the whole screen when RandR
// reports none); windows from the window manager's _NET_CLIENT_LIST, or the root window's children when no
// window manager publishes one. On Windows: EnumDisplayMonitors with each monitor's current display mode and
// its friendly name from the display configuration; EnumWindows, leaving out hidden, cloaked and frameless
// windows, the desktop, buttons and untitled tool windows (the task bar excepted). Errors are short texts naming
// what failed. Each call opens its own connection (enumerates afresh), so the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform {

struct MonitorInfo {
    std::uint32_t handle = 0;  // low 32 bits of the system's handle
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string name;  // the system's name, or "Unknown Monitor {handle}"
};

struct WindowInfo {
    std::uint32_t handle = 0;
    std::string title;  // as the window gives it, untrimmed
    bool minimized = false;
    // Client area in screen coordinates.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Monitors in the system's order.
std::expected<std::vector<MonitorInfo>, std::string> list_monitors();

// Top-level windows, topmost first, that a user would call an application window: shown, not ours (by process
// id), not the desktop or a dock, on the current virtual desktop, with a non-empty area. Minimized windows are
// included with `minimized` set; windows whose properties cannot be read are left out.
std::expected<std::vector<WindowInfo>, std::string> list_windows();

// The readable titles of every top-level window of the session, whatever its virtual desktop, minimized or not,
// ours included: what a watch on a named window needs, since a window moved to another desktop is still open.
// With a window manager these are the windows it manages (_NET_CLIENT_LIST); without one, the root's children
// that are shown or iconified (not override-redirect pop-ups, not withdrawn windows). A window without a title
// property is left out.
std::expected<std::vector<std::string>, std::string> list_session_window_titles();

}  // namespace platform
