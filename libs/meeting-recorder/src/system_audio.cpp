#include "meeting_recorder/system_audio.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "support/files.hpp"

namespace meeting_recorder {

struct SystemAudioCapture::Shared {
    std::atomic<bool> stop{false};
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    bool finished = false;  // under finished_mutex
    std::filesystem::path folder;  // private 0700 folder holding the FIFO
    std::filesystem::path fifo;
};

namespace {

using namespace std::chrono_literals;
constexpr std::size_t silence_bytes = 38400;      // 100 ms
constexpr std::size_t max_write_bytes = 1 << 20;  // also the pipe's buffer

std::uint64_t frames_due(std::chrono::steady_clock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    if (us <= 0) return 0;
    return static_cast<std::uint64_t>(us) * frames_per_second / 1000000;
}

std::filesystem::path runtime_base() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        std::error_code ec;
        if (std::filesystem::path(run).is_absolute() && std::filesystem::is_directory(run, ec)) return run;
    }
    return "/tmp";
}

// Writes everything, in pieces of at most 1 MiB; false when the reader has gone.
bool write_fd(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, std::min(size, max_write_bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void capture_thread(std::shared_ptr<SystemAudioCapture::Shared> shared, LoopbackOpener open, AudioClock clock) {
    try {
        // A write to a FIFO whose reader has gone raises SIGPIPE in this thread; keep it pending, see EPIPE.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

        // Wait for FFmpeg to open the FIFO for reading, watching the stop flag meanwhile.
        int fd = -1;
        while (!shared->stop.load()) {
            fd = ::open(shared->fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 || errno != ENXIO) break;
            std::this_thread::sleep_for(10ms);
        }
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(max_write_bytes));
            if (!shared->stop.load())
                run_paced_stream(open, [fd](const char* d, std::size_t n) { return write_fd(fd, d, n); },
                                 shared->stop, clock);
            ::close(fd);
        }
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove(shared->fifo, ec);
    std::filesystem::remove(shared->folder, ec);
    {
        std::lock_guard lock(shared->finished_mutex);
        shared->finished = true;
    }
    shared->finished_changed.notify_all();
}

}  // namespace

std::string windows_pipe_name(const support::Uuid& id) { return "\\\\.\\pipe\\tarnel-loopback-" + id.simple(); }

std::string windows_pipe_security_descriptor(std::string_view user_sid) {
    return "D:P(A;;GA;;;" + std::string(user_sid) + ")(A;;GA;;;SY)";
}

AudioClock AudioClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

void run_paced_stream(const LoopbackOpener& open, const AudioSink& write, const std::atomic<bool>& stop,
                      const AudioClock& clock) {
    const auto start = clock.now();
    auto anchor = start;
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    std::unique_ptr<platform::LoopbackCapture> capture;
    std::uint64_t written = 0;
    std::string cycle;
    const std::vector<char> zeros(silence_bytes, 0);

    while (!stop.load()) {
        cycle.clear();
        if (!capture) {
            const auto now = clock.now();
            if (!last_attempt || now - *last_attempt >= 2s) {
                last_attempt = now;
                capture = open();
            }
        }
        if (capture && !capture->read_available(cycle)) capture.reset();

        const auto now = clock.now();
        const std::uint64_t due = frames_due(now - start);
        const std::uint64_t captured = cycle.size() / bytes_per_frame;
        if (due > written + max_lag_frames) written = due;

        const std::uint64_t room = due + max_lead_frames > written ? due + max_lead_frames - written : 0;
        const std::uint64_t take = std::min(captured, room);
        if (take > 0) {
            if (!write(cycle.data(), take * bytes_per_frame)) return;
            written += take;
        }
        if (captured == 0 && now - anchor >= 60ms) {
            std::uint64_t missing = (due > written ? due - written : 0) * bytes_per_frame;
            while (missing > 0) {
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(missing, silence_bytes));
                if (!write(zeros.data(), piece)) return;
                missing -= piece;
                written += piece / bytes_per_frame;
            }
        }
        if (captured > 0) anchor = now;
        clock.sleep(10ms);
    }
}

SystemAudioCapture& SystemAudioCapture::operator=(SystemAudioCapture&& other) noexcept {
    if (this != &other) {
        stop_system_audio(*this);
        pipe_name_ = std::move(other.pipe_name_);
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

SystemAudioCapture::~SystemAudioCapture() { stop_system_audio(*this); }

std::expected<SystemAudioCapture, std::string> start_system_audio() {
    if (!platform::default_output_available()) return std::unexpected(std::string(linux_no_speaker_text));
    return start_system_audio([] { return platform::open_default_loopback(); }, AudioClock::real());
}

std::expected<SystemAudioCapture, std::string> start_system_audio(const LoopbackOpener& open,
                                                                  const AudioClock& clock) {
    auto shared = std::make_shared<SystemAudioCapture::Shared>();
    std::string folder = (runtime_base() / "tarnel-loopback-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return std::unexpected(std::string(prepare_failed_text));  // made 0700
    shared->folder = folder;
    shared->fifo = shared->folder / ("tarnel-loopback-" + support::Uuid::new_v4().simple());
    if (::mkfifo(shared->fifo.c_str(), 0600) != 0) {
        std::error_code ec;
        std::filesystem::remove(shared->folder, ec);
        return std::unexpected(std::string(prepare_failed_text));
    }

    SystemAudioCapture capture;
    capture.pipe_name_ = shared->fifo.string();
    capture.shared_ = shared;
    try {
        capture.thread_ = std::thread(capture_thread, shared, open, clock);
    } catch (const std::system_error& e) {
        std::error_code ec;
        std::filesystem::remove(shared->fifo, ec);
        std::filesystem::remove(shared->folder, ec);
        capture.shared_.reset();
        return std::unexpected(support::os_error_text(e.code().value()));
    }
    pthread_setname_np(capture.thread_.native_handle(), "tarnel-loopback");
    return capture;
}

void stop_system_audio(SystemAudioCapture& capture) {
    if (!capture.shared_) return;
    capture.shared_->stop.exchange(true);
    if (!capture.thread_.joinable()) return;
    // Woken as soon as the thread is done, so a stop does not wait out a polling step.
    bool finished;
    {
        std::unique_lock lock(capture.shared_->finished_mutex);
        finished = capture.shared_->finished_changed.wait_for(lock, 2s, [&] { return capture.shared_->finished; });
    }
    if (finished) capture.thread_.join();
    else capture.thread_.detach();  // blocked in a write; it ends once the reader goes
}

}  // namespace meeting_recorder
