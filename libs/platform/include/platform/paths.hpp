// What a path names, looked at without following a link in its place, and the changes to files that must not
// go through one: the checks of the folders and files that a recording leaves on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

enum class EntryKind { directory, regular, other };

// What `path` names; a symbolic link (on Windows, a name surrogate, see below) in its own place is `other`.
// The error is the system's text.
std::expected<EntryKind, std::string> entry_kind(const std::filesystem::path& path);

// Windows: what a path's own attributes and, for a reparse point, its tag say it is. A reparse point whose tag
// has the name-surrogate bit (a symbolic link, a junction, a mount point) stands for another place and is
// `other`. A directory that is a reparse point of another kind (a cloud-files placeholder, a deduplicated or
// otherwise filter-managed folder) is still that directory and holds its own files. A file that is any
// reparse point is `other`, as is a device. Pure: tested as data on every system.
inline constexpr std::uint32_t windows_attribute_directory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
inline constexpr std::uint32_t windows_attribute_device = 0x40;         // FILE_ATTRIBUTE_DEVICE
inline constexpr std::uint32_t windows_attribute_reparse_point = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
inline constexpr std::uint32_t windows_tag_name_surrogate = 0x20000000;  // IsReparseTagNameSurrogate
constexpr EntryKind windows_entry_kind(std::uint32_t attributes, std::uint32_t reparse_tag) {
    const bool reparse = (attributes & windows_attribute_reparse_point) != 0;
    if (reparse && (reparse_tag & windows_tag_name_surrogate) != 0) return EntryKind::other;
    if ((attributes & windows_attribute_directory) != 0) return EntryKind::directory;
    if (reparse || (attributes & windows_attribute_device) != 0) return EntryKind::other;
    return EntryKind::regular;
}

// A symbolic link (on Windows any name-surrogate reparse point: a link or a junction) in `path`'s own place
// is refused with the system's text; anything else, a missing path included, passes.
std::expected<void, std::string> refuse_link(const std::filesystem::path& path);

// Cuts a regular file to its first `size` bytes and flushes it to the device; a link in its place is refused.
// The error is the system's text.
std::expected<void, std::string> truncate_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace platform
