#include "meeting_recorder/system_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "meeting_recorder/devices.hpp"
#include "support/files.hpp"

namespace meeting_recorder {

struct SoundCapture::Shared {
    std::atomic<bool> stop{false};
    std::shared_ptr<const RecordingTimeline> timeline;  // a screen recording's; none for a meeting
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    bool finished = false;  // under finished_mutex
};

namespace {

using namespace std::chrono_literals;
constexpr std::size_t silence_bytes = 38400;  // 100 ms

std::uint64_t frames_due(std::chrono::steady_clock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    if (us <= 0) return 0;
    return static_cast<std::uint64_t>(us) * frames_per_second / 1000000;
}

// Writes zeros until `written` reaches `due`, in pieces of at most 100 ms; false when the reader has gone.
bool fill_silence(const AudioSink& write, std::uint64_t& written, std::uint64_t due) {
    static const std::vector<char> zeros(silence_bytes, 0);
    std::uint64_t missing = (due > written ? due - written : 0) * bytes_per_frame;
    while (missing > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(missing, silence_bytes));
        if (!write(zeros.data(), piece)) return false;
        missing -= piece;
        written += piece / bytes_per_frame;
    }
    return true;
}

// One cycle's read: what has arrived since the last, into `cycle`. A stream that is lost is dropped, and a new
// one is opened at most once every 2 s.
void read_cycle(const SoundOpener& open, const AudioClock& clock, std::unique_ptr<platform::SoundStream>& stream,
                std::optional<std::chrono::steady_clock::time_point>& last_attempt, std::string& cycle) {
    cycle.clear();
    if (!stream) {
        const auto now = clock.now();
        if (!last_attempt || now - *last_attempt >= 2s) {
            last_attempt = now;
            stream = open();
        }
    }
    if (stream && !stream->read_available(cycle)) stream.reset();
}

std::chrono::steady_clock::duration frames_duration(std::uint64_t frames) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1000000000ull / frames_per_second)));
}

void capture_thread(std::shared_ptr<SoundCapture::Shared> shared, std::unique_ptr<platform::MediaPipe> pipe,
                    SoundOpener open, AudioClock clock) {
    try {
        // The device is opened while FFmpeg starts: a sound server can take a second or more to deliver its
        // first sound, which would leave the start of the recording silent. For a meeting, what it gathers
        // before FFmpeg reads is older than the recording and is dropped; a screen recording's timeline dates
        // every frame itself, and keeps what was heard since its start.
        auto early = std::make_shared<std::unique_ptr<platform::SoundStream>>(open());
        if (pipe->wait_for_reader(shared->stop) && !shared->stop.load()) {
            if (*early && !shared->timeline) {
                std::string older;
                if (!(*early)->read_available(older)) early->reset();
            }
            const SoundOpener first_early = [early, &open] {
                if (*early) return std::move(*early);
                return open();
            };
            const AudioSink write = [&pipe](const char* d, std::size_t n) { return pipe->write_all(d, n); };
            if (shared->timeline) run_timed_stream(first_early, write, shared->stop, clock, *shared->timeline);
            else run_paced_stream(first_early, write, shared->stop, clock);
        }
    } catch (...) {
    }
    pipe.reset();  // FFmpeg sees the end of its input; the FIFO and its folder go
    {
        std::lock_guard lock(shared->finished_mutex);
        shared->finished = true;
    }
    shared->finished_changed.notify_all();
}

}  // namespace

AudioClock AudioClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

void run_paced_stream(const SoundOpener& open, const AudioSink& write, const std::atomic<bool>& stop,
                      const AudioClock& clock) {
    auto start = clock.now();
    auto anchor = start;
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    std::unique_ptr<platform::SoundStream> stream;
    std::uint64_t written = 0;
    std::string cycle;

    auto fill_to = [&](std::uint64_t due) { return fill_silence(write, written, due); };

    while (true) {
        const bool stopping = stop.load();
        read_cycle(open, clock, stream, last_attempt, cycle);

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
        // At the stop the stream runs up to the present: what the device has not delivered yet is silence.
        if (stopping) {
            fill_to(due);
            return;
        }
        if (captured == 0 && now - anchor >= 60ms) {
            if (!fill_to(due)) return;
        }
        if (captured > 0) anchor = now;
        clock.sleep(10ms);
    }
}

void run_timed_stream(const SoundOpener& open, const AudioSink& write, const std::atomic<bool>& stop,
                      const AudioClock& clock, const RecordingTimeline& timeline) {
    using TimePoint = std::chrono::steady_clock::time_point;
    constexpr std::uint64_t tolerance = frames_per_second / 25;  // 40 ms: the jitter of dating by arrival
    std::optional<TimePoint> last_attempt;
    std::unique_ptr<platform::SoundStream> stream;
    std::uint64_t written = 0;
    std::string cycle;
    TimePoint last_sound = clock.now();
    // When the stream's first frame was captured, as best known. The device delivers its frames one after
    // another, so frame k was captured at origin + k frames; a read only ever comes late, so each read bounds
    // the origin from above (its last frame was captured by now), and the earliest bound is the truest. It may
    // creep later by 0.1 % of the reads' time (a device clock slower than ours), and the server keeps at most
    // 2 s, so a read's first frame is never older than that (sound dropped by the server moves the origin on).
    std::optional<TimePoint> origin;
    std::uint64_t delivered = 0;  // frames read from this stream
    TimePoint last_read{};

    auto fill_to = [&](std::uint64_t due) { return fill_silence(write, written, due); };
    // The frames of `cycle` from `first`, `count` of them, all captured while the recording ran, the first
    // at `position` in it.
    auto place = [&](std::uint64_t first, std::uint64_t count, std::chrono::steady_clock::duration position) {
        const std::uint64_t target = frames_due(position);
        if (target > written + tolerance && !fill_to(target)) return false;
        std::uint64_t skip = 0;
        if (target + tolerance < written) skip = std::min(count, written - target);
        if (count > skip) {
            if (!write(cycle.data() + (first + skip) * bytes_per_frame, (count - skip) * bytes_per_frame)) return false;
            written += count - skip;
        }
        return true;
    };

    while (true) {
        const bool stopping = stop.load();
        read_cycle(open, clock, stream, last_attempt, cycle);
        if (!stream) {
            origin.reset();
            delivered = 0;
        }

        const auto now = clock.now();
        const auto record = timeline.snapshot();
        const std::uint64_t n = cycle.size() / bytes_per_frame;
        if (n > 0) {
            last_sound = now;
            delivered += n;
            const TimePoint latest = now - frames_duration(delivered - 1);
            // The creep counts only the time of a read's usual cycle, not a hold-up's.
            const auto creep = std::min<std::chrono::steady_clock::duration>(now - last_read, 20ms) / 1000;
            origin = origin ? std::min(*origin + creep, latest) : latest;
            origin = std::max(*origin, now - platform::sound_kept - frames_duration(delivered - n));
            last_read = now;
        }
        // Runs of frames that the timeline keeps together: a run ends where a pause or the stop begins.
        std::uint64_t i = 0;
        while (i < n) {
            const TimePoint captured = *origin + frames_duration(delivered - n + i);
            const auto position = record.position(captured);
            if (!position) {
                ++i;
                continue;
            }
            std::optional<TimePoint> boundary = record.stop;
            auto earlier = [&](TimePoint t) {
                if (t > captured && (!boundary || t < *boundary)) boundary = t;
            };
            for (const auto& pause : record.pauses) earlier(pause.first);
            if (record.paused_since) earlier(*record.paused_since);
            std::uint64_t run = n - i;
            if (boundary) run = std::min(run, std::max<std::uint64_t>(1, frames_due(*boundary - captured)));
            if (!place(i, run, *position)) return;
            i += run;
        }
        if (stopping) {
            fill_to(frames_due(record.length_at(record.stop.value_or(now))));
            return;
        }
        if (n == 0 && now - last_sound >= 60ms && !fill_to(frames_due(record.length_at(now - 60ms)))) return;
        clock.sleep(10ms);
    }
}

SoundCapture& SoundCapture::operator=(SoundCapture&& other) noexcept {
    if (this != &other) {
        stop_sound_capture(*this);
        pipe_name_ = std::move(other.pipe_name_);
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

SoundCapture::~SoundCapture() { stop_sound_capture(*this); }

std::expected<SystemAudioCapture, std::string> start_system_audio(
    std::shared_ptr<const RecordingTimeline> timeline) {
    if (!platform::default_output_available()) {
        return std::unexpected(std::string(current_platform() == Platform::windows ? windows_no_speaker_text
                                                                                  : linux_no_speaker_text));
    }
    return start_sound_capture(system_audio_name, [] { return platform::open_default_loopback(); },
                               AudioClock::real(), std::move(timeline));
}

std::expected<SoundCapture, std::string> start_sound_capture(std::string_view name, const SoundOpener& open,
                                                             const AudioClock& clock,
                                                             std::shared_ptr<const RecordingTimeline> timeline) {
    auto pipe = platform::create_media_pipe(name, support::Uuid::new_v4());
    if (!pipe) {
        return std::unexpected(std::string(pipe.error() == platform::MediaPipeError::unsecured ? secure_failed_text
                                                                                               : prepare_failed_text));
    }
    auto shared = std::make_shared<SoundCapture::Shared>();
    shared->timeline = std::move(timeline);
    SoundCapture capture;
    capture.pipe_name_ = (*pipe)->name();
    capture.shared_ = shared;
    try {
        capture.thread_ = std::thread(capture_thread, shared, std::move(*pipe), open, clock);
    } catch (const std::system_error& e) {
        capture.shared_.reset();  // the pipe was not moved into a thread: it goes with `pipe`
        return std::unexpected(support::os_error_text(e.code().value()));
    }
    pthread_setname_np(capture.thread_.native_handle(), std::string(name).c_str());
    return capture;
}

void ask_sound_capture_to_end(SoundCapture& capture) {
    if (capture.shared_) capture.shared_->stop.store(true);
}

void stop_sound_capture(SoundCapture& capture) {
    if (!capture.shared_) return;
    capture.shared_->stop.exchange(true);
    if (!capture.thread_.joinable()) return;
    // A thread still waiting for FFmpeg is released by opening the pipe ourselves (Windows); one that streams
    // sees the flag at its next cycle. Woken as soon as the thread is done, so a stop does not wait out a step.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    bool finished = false;
    while (!finished) {
        platform::release_media_pipe_wait(capture.pipe_name_);
        std::unique_lock lock(capture.shared_->finished_mutex);
        finished = capture.shared_->finished_changed.wait_for(lock, 20ms, [&] { return capture.shared_->finished; });
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (finished) capture.thread_.join();
    else capture.thread_.detach();  // blocked in a write; it ends once the reader goes
}

}  // namespace meeting_recorder
