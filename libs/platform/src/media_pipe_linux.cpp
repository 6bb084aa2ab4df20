// The media pipe on Linux: a FIFO only this user can open, in a private folder made for it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/media_pipe.hpp"

namespace platform {

namespace {

constexpr std::size_t max_write_bytes = 1 << 20;  // also the pipe's buffer

std::filesystem::path runtime_base() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        std::error_code ec;
        if (std::filesystem::path(run).is_absolute() && std::filesystem::is_directory(run, ec)) return run;
    }
    return "/tmp";
}

class Fifo final : public MediaPipe {
public:
    Fifo(std::filesystem::path folder, std::filesystem::path fifo)
        : folder_(std::move(folder)), fifo_(std::move(fifo)), name_(fifo_.string()) {}
    ~Fifo() override {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ec;
        std::filesystem::remove(fifo_, ec);
        std::filesystem::remove(folder_, ec);
    }

    const std::string& name() const override { return name_; }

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
            if (errno != ENXIO) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd_ < 0) return false;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(max_write_bytes));
        return true;
    }

    bool write_all(const char* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, std::min(size, max_write_bytes));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path fifo_;
    std::string name_;
    int fd_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<MediaPipe>, MediaPipeError> create_media_pipe(std::string_view stem,
                                                                            const support::Uuid& id) {
    std::string folder = (runtime_base() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(folder.data())) return std::unexpected(MediaPipeError::not_created);  // made 0700
    const std::filesystem::path fifo = std::filesystem::path(folder) / (std::string(stem) + "-" + id.simple());
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        std::error_code ec;
        std::filesystem::remove(folder, ec);
        return std::unexpected(MediaPipeError::not_created);
    }
    return std::make_unique<Fifo>(folder, fifo);
}

void release_media_pipe_wait(const std::string&) {}

}  // namespace platform
