/*
 * Wraps the POSIX calls on descriptors and paths, turning errno into text where the caller is
 * given a reason. Paths are examined or opened without following a link in their last component.
 * New descriptors are close-on-exec, so an exec'd child does not get one by default. The folder
 * lock lasts as long as its descriptor, from lock_folder to release_folder_lock.
 */
#include "os.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"

namespace meeting_recorder::os {

std::expected<int, std::string> duplicate_fd(int fd) {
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

std::expected<EntryKind, std::string> entry_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(support::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    return EntryKind::other;
}

// Refuses only a link it can see: when lstat fails, as for a path that does not exist yet, the
// result is success.
std::expected<void, std::string> refuse_link(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(support::os_error_text(ELOOP));
    return {};
}

// A flock on the folder's own open description: a child that inherits the descriptor shares it, and it is
// released when the last descriptor of that description closes, whichever process held it.
std::expected<int, LockFailure> lock_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(LockFailure{false, support::os_error_text(errno)});
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        const int failure = errno;
        ::close(fd);
        // The flag is true only when another open description holds the lock; other failures leave
        // it false.
        return std::unexpected(LockFailure{failure == EWOULDBLOCK, support::os_error_text(failure)});
    }
    return fd;
}

void release_folder_lock(int fd) { ::close(fd); }


std::expected<void, std::string> truncate_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(support::os_error_text(errno));
    struct stat st {};
    // The check runs on the open descriptor, so the file tested is the file cut. The first error
    // stays in failed and skips the later steps.
    int failed = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (!failed && ::ftruncate(fd, static_cast<off_t>(size)) != 0) failed = errno;
    if (!failed && ::fsync(fd) != 0) failed = errno;
    ::close(fd);
    if (failed) return std::unexpected(support::os_error_text(failed));
    return {};
}

}  // namespace meeting_recorder::os
