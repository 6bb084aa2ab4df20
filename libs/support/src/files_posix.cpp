#include "support/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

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

namespace {

// Names a temporary sibling "<name>.<pid>-<token>-<n>.tmp": unique per write, so two writers in one folder
// never write into each other's file, and telling which process made it, so leftovers of a crashed writer can
// be told from a live writer's file. The token tells this process from an earlier one that had the same id.
const std::string& process_token() {
    static const std::string token = [] {
        std::uint32_t r = 0;
        if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            r = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", r);
        return std::string(buf);
    }();
    return token;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path tmp = target;
    tmp += "." + std::to_string(::getpid()) + "-" + process_token() + "-" + std::to_string(counter++) + ".tmp";
    return tmp;
}

// Whether `middle` ("<pid>-<token>-<n>", or "" for the fixed name of earlier versions) names a temporary file
// whose writer is gone.
bool left_by_dead_writer(std::string_view middle) {
    if (middle.empty()) return true;
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    const auto token_end = middle.find('-', dash + 1);
    if (token_end == std::string_view::npos) return false;
    long long pid = 0;
    for (char c : middle.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > 1'000'000'000) return false;
        pid = pid * 10 + (c - '0');
    }
    if (pid == static_cast<long long>(::getpid())) return middle.substr(dash + 1, token_end - dash - 1) != process_token();
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary siblings of `target` that a crashed writer left behind; they are never read.
void remove_leftovers(const std::filesystem::path& target) {
    const std::string prefix = target.filename().string() + ".";
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0 ||
            !name.ends_with("tmp")) {
            continue;
        }
        std::string_view middle(name);
        middle.remove_prefix(prefix.size());
        middle.remove_suffix(3);
        if (!middle.empty() && middle.back() != '.') continue;
        if (!middle.empty()) middle.remove_suffix(1);
        if (left_by_dead_writer(middle)) ::unlink(it->path().c_str());
    }
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         Flush flush) {
    const std::filesystem::path tmp = temporary_sibling(target);
    Fd file;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (file.fd < 0) return os_failure(errno);
    auto abandon = [&](int errnum) {
        ::unlink(tmp.c_str());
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
            ::unlink(tmp.c_str());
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
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno);
    remove_leftovers(target);
    if (flush == Flush::to_device) {
        auto folder = target.parent_path();
        if (folder.empty()) folder = ".";
        Fd dir;
        dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The rename has happened; a folder that cannot be flushed leaves the new content in place.
        if (dir.fd >= 0) ::fsync(dir.fd);
    }
    return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, Links links) {
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (file.fd < 0) return os_failure(errno);
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace support
