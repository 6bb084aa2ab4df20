// Monitors and top-level windows on Windows: EnumDisplayMonitors with each monitor's current display mode and
// its friendly name from the display configuration; EnumWindows (topmost first) with the filters of
// windows_text::window_listed. Every call enumerates afresh, on the calling thread; nothing is kept.
#include <windows.h>
#include <dwmapi.h>

#include <vector>

#include "platform/desktop_sources.hpp"
#include "windows_text.hpp"

namespace platform {

namespace {

namespace wt = windows_text;

// Windows keeps window handles within 32 significant bits even in 64-bit processes, so cutting
// them loses nothing.
std::uint32_t low32(const void* handle) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// wchar_t is 16 bits wide on Windows, which lets the text be viewed as UTF-16 units; size counts
// those units without a terminator.
std::string narrow(const wchar_t* text, std::size_t size) {
    return wt::from_utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), size));
}
std::string narrow(const wchar_t* text) { return narrow(text, std::wcslen(text)); }

// The display configuration's friendly monitor name for each GDI device name ("\\.\DISPLAY1"), as far as the
// system gives one; an empty list when the configuration cannot be read.
std::vector<std::pair<std::wstring, std::wstring>> friendly_names() {
    std::vector<std::pair<std::wstring, std::wstring>> names;
    UINT32 path_count = 0, mode_count = 0;
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    LONG status;
    do {  // the configuration may change between the two calls
        if (::GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS)
            return names;
        paths.resize(path_count);
        modes.resize(mode_count);
        status = ::QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(),
                                      nullptr);
    } while (status == ERROR_INSUFFICIENT_BUFFER);
    if (status != ERROR_SUCCESS) return names;
    // The query writes back how many paths it filled, which may be fewer than the buffer holds;
    // the blank rest must not be looked up.
    paths.resize(path_count);
    for (const auto& path : paths) {
        // The header tells the system which structure follows and which adapter and id it
        // concerns. The source gives the GDI device name, the target the monitor's own name, and a
        // path lacking either answer is skipped.
        DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
        source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        source.header.size = sizeof source;
        source.header.adapterId = path.sourceInfo.adapterId;
        source.header.id = path.sourceInfo.id;
        DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
        target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
        target.header.size = sizeof target;
        target.header.adapterId = path.targetInfo.adapterId;
        target.header.id = path.targetInfo.id;
        if (::DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
        if (::DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) continue;
        names.emplace_back(source.viewGdiDeviceName, target.monitorFriendlyDeviceName);
    }
    return names;
}

// Travels through the enumeration's LPARAM: names goes in, monitors and error come out. It must
// outlive the EnumDisplayMonitors call.
struct MonitorScan {
    std::vector<MonitorInfo> monitors;
    std::vector<std::pair<std::wstring, std::wstring>> names;
    std::string error;
};

// Returning FALSE stops the enumeration and makes EnumDisplayMonitors itself fail, which is how
// list_monitors learns that error has been set. One unreadable monitor therefore fails the whole
// listing.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto& scan = *reinterpret_cast<MonitorScan*>(data);
    MonitorInfo info;
    info.handle = low32(monitor);
    MONITORINFOEXW mi{};
    // The size tells Windows that this is the extended structure, the one with room for szDevice,
    // which the two lookups below need.
    mi.cbSize = sizeof mi;
    if (!::GetMonitorInfoW(monitor, &mi)) {
        scan.error = "Cannot read monitor " + std::to_string(info.handle) + " (Windows error code " +
                     std::to_string(::GetLastError()) + ")";
        return FALSE;
    }
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!::EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &mode)) {
        scan.error = "Cannot read the display mode of monitor " + std::to_string(info.handle);
        return FALSE;
    }
    info.x = mode.dmPosition.x;
    info.y = mode.dmPosition.y;
    info.width = mode.dmPelsWidth;
    info.height = mode.dmPelsHeight;
    for (const auto& [device, friendly] : scan.names) {
        // The loop doesn't stop at a match, so when several monitors show the same device the last
        // non-empty name wins.
        if (device == mi.szDevice && !friendly.empty()) info.name = narrow(friendly.c_str());
    }
    if (info.name.empty()) info.name = wt::unknown_monitor_name(info.handle);
    scan.monitors.push_back(std::move(info));
    return TRUE;
}

// Only collects handles; the windows are read after the enumeration has ended, and one may be gone
// by then.
BOOL CALLBACK add_window(HWND window, LPARAM data) {
    reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
    return TRUE;
}

// Top-level windows in the system's order, topmost first.
std::expected<std::vector<HWND>, std::string> top_level_windows() {
    std::vector<HWND> windows;
    if (!::EnumWindows(add_window, reinterpret_cast<LPARAM>(&windows)))
        return std::unexpected("Cannot list the windows (Windows error code " + std::to_string(::GetLastError()) + ")");
    return windows;
}

// The whole window text; none when it cannot be read.
std::optional<std::string> window_title(HWND window) {
    ::SetLastError(0);
    // Zero means either an empty title or a failure. The last error, cleared just before, tells
    // the two apart.
    const int length = ::GetWindowTextLengthW(window);
    if (length == 0) {
        if (::GetLastError() != 0) return std::nullopt;
        return std::string();
    }
    // The extra unit holds the terminating NUL. The title may change between the calls, so the
    // result is cut to the count actually copied, not to length.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(window, text.data(), length + 1);
    if (got == 0 && ::GetLastError() != 0) return std::nullopt;
    return narrow(text.data(), static_cast<std::size_t>(got));
}

std::string class_name(HWND window) {
    // A class name has at most 256 characters, plus the NUL. A failed read leaves the name empty.
    wchar_t name[257] = {};
    const int got = ::GetClassNameW(window, name, 257);
    return got > 0 ? narrow(name, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

std::expected<std::vector<MonitorInfo>, std::string> list_monitors() {
    MonitorScan scan;
    // Has to precede the enumeration, whose callback looks the names up.
    scan.names = friendly_names();
    if (!::EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&scan))) {
        // An empty error means that the enumeration failed by itself, not through add_monitor.
        if (scan.error.empty()) scan.error = "Cannot list the monitors";
        return std::unexpected(scan.error);
    }
    return scan.monitors;
}

std::expected<std::vector<WindowInfo>, std::string> list_windows() {
    auto windows = top_level_windows();
    if (!windows) return std::unexpected(windows.error());
    const DWORD own = ::GetCurrentProcessId();
    std::vector<WindowInfo> listed;
    for (HWND window : *windows) {
        wt::WindowFacts facts;
        facts.visible = ::IsWindowVisible(window);
        if (!facts.visible) continue;  // most windows; spare the other reads
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        facts.own_process = pid == own;
        DWORD cloaked = 0;
        // When the attribute can't be read, the window counts as not cloaked and stays a
        // candidate.
        facts.cloaked = SUCCEEDED(::DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) &&
                        cloaked != 0;
        RECT frame{};
        // An unreadable frame counts as empty, which keeps the window out of the list.
        facts.empty_frame = !::GetWindowRect(window, &frame) || ::IsRectEmpty(&frame);
        facts.tool_window = (::GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
        facts.class_name = class_name(window);
        auto title = window_title(window);
        if (!title) continue;
        facts.title = *title;
        if (!wt::window_listed(facts)) continue;

        WindowInfo info;
        info.handle = low32(window);
        // The title is moved out only now, since window_listed needed it.
        info.title = std::move(facts.title);
        info.minimized = ::IsIconic(window);
        RECT client{};
        if (!::GetClientRect(window, &client)) continue;
        // The client area, without borders and title bar, is converted to screen coordinates. An
        // 800 by 600 area at (108, 131) maps to (108, 131) and (908, 731), and the differences
        // give the size back.
        POINT corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
        ::SetLastError(0);
        // Zero is also the valid result for a client area at the screen's origin, so only a last
        // error set after the clearing counts as failure.
        if (::MapWindowPoints(window, nullptr, corners, 2) == 0 && ::GetLastError() != 0) continue;
        info.x = corners[0].x;
        info.y = corners[0].y;
        info.width = static_cast<std::uint32_t>(corners[1].x - corners[0].x);
        info.height = static_cast<std::uint32_t>(corners[1].y - corners[0].y);
        listed.push_back(std::move(info));
    }
    return listed;
}

// Applies none of the filters of list_windows: hidden windows and the program's own are included,
// and only unreadable or empty titles are left out.
std::expected<std::vector<std::string>, std::string> list_session_window_titles() {
    auto windows = top_level_windows();
    if (!windows) return std::unexpected(windows.error());
    std::vector<std::string> titles;
    for (HWND window : *windows) {
        if (auto title = window_title(window); title && !title->empty()) titles.push_back(std::move(*title));
    }
    return titles;
}

}  // namespace platform
