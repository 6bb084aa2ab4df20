// The folder lock on Linux: a flock on the folder's own open description. A child that inherits the
// descriptor shares it, and it is released when the last descriptor of that description closes, whichever
// process held it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "folder_lock_os.hpp"
#include "platform/folder_lock.hpp"
#include "support/files.hpp"

namespace platform {

std::expected<FolderLock, FolderLockFailure> lock_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link in the folder's place reads as "not a directory" when opened as one; say what it is.
        int failure = errno;
        struct stat st{};
        if (failure == ENOTDIR && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) failure = ELOOP;
        return std::unexpected(FolderLockFailure{false, support::os_error_text(failure)});
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int failure = errno;
        ::close(fd);
        return std::unexpected(FolderLockFailure{failure == EWOULDBLOCK, support::os_error_text(failure)});
    }
    return FolderLock(fd);
}

void release_folder_lock(int fd) { ::close(fd); }

}  // namespace platform
