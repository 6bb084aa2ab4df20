#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "files_internal.hpp"

namespace support {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<std::string> os_failure(int errnum) { return std::unexpected(os_error_text(errnum)); }

}  // namespace

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not be in buf.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

namespace files_os {

long long current_process_id() { return static_cast<long long>(::getpid()); }

bool process_is_gone(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                Flush flush) {
    Fd file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (file.fd < 0) return os_failure(errno);
    auto abandon = [&](int errnum) {
        ::unlink(path.c_str());
        return os_failure(errnum);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        if (n == 0) {
            // A device that takes nothing would make this loop spin for ever.
            ::unlink(path.c_str());
            return std::unexpected(std::string("failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    if (flush == Flush::to_device && ::fsync(file.fd) != 0) return abandon(errno);
    if (::close(file.fd) != 0) {
        file.fd = -1;
        return abandon(errno);
    }
    file.fd = -1;
    return {};
}

std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
    return {};
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

void flush_folder_of(const std::filesystem::path& target) {
    auto folder = target.parent_path();
    if (folder.empty()) folder = ".";
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace files_os

namespace {

OpenFailure::Kind kind_of(int errnum) {
    if (errnum == ENOENT || errnum == ENOTDIR) return OpenFailure::Kind::missing;
    if (errnum == ELOOP) return OpenFailure::Kind::link;
    return OpenFailure::Kind::other;
}

std::unexpected<OpenFailure> open_failure(int errnum) {
    return std::unexpected(OpenFailure{kind_of(errnum), os_error_text(errnum)});
}

std::string name_text(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}

// The flags of every open of a file read back. O_NONBLOCK: a FIFO's open returns at once instead of waiting
// for a writer (the flag changes nothing for a regular file, and is cleared once the file is known to be one).
// O_NOCTTY: a terminal planted there never becomes ours.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Keeps `fd` when it is a regular file, ready for blocking reads; closes it otherwise.
std::expected<ReadableFile, OpenFailure> keep_regular(int fd, const std::filesystem::path& path) {
    Fd file;
    file.fd = fd;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return open_failure(errno);
    if (S_ISDIR(st.st_mode)) return open_failure(EISDIR);  // what reading one answers
    if (!S_ISREG(st.st_mode))
        return std::unexpected(OpenFailure{OpenFailure::Kind::other, name_text(path) + " is not a regular file"});
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return open_failure(errno);
    return FileOpener::adopt(std::exchange(file.fd, -1), static_cast<std::uint64_t>(st.st_size));
}

// Whether the kernel resolves a path with links refused in one call (openat2, Linux 5.6). Learnt once: a
// kernel without it, or a sandbox that forbids it, answers the same every time.
std::atomic<bool> kernel_resolves{true};

// `relative` under the open folder `dir`, a component at a time, each opened without following a link.
std::expected<ReadableFile, OpenFailure> walk_beneath(int dir, const std::filesystem::path& relative) {
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    Fd here;
    int at = dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next;
        next.fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next.fd < 0) {
            // A link in a folder's place reads as "not a directory" when opened as one; say what it is.
            int failure = errno;
            struct stat st {};
            if (failure == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                failure = ELOOP;
            return open_failure(failure);
        }
        std::swap(here.fd, next.fd);
        at = here.fd;
    }
    const int fd = ::openat(at, parts.back().c_str(), read_flags | O_NOFOLLOW);
    if (fd < 0) return open_failure(errno);
    return keep_regular(fd, relative);
}

}  // namespace

ReadableFile::~ReadableFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::string ReadableFile::read_at(std::uint64_t offset, std::uint64_t n) const {
    std::string buf(n, '\0');
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(static_cast<int>(handle_), buf.data() + done, n - done,
                                  static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::uint64_t>(r);
    }
    buf.resize(done);
    return buf;
}

std::expected<std::optional<std::string>, std::string> ReadableFile::read_within(std::uint64_t max_bytes) {
    std::string out;
    char buf[65536];
    while (true) {
        // One byte past the bound tells a file that holds more.
        const std::uint64_t left = max_bytes - out.size();
        const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
        const ssize_t n = ::read(static_cast<int>(handle_), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return std::nullopt;
    }
    return out;
}

std::expected<ReadableFile, OpenFailure> open_for_reading(const std::filesystem::path& path, Links links) {
    const int fd = ::open(path.c_str(), read_flags | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return open_failure(errno);
    return keep_regular(fd, path);
}

std::expected<ReadableFile, OpenFailure> open_for_reading_beneath(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& relative) {
    if (relative.empty() || relative.is_absolute() || !relative.has_filename()) return open_failure(ENOENT);
    for (const auto& part : relative) {
        if (part == "..") return open_failure(EXDEV);  // what the kernel answers for a path that leaves
    }
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return open_failure(errno);
    if (kernel_resolves.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = read_flags;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const int fd = static_cast<int>(::syscall(SYS_openat2, dir.fd, relative.c_str(), &how, sizeof how));
        if (fd >= 0) return keep_regular(fd, relative);
        if (errno != ENOSYS && errno != E2BIG && errno != EPERM) return open_failure(errno);
        kernel_resolves.store(false, std::memory_order_relaxed);
    }
    return walk_beneath(dir.fd, relative);
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return os_failure(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return os_failure(err);
    }
    std::vector<FolderEntry> entries;
    bool failed_last = false;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // Without an error this is the end. After one, the next read either gets past the entry or fails
            // at the same place again, and then nothing further can be read.
            if (errno == 0 || failed_last) break;
            entries.emplace_back(std::unexpected(os_error_text(errno)));
            failed_last = true;
            continue;
        }
        failed_last = false;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.emplace_back(std::filesystem::path(name));
    }
    ::closedir(dir);
    return entries;
}

}  // namespace support
