// The media pipe on Linux: a FIFO only this user can open, in a private folder made for it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/media_pipe.hpp"

namespace platform {

namespace {

// Caps one write call at 1,048,576 bytes, small enough for the int that F_SETPIPE_SZ takes.
constexpr std::size_t max_write_bytes = 1 << 20;  // also the pipe's buffer

// Both create_media_pipe and remove_stale_media_pipes start from this folder, so leftovers are
// looked for where they were made. An unset, empty or relative value, or one that names no
// directory, falls back to /tmp.
std::filesystem::path runtime_base() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        std::error_code ec;
        if (std::filesystem::path(run).is_absolute() && std::filesystem::is_directory(run, ec)) return run;
    }
    return "/tmp";
}

// Owns the folder, the FIFO in it and the write end. wait_for_reader must succeed before any
// write, since fd_ is -1 until then.
class Fifo final : public MediaPipe {
public:
    // name_ is built from the member fifo_, because the parameter has been moved from by then;
    // this relies on fifo_ being declared before name_.
    Fifo(std::filesystem::path folder, std::filesystem::path fifo)
        : folder_(std::move(folder)), fifo_(std::move(fifo)), name_(fifo_.string()) {}
    ~Fifo() override {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ec;
        // The FIFO goes first, as a folder can be removed only when empty. The error codes keep a
        // failed removal from throwing out of the destructor.
        std::filesystem::remove(fifo_, ec);
        std::filesystem::remove(folder_, ec);
    }

    const std::string& name() const override { return name_; }

    // The signal mask belongs to the calling thread, so the writes must come from this same thread
    // (or one started from it afterwards).
    bool wait_for_reader(const std::atomic<bool>& stop) override {
        // A write to a FIFO whose reader has gone raises SIGPIPE in the writing thread; keep it pending, see EPIPE.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        // Opening for writing without a reader fails at once (ENXIO) instead of blocking past a stop.
        while (!stop.load()) {
            fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ >= 0) break;
            // ENXIO only means that no reader has opened the FIFO yet; any other error ends the
            // wait.
            if (errno != ENXIO) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still -1 when stop was set before a reader came.
        if (fd_ < 0) return false;
        // The descriptor stays non-blocking for write_some; write_all waits for room itself.
        ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(max_write_bytes));
        return true;
    }

    // Blocks until everything is written, with no time limit. On false, part of the data may
    // already have gone to the reader.
    bool write_all(const char* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, std::min(size, max_write_bytes));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // A reader that closes also wakes this poll; the next write then fails with EPIPE
                // and ends the loop.
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Never waits: the answer is how many bytes the pipe took, from 0 to size. Given 1.5 MiB and
    // an empty 1 MiB pipe, the first write takes 1,048,576 bytes, the second gets EAGAIN, and
    // 1,048,576 is returned. A failure gives none even if earlier bytes were taken.
    std::optional<std::size_t> write_some(const char* data, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, std::min(size - done, max_write_bytes));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path fifo_;
    std::string name_;
    int fd_ = -1;
};

// Whether `name` is "{stem}-{pid}-{6 random}" (answering the pid) or an older version's "{stem}-{6 random}"
// (answering 0); none for any other name.
std::optional<long> folder_pid(std::string_view name, std::string_view stem) {
    if (name.size() <= stem.size() + 1 || name.substr(0, stem.size()) != stem || name[stem.size()] != '-')
        return std::nullopt;
    std::string_view rest = name.substr(stem.size() + 1);
    auto random_part = [](std::string_view r) {
        return r.size() == 6 && std::all_of(r.begin(), r.end(), [](unsigned char c) { return std::isalnum(c); });
    };
    // Tried first, so six digits such as "123456" count as the random part and answer 0, not as a
    // pid.
    if (random_part(rest)) return 0;
    const auto dash = rest.find('-');
    // At most nine digits are accepted, so the pid stays below 1,000,000,000 and cannot overflow
    // the sum below or pid_t.
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || !random_part(rest.substr(dash + 1)))
        return std::nullopt;
    long pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    // A pid written as zeros is refused, which keeps 0 for names without a pid.
    return pid > 0 ? std::optional<long>(pid) : std::nullopt;
}

// Signal 0 delivers nothing and only tests that the process exists. EPERM means it runs under
// another user, so only ESRCH counts as gone; a name without a pid (0) counts as gone too.
bool process_gone(long pid) { return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// Removes the FIFOs and nothing else from a folder opened without following links, then the folder.
void remove_pipe_folder(int base, const char* name) {
    const int fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    // The owner is read from the open descriptor, so the answer holds for the very folder emptied
    // below.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    // From here the stream owns fd: closedir closes it, and it stays usable for the calls in the
    // loop until then.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        struct stat entry{};
        if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(entry.st_mode))
            ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(dir);
    ::unlinkat(base, name, AT_REMOVEDIR);  // fails, harmlessly, when something else is left in it
}

}  // namespace

// Collects the names first and removes afterwards, so the listing does not change while it is
// read. Failures are passed over silently.
void remove_stale_media_pipes(std::initializer_list<std::string_view> stems) {
    const int base = ::open(runtime_base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return;
    // closedir will close the descriptor given to fdopendir, while base is still needed for the
    // removals.
    const int listing = ::dup(base);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) ::close(listing);
        ::close(base);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir)) {
        for (const auto stem : stems) {
            const auto pid = folder_pid(e->d_name, stem);
            // A name matching two stems is listed twice; the second round finds it gone and skips
            // it.
            if (pid && process_gone(*pid)) stale.emplace_back(e->d_name);
        }
    }
    ::closedir(dir);
    for (const auto& name : stale) {
        struct stat st{};
        if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid())
            remove_pipe_folder(base, name.c_str());
    }
    ::close(base);
}

std::expected<std::unique_ptr<MediaPipe>, MediaPipeError> create_media_pipe(std::string_view stem,
                                                                            const support::Uuid& id) {
    // The pid in the name is what later lets folder_pid and process_gone tell a leftover from a
    // folder in use. mkdtemp replaces the X characters in this string itself.
    std::string folder =
        (runtime_base() / (std::string(stem) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(folder.data())) return std::unexpected(MediaPipeError::not_created);  // made 0700
    const std::filesystem::path fifo = std::filesystem::path(folder) / (std::string(stem) + "-" + id.simple());
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        std::error_code ec;
        std::filesystem::remove(folder, ec);
        return std::unexpected(MediaPipeError::not_created);
    }
    return std::make_unique<Fifo>(folder, fifo);
}

// Nothing to wake: wait_for_reader looks at its stop flag about every 10 ms.
void release_media_pipe_wait(const std::string&) {}

}  // namespace platform
