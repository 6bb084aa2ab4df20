// The install of a verified release, one implementation per system (update_posix.cpp, update_windows.cpp): on
// Linux the release replaces the running program, which then starts again in its place; on Windows the release
// is an installer that is started, and the program ends for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lib::os {

// Where an install goes: on Linux the file it replaces (the running program, or its AppImage); on Windows the
// folder under which the installer is written, in a new folder of its own (the user's temporary folder).
std::expected<std::filesystem::path, std::string> install_target();

// Installs `bytes` (verified) at `target`: on Linux writes them over the program there; on Windows writes the
// installer under that folder and starts it. Errors are the framework's install texts.
std::expected<void, std::string> install_release(const std::filesystem::path& target, std::string_view bytes);

// Hands over to what was installed at `target`: on Linux starts it with this program's own arguments in place of
// this one (returns only on failure); on Windows ends the program with exit code 0, so the installer can replace
// its files (never returns).
std::expected<void, std::string> hand_over(const std::filesystem::path& target);

}  // namespace lib::os
