/*
 * Wraps the POSIX descriptor calls, repeating a read or write that a signal interrupted before it
 * moved any data.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptors.hpp"
#include "support/files.hpp"

namespace platform {

std::expected<int, std::string> duplicate_fd(int fd) {
    // Setting close-on-exec within the duplication leaves no moment when another thread's exec
    // could pass the copy on.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(support::os_error_text(errno));
    return copy;
}

std::ptrdiff_t read_some(int fd, unsigned char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool write_byte(int fd, char byte) {
    for (;;) {
        const ssize_t n = ::write(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

void close_fd(int fd) { ::close(fd); }

}  // namespace platform
