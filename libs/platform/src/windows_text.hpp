// The Windows side's names, texts, command lines and filters as pure functions, so every platform's tests
// check them as data; the Win32 files (*_windows.cpp) only call them. UTF-16 is std::u16string here, which the
// Win32 files hand over as wchar_t (16 bits on Windows).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::windows_text {

// ---- UTF-16 --------------------------------------------------------------------------------------------------

// UTF-8 to UTF-16; each ill-formed sequence becomes one U+FFFD (as the credential limits count it).
std::u16string to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; none for an unpaired surrogate.
std::optional<std::string> from_utf16(std::u16string_view utf16);
// The same, with U+FFFD for each unpaired surrogate (window titles, monitor names).
std::string from_utf16_lossy(std::u16string_view utf16);

// ---- credentials ---------------------------------------------------------------------------------------------

// The generic credential's target name: "<user>.<service>".
std::string credential_target(std::string_view service, std::string_view user);
// The credential's comment: the component that wrote it, and its version.
inline constexpr const char* credential_comment = "tarnel platform credentials 1";
// The store's text for a failed credential call's error code.
std::string credential_error_text(std::uint32_t code);
// The secret of a credential blob (UTF-16 little-endian, no terminator); "Data is not UTF-8 encoded" when it is
// not UTF-16 text.
std::expected<std::string, std::string> secret_from_blob(std::string_view blob);
// The blob for a secret.
std::string blob_from_secret(std::string_view secret);

// ---- monitors and windows ------------------------------------------------------------------------------------

// "Unknown Monitor {handle}": the name of a monitor the display configuration gives none for.
std::string unknown_monitor_name(std::uint32_t handle);

// What the window enumeration learns of one top-level window before it decides to list it.
struct WindowFacts {
    bool visible = false;
    bool own_process = false;  // belongs to this program
    bool cloaked = false;      // hidden by the desktop window manager (another virtual desktop, a suspended app)
    bool empty_frame = true;   // frame rectangle without area
    bool tool_window = false;  // WS_EX_TOOLWINDOW
    std::string class_name;
    std::string title;
};
// Whether a window belongs in the screen recorder's list of sources.
bool window_listed(const WindowFacts& window);

// ---- reveal --------------------------------------------------------------------------------------------------

// The command line that opens `folder` in Explorer: the program's path and the folder, each quoted. Only an
// absolute local or UNC folder path without quotes or control characters is accepted, so the path can only
// ever be read as the one folder argument (never as an Explorer switch or a second argument).
std::expected<std::u16string, std::string> explorer_command_line(std::u16string_view explorer,
                                                                 std::u16string_view folder);

}  // namespace platform::windows_text
