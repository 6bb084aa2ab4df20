// Shows a folder in the user's file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Starts the file manager (xdg-open on Linux) on `folder` and returns at once; the child is reaped in the
// background. Errors are the system's text for a failed launch. Safe from any thread.
std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder);

}  // namespace platform
