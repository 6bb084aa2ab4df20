// The few operating-system calls of the capture that differ between Linux and Windows: the descriptors of
// FFmpeg's pipes (the C runtime's on Windows) and what a path names, without following a link in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace meeting_recorder::os {

// A second descriptor for the same open stream, that no child process inherits.
std::expected<int, std::string> duplicate_fd(int fd);

// Reads what has arrived, up to `size` bytes: the count, 0 at the stream's end, -1 on an error. An
// interrupted read is retried.
std::ptrdiff_t read_some(int fd, unsigned char* buf, std::size_t size);

// Writes one byte; false when it could not be written. An interrupted write is retried.
bool write_byte(int fd, char byte);

void close_fd(int fd);

enum class EntryKind { directory, regular, other };

// What `path` names; a symbolic link (or, on Windows, any reparse point) in its own place is `other`.
// The error is the system's text.
std::expected<EntryKind, std::string> entry_kind(const std::filesystem::path& path);

// Cuts a regular file to its first `size` bytes and flushes it to the device; a link in its place is refused.
// The error is the system's text.
std::expected<void, std::string> truncate_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace meeting_recorder::os
