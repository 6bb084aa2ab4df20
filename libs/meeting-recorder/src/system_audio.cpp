#include "meeting_recorder/system_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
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
            if (shared->timeline) {
                const NonBlockingSink write = [&pipe](const char* d, std::size_t n) { return pipe->write_some(d, n); };
                run_timed_stream(first_early, write, shared->stop, clock, *shared->timeline);
            } else {
                const AudioSink write = [&pipe](const char* d, std::size_t n) { return pipe->write_all(d, n); };
                run_paced_stream(first_early, write, shared->stop, clock);
            }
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

namespace {

// Sound waiting for the reader: captured bytes, and runs of silence kept as counts.
class PendingSound {
public:
    explicit PendingSound(std::size_t max_real_bytes) : max_real_(max_real_bytes) {}

    void push_real(const char* data, std::size_t size) {
        if (size == 0) return;
        pieces_.push_back({std::string(data, size), 0, 0});
        real_ += size;
        // The oldest sound beyond the bound becomes silence of its length: the stream keeps its time.
        while (real_ > max_real_) {
            // A piece begun keeps the rest of its frame, so the reader never gets half a sample of it.
            auto keep_of = [](const Piece& p) {
                return std::min(p.bytes.size(), (p.offset + bytes_per_frame - 1) / bytes_per_frame * bytes_per_frame);
            };
            auto it = std::find_if(pieces_.begin(), pieces_.end(),
                                   [&](const Piece& p) { return !p.bytes.empty() && keep_of(p) < p.bytes.size(); });
            if (it == pieces_.end()) break;
            const std::size_t keep_to = keep_of(*it);
            const std::size_t silent = it->bytes.size() - keep_to;
            real_ -= silent;
            if (keep_to > it->offset) {
                it->bytes.resize(keep_to);
                it = pieces_.insert(std::next(it), {std::string(), 0, silent});
            } else {
                *it = {std::string(), 0, silent};
            }
            merge_silence(it);
        }
    }

    void push_silence(std::size_t bytes) {
        if (bytes == 0) return;
        if (!pieces_.empty() && pieces_.back().bytes.empty()) pieces_.back().silence += bytes;
        else pieces_.push_back({std::string(), 0, bytes});
    }

    // Hands over what the reader takes now; false when it has gone.
    bool drain(const NonBlockingSink& write) {
        static const std::vector<char> zeros(silence_bytes, 0);
        while (!pieces_.empty()) {
            Piece& p = pieces_.front();
            const bool silent = p.bytes.empty();
            const std::size_t want =
                silent ? std::min<std::size_t>(p.silence, zeros.size()) : p.bytes.size() - p.offset;
            const auto taken = write(silent ? zeros.data() : p.bytes.data() + p.offset, want);
            if (!taken) return false;
            if (silent) {
                p.silence -= *taken;
            } else {
                p.offset += *taken;
                real_ -= *taken;
            }
            if ((silent && p.silence == 0) || (!silent && p.offset == p.bytes.size())) pieces_.pop_front();
            if (*taken < want) return true;
        }
        return true;
    }

    bool empty() const { return pieces_.empty(); }
    std::size_t real_bytes() const { return real_; }

private:
    struct Piece {
        std::string bytes;       // captured sound, empty for silence
        std::size_t offset = 0;  // bytes of `bytes` already handed over
        std::size_t silence = 0;  // zero bytes still to hand over
    };
    void merge_silence(std::deque<Piece>::iterator it) {
        if (it != pieces_.begin()) {
            auto before = std::prev(it);
            if (before->bytes.empty()) {
                before->silence += it->silence;
                it = pieces_.erase(it);
                it = std::prev(it);
            }
        }
        auto after = std::next(it);
        if (after != pieces_.end() && after->bytes.empty()) {
            it->silence += after->silence;
            pieces_.erase(after);
        }
    }

    std::size_t max_real_;
    std::size_t real_ = 0;
    std::deque<Piece> pieces_;
};

}  // namespace

void run_timed_stream(const SoundOpener& open, const NonBlockingSink& write, const std::atomic<bool>& stop,
                      const AudioClock& clock, const RecordingTimeline& timeline,
                      std::chrono::milliseconds flush_limit) {
    using TimePoint = std::chrono::steady_clock::time_point;
    constexpr std::uint64_t tolerance = frames_per_second / 25;  // 40 ms: the jitter of dating by arrival

    // Sample 0 stands for FFmpeg's first picture; the reader connected after it, so that instant bounds it.
    const TimePoint connected = clock.now();
    std::optional<TimePoint> fallback_start;
    while (true) {
        const auto record = timeline.snapshot();
        if (record.start) break;
        if (record.stop || stop.load()) return;
        if (clock.now() - connected >= 2s) {
            fallback_start = connected;
            break;
        }
        clock.sleep(10ms);
    }
    auto snapshot = [&] {
        auto record = timeline.snapshot();
        if (!record.start) record.start = fallback_start;
        return record;
    };

    PendingSound pending(static_cast<std::size_t>(max_pending_sound.count()) * frames_per_second * bytes_per_frame);
    std::optional<TimePoint> last_attempt;
    std::unique_ptr<platform::SoundStream> stream;
    std::uint64_t queued = 0;  // frames placed in the stream so far, handed over or pending
    std::string cycle;
    TimePoint last_sound = clock.now();
    // When the device's first frame was captured, as best known. Frame k was captured at first_frame + k
    // frames; a read only ever comes late, so each read bounds first_frame from above (its last frame was
    // captured by now), and the earliest bound is the truest. It may creep later by 0.1 % of the reads' time
    // (a device clock slower than ours), and the server keeps at most 2 s, so a read's first frame is never
    // older than that (sound dropped by the server moves first_frame on).
    std::optional<TimePoint> first_frame;
    std::uint64_t delivered = 0;  // frames read from this stream
    TimePoint last_read{};

    auto fill_to = [&](std::uint64_t due) {
        if (due > queued) pending.push_silence((due - queued) * bytes_per_frame);
        queued = std::max(queued, due);
    };
    // The frames of `cycle` from `first`, `count` of them, the first at `position` in the file; zeros in place
    // of sound captured during a pause.
    auto place = [&](std::uint64_t first, std::uint64_t count, std::chrono::steady_clock::duration position,
                     bool paused) {
        const std::uint64_t target = frames_due(position);
        if (target > queued + tolerance) fill_to(target);
        std::uint64_t skip = 0;
        if (target + tolerance < queued) skip = std::min(count, queued - target);
        if (count > skip) {
            if (paused) pending.push_silence((count - skip) * bytes_per_frame);
            else pending.push_real(cycle.data() + (first + skip) * bytes_per_frame, (count - skip) * bytes_per_frame);
            queued += count - skip;
        }
    };

    while (true) {
        const bool stopping = stop.load();
        read_cycle(open, clock, stream, last_attempt, cycle);
        if (!stream) {
            first_frame.reset();
            delivered = 0;
        }

        const auto now = clock.now();
        const auto record = snapshot();
        const std::uint64_t n = cycle.size() / bytes_per_frame;
        if (n > 0) {
            last_sound = now;
            delivered += n;
            const TimePoint latest = now - frames_duration(delivered - 1);
            // The creep counts only the time of a read's usual cycle, not a hold-up's.
            const auto creep = std::min<std::chrono::steady_clock::duration>(now - last_read, 20ms) / 1000;
            first_frame = first_frame ? std::min(*first_frame + creep, latest) : latest;
            first_frame = std::max(*first_frame, now - platform::sound_kept - frames_duration(delivered - n));
            last_read = now;
        }
        // Runs of frames that lie alike: a run ends at the next pause's start or end, or at the stop.
        std::uint64_t i = 0;
        while (i < n) {
            const TimePoint captured = *first_frame + frames_duration(delivered - n + i);
            const auto position = record.position(captured);
            if (!position) {
                ++i;
                continue;
            }
            std::uint64_t run = n - i;
            if (const auto boundary = record.next_mark(captured))
                run = std::min(run, std::max<std::uint64_t>(1, frames_due(*boundary - captured)));
            place(i, run, *position, record.paused_at(captured));
            i += run;
        }
        if (stopping) {
            fill_to(frames_due(record.length_at(record.stop.value_or(now))));
            const TimePoint until = clock.now() + flush_limit;
            while (pending.drain(write) && !pending.empty() && clock.now() < until) clock.sleep(10ms);
            return;
        }
        if (n == 0 && now - last_sound >= 60ms) fill_to(frames_due(record.length_at(now - 60ms)));
        if (!pending.drain(write)) return;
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
