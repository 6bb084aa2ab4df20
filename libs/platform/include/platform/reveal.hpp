// Shows a folder in the user's file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Starts the file manager (xdg-open on Linux, the Windows folder's explorer.exe on Windows) on `folder` and
// returns at once; the child is reaped in the background. Errors are the system's text for a failed launch; on
// Windows also "The folder path is not absolute" and "The folder path holds a character Windows does not
// allow", so the path is always Explorer's one folder argument. Safe from any thread.
std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder);

}  // namespace platform
