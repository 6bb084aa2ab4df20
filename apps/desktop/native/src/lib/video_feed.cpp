#include "lib/video_feed.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/media_pipe.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace lib {

using namespace std::chrono_literals;
using meeting_recorder::RecordingTimeline;

struct VideoFeed::Shared {
    std::atomic<bool> stop{false};
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    bool finished = false;  // under finished_mutex
};

namespace {

// Whole frame intervals in `d`.
std::uint64_t intervals(RecordingTimeline::Duration d, std::uint32_t frame_rate) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) * frame_rate / 1000000000ull;
}

// Reads a whole frame; false at the end of the grabber's frames.
bool read_frame(const FrameSource& read, std::string& frame) {
    std::size_t got = 0;
    while (got < frame.size()) {
        const std::size_t n = read(frame.data() + got, frame.size() - got);
        if (n == 0) return false;
        got += n;
    }
    return true;
}

}  // namespace

void run_video_feed(const FrameSource& read, const FrameSink& write, std::size_t frame_bytes,
                    std::uint32_t frame_rate, const RecordingTimeline& timeline, const std::atomic<bool>& stop,
                    const std::function<std::chrono::steady_clock::time_point()>& now) {
    std::string frame(frame_bytes, '\0'), last;
    std::uint64_t written = 0;  // frame intervals handed to the encoder
    while (true) {
        const bool got = read_frame(read, frame);
        const auto at = now();
        const auto record = timeline.snapshot();
        if (got) {
            if (auto position = record.position(at)) {
                // This frame belongs to the interval under way; intervals before it that nobody filled (the
                // start, a hold-up) show the picture that stood then, or this one at the start.
                const std::uint64_t due = intervals(*position, frame_rate) + 1;
                const std::string& before = last.empty() ? frame : last;
                for (; written + 1 < due; ++written) {
                    if (!write(before.data(), before.size())) return;
                }
                if (written < due) {
                    if (!write(frame.data(), frame.size())) return;
                    ++written;
                }
                last.swap(frame);
                frame.resize(frame_bytes);
            }
        }
        if (!got || stop.load() || (record.stop && at >= *record.stop)) {
            // Up to the stop, rounded to the nearest interval, with the last picture.
            const auto length = record.length_at(record.stop.value_or(at));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
            const std::uint64_t total =
                ns <= 0 ? 0 : (static_cast<std::uint64_t>(ns) * frame_rate + 500000000ull) / 1000000000ull;
            for (; !last.empty() && written < total; ++written) {
                if (!write(last.data(), last.size())) return;
            }
            return;
        }
    }
}

VideoFeed::~VideoFeed() { end(); }

VideoFeed& VideoFeed::operator=(VideoFeed&& other) noexcept {
    if (this != &other) {
        end();
        pipe_name_ = std::move(other.pipe_name_);
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void VideoFeed::end() {
    if (!shared_) return;
    ask_to_end();
    if (!thread_.joinable()) return;
    // A thread still waiting for the encoder is released by opening the pipe ourselves (Windows).
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    bool finished = false;
    while (!finished) {
        platform::release_media_pipe_wait(pipe_name_);
        std::unique_lock lock(shared_->finished_mutex);
        finished = shared_->finished_changed.wait_for(lock, 20ms, [this] { return shared_->finished; });
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (finished) thread_.join();
    else thread_.detach();  // blocked in a write to an encoder that does not read; it ends once that goes
    shared_.reset();
}

void VideoFeed::ask_to_end() {
    if (shared_) shared_->stop.store(true);
}

std::expected<VideoFeed, std::string> start_video_feed(std::unique_ptr<platform::MediaPipe> pipe, int grabber_out,
                                                       std::size_t frame_bytes, std::uint32_t frame_rate,
                                                       std::shared_ptr<const RecordingTimeline> timeline) {
    auto shared = std::make_shared<VideoFeed::Shared>();
    VideoFeed feed;
    feed.pipe_name_ = pipe->name();
    feed.shared_ = shared;
    auto body = [shared, timeline, grabber_out, frame_bytes, frame_rate](std::unique_ptr<platform::MediaPipe> out) {
        try {
            if (out->wait_for_reader(shared->stop)) {
                run_video_feed([grabber_out](char* d, std::size_t n) { return support::read_pipe(grabber_out, d, n); },
                               [&out](const char* d, std::size_t n) { return out->write_all(d, n); }, frame_bytes,
                               frame_rate, *timeline, shared->stop, [] { return std::chrono::steady_clock::now(); });
            }
        } catch (...) {
        }
        out.reset();  // the encoder sees the end of its picture
        support::close_pipe(grabber_out);
        {
            std::lock_guard lock(shared->finished_mutex);
            shared->finished = true;
        }
        shared->finished_changed.notify_all();
    };
    try {
        feed.thread_ = std::thread(body, std::move(pipe));
    } catch (const std::system_error& e) {
        support::close_pipe(grabber_out);
        feed.shared_.reset();
        return std::unexpected(support::os_error_text(e.code().value()));
    }
    pthread_setname_np(feed.thread_.native_handle(), video_feed_name);
    return feed;
}

}  // namespace lib
