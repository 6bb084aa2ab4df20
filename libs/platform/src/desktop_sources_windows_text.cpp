// Which top-level windows the screen recorder offers on Windows, and the monitors' fallback name.
#include "windows_text.hpp"

namespace platform::windows_text {

std::string unknown_monitor_name(std::uint32_t handle) { return "Unknown Monitor " + std::to_string(handle); }

bool window_listed(const WindowFacts& window) {
    if (!window.visible || window.own_process || window.cloaked || window.empty_frame) return false;
    // The desktop itself, and stray buttons (the Start button of older shells) are no one's application.
    if (window.class_name == "Progman" || window.class_name == "Button") return false;
    // Untitled tool windows are palettes and pop-ups; the task bar is one too, and stays.
    if (window.tool_window && window.title.empty() && window.class_name != "Shell_TrayWnd") return false;
    return true;
}

}  // namespace platform::windows_text
