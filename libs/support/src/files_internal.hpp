// What the crash-safe file writer needs of the operating system; files.cpp holds the parts that are the same
// everywhere (the temporary names and the clean-up of leftovers).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace support {

// Makes a ReadableFile of a handle that each system's open has checked.
struct FileOpener {
    static ReadableFile adopt(std::intptr_t handle, std::uint64_t size);
};

}  // namespace support

namespace support::files_os {

long long current_process_id();
// True only when the process is known to be gone; a process we may not look at counts as alive.
bool process_is_gone(long long pid);

// Creates `path` exclusively (never through a link, never inherited by a child), writes all of `bytes`,
// flushes them to the device when asked, and closes it. On a failure after creating it, the file is removed.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes, Flush flush);
// Renames `from` over `to` in one step.
std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
void remove_file(const std::filesystem::path& path);
// Makes a rename in the folder of `target` durable, where the system needs a separate step for it.
void flush_folder_of(const std::filesystem::path& target);

}  // namespace support::files_os
