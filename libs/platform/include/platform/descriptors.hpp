// The descriptors of a child's pipes as the program reads and writes them (on Windows the C runtime's).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace platform {

// A second descriptor for the same open stream, that no child process inherits.
std::expected<int, std::string> duplicate_fd(int fd);

// Reads what has arrived, up to `size` bytes: the count, 0 at the stream's end, -1 on an error. An
// interrupted read is retried.
std::ptrdiff_t read_some(int fd, unsigned char* buf, std::size_t size);

// Writes one byte; false when it could not be written. An interrupted write is retried.
bool write_byte(int fd, char byte);

void close_fd(int fd);

}  // namespace platform
