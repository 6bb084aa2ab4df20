// The folder lock on Linux: a flock on the folder's own open description. A child that inherits the
// descriptor shares it, and it is released when the last descriptor of that description closes, whichever
// process held it. Its holders are found in /proc: a descriptor of the folder whose fdinfo lists a lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "folder_lock_os.hpp"
#include "platform/folder_lock.hpp"
#include "support/files.hpp"

namespace platform {
namespace {

constexpr const char* holder_variable = "TARNEL_FOLDER_HOLDER";

// What /proc holds of a process (fdinfo, environ, stat) is read within this: a kernel's environment block is
// far smaller, and a process that claims more is no child of ours.
constexpr std::uint64_t proc_file_bound = 8u << 20;

// "TARNEL_FOLDER_HOLDER=<device>:<inode>" for the folder `st` describes.
std::string mark_of(const struct stat& st) {
    return std::string(holder_variable) + "=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The parent's id, from /proc/<pid>/stat: after the name in parentheses, the state, then the parent.
long long parent_of(const std::filesystem::path& proc) {
    auto stat = support::read_file_at_most(proc / "stat", proc_file_bound);
    if (!stat) return 0;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return 0;
    const auto parent_at = stat->find(' ', close + 2);
    if (parent_at == std::string::npos) return 0;
    return std::atoll(stat->c_str() + parent_at + 1);
}

bool carries(const std::filesystem::path& proc, const std::string& mark) {
    auto environ = support::read_file_at_most(proc / "environ", proc_file_bound);
    if (!environ) return false;
    // Entries end with a NUL each: the mark must be a whole entry.
    const std::string text = std::string(1, '\0') + *environ;
    return text.find(std::string(1, '\0') + mark + std::string(1, '\0')) != std::string::npos;
}

}  // namespace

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

std::string folder_holder_mark(const FolderLock& lock) {
    struct stat st{};
    if (lock.fd() < 0 || ::fstat(lock.fd(), &st) != 0) return std::string(holder_variable) + "=";
    return mark_of(st);
}

std::vector<FolderHolder> folder_lock_holders(const std::filesystem::path& folder) {
    std::vector<FolderHolder> holders;
    struct stat own{};
    if (::stat(folder.c_str(), &own) != 0) return holders;
    const std::string mark = mark_of(own);
    std::error_code ec;
    for (std::filesystem::directory_iterator procs("/proc", ec), end; !ec && procs != end; procs.increment(ec)) {
        const std::string pid_text = procs->path().filename();
        if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long long pid = std::atoll(pid_text.c_str());
        if (pid == ::getpid()) continue;
        std::error_code fd_ec;
        for (std::filesystem::directory_iterator fds(procs->path() / "fd", fd_ec); !fd_ec && fds != end;
             fds.increment(fd_ec)) {
            struct stat target{};
            if (::stat(fds->path().c_str(), &target) != 0 || target.st_dev != own.st_dev ||
                target.st_ino != own.st_ino)
                continue;
            auto info = support::read_file_at_most(procs->path() / "fdinfo" / fds->path().filename(), proc_file_bound);
            if (info && info->find("lock:") != std::string::npos) {
                holders.push_back(FolderHolder{pid, parent_of(procs->path()), carries(procs->path(), mark)});
                break;
            }
        }
    }
    return holders;
}

}  // namespace platform
