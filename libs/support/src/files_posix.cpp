#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::expected<std::optional<std::string>, std::string> read_file_within(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes, Links links) {
    // Opened without waiting: a FIFO planted in a file's place would otherwise hold the open until some writer
    // comes, and a device is no file either. Only a regular file is read (the flag changes nothing for one).
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (file.fd < 0) return os_failure(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);  // what reading one answers
    if (!S_ISREG(st.st_mode)) {
        const std::u8string name = path.filename().u8string();
        return std::unexpected(std::string(name.begin(), name.end()) + " is not a regular file");
    }
    std::string out;
    char buf[65536];
    while (true) {
        // One byte past the bound tells a file that holds more.
        const std::uint64_t left = max_bytes - out.size();
        const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
        const ssize_t n = ::read(file.fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return std::nullopt;
    }
    return out;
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
