#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/descriptors.hpp"

namespace platform {

// _dup makes its copy inheritable; the copy is the program's own, so it is marked not to pass to a child that
// a shell or another library starts with every inheritable handle.
std::expected<int, std::string> duplicate_fd(int fd) {
    const int copy = ::_dup(fd);
    if (copy < 0) return std::unexpected(std::string(std::strerror(errno)));
    SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0);
    return copy;
}

std::ptrdiff_t read_some(int fd, unsigned char* buf, std::size_t size) {
    return ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

bool write_byte(int fd, char byte) { return ::_write(fd, &byte, 1) == 1; }

void close_fd(int fd) { ::_close(fd); }

}  // namespace platform
