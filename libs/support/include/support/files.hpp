// Files that must survive a crash, and the text of operating-system errors.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// The system's message for an error code, then " (os error N)": "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

enum class Flush { none, to_device };

// Replaces `target` atomically: writes `<name>.tmp` beside it, optionally flushes it to the device, renames it
// over the target and (with Flush::to_device) flushes the folder. A reader sees the old content or the new,
// never a mix; on failure the old file is untouched and the temporary file removed. The temporary file is
// opened close-on-exec and without following a link planted in its place.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         Flush flush = Flush::to_device);

// The whole content of a file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace support
