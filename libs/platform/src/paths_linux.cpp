/*
 * Classifies a path, refuses links and sets a file's length, looking at the entry itself rather
 * than a link's target and reporting failures as the system's error text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.hpp"
#include "support/files.hpp"

namespace platform {

std::expected<EntryKind, std::string> entry_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(support::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    return EntryKind::other;
}

std::expected<void, std::string> refuse_link(const std::filesystem::path& path) {
    struct stat st {};
    // Only a link that was seen is refused; a missing path, or one lstat fails on, passes.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(support::os_error_text(ELOOP));
    return {};
}

std::expected<void, std::string> truncate_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(support::os_error_text(errno));
    struct stat st {};
    // failed keeps the first error and makes the later steps skip, so the descriptor is closed on
    // one path. Anything but a regular file gives EINVAL before its length is touched.
    int failed = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (!failed && ::ftruncate(fd, static_cast<off_t>(size)) != 0) failed = errno;
    if (!failed && ::fsync(fd) != 0) failed = errno;
    ::close(fd);
    if (failed) return std::unexpected(support::os_error_text(failed));
    return {};
}

}  // namespace platform
