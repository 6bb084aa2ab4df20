// Files that must survive a crash, and the text of operating-system errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The system's message for an error code, then " (os error N)": "No such file or directory (os error 2)". On
// Windows the code is a Windows error code (GetLastError) and the message the system's own for it.
std::string os_error_text(int errnum);

enum class Flush { none, to_device };

// Replaces `target` atomically: writes a fresh temporary sibling "<name>.<pid>-<token>-<n>.tmp" (unique per
// write, so concurrent writers never share one), optionally flushes it to the device, renames it over the
// target and (with Flush::to_device) flushes the folder. A reader sees the old content or the new, never a
// mix; on failure the old file is untouched and the temporary file removed. The temporary file is created
// exclusively, close-on-exec and without following a link. After the rename, temporary siblings that a
// crashed writer left behind (its process gone, or the fixed "<name>.tmp" of earlier versions) are removed.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         Flush flush = Flush::to_device);

enum class Links { follow, refuse };

// The whole content of a file; with Links::refuse a symbolic link in the file's own place fails (ELOOP).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, Links links = Links::follow);

// The whole content of a file that holds at most `max_bytes`; none for a larger file, of which no more than
// `max_bytes` + 1 bytes are read (a file that a stranger grew or planted costs no more memory than one that
// fits). For files read back whose size the program's own writing bounds.
std::expected<std::optional<std::string>, std::string> read_file_within(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes,
                                                                        Links links = Links::follow);

// read_file_within for a file that a reader takes whole or not at all: a larger file fails like one that cannot
// be read, with the text "<file name> is too large (over <max_bytes> bytes)".
std::expected<std::string, std::string> read_file_at_most(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                          Links links = Links::follow);

// One entry of a folder listing: its name, or the system's text for an entry it failed to read.
using FolderEntry = std::expected<std::filesystem::path, std::string>;

// The entries of `folder` ("." and ".." left out) in the order the system yields them; the folder itself is
// never reached through a link in its place. An entry the system fails to read is answered as its error and
// the listing goes on with the next one; it ends at the folder's end, or when reading fails again right after
// a failure (the system gets no further there). A folder that cannot be opened answers its error.
std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::filesystem::path& folder);

}  // namespace support
