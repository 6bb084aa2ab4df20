// The screen recorder's picture on its way to the file. A grabber (FFmpeg reading the screen) writes raw frames
// to a pipe of ours; this feed hands the encoder (the FFmpeg that writes the file) exactly one frame for each
// frame interval of the recording's timeline, through a second pipe (a FIFO on Linux, a named pipe on Windows)
// that the encoder reads as raw video at the recording's frame rate. So the file's picture is placed by the
// program's own record of the recording: a frame read inside a pause is dropped; after a hold-up (the program,
// the grabber or the encoder held up) the picture before it stands in for the intervals nobody filled; frames
// the grabber sends in a burst to catch up are dropped beyond the present; at the stop the last picture stands
// until the stop. The encoder's file then lasts as long as the recording ran, less its pauses.
//
// Threads: one thread per feed, named "tarnel-picture", which alone reads the grabber and writes the encoder's
// pipe; it shares the stop flag with the owner and reads the timeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "meeting_recorder/timeline.hpp"
#include "platform/media_pipe.hpp"

namespace lib {

// Reads up to `size` bytes of the grabber's frames, waiting for the first; 0 at their end.
using FrameSource = std::function<std::size_t(char* data, std::size_t size)>;
// Writes all bytes to the encoder; false when it has gone.
using FrameSink = std::function<bool(const char* data, std::size_t size)>;

// The body of the feed's thread once the encoder reads: frames of `frame_bytes` from `read`, each dated when it
// is read (`now`), written to `write` as described above, until the grabber's frames end, `stop` is set or the
// timeline's stop has come; then the last picture is written up to the timeline's stop (or the present).
void run_video_feed(const FrameSource& read, const FrameSink& write, std::size_t frame_bytes,
                    std::uint32_t frame_rate, const meeting_recorder::RecordingTimeline& timeline,
                    const std::atomic<bool>& stop,
                    const std::function<std::chrono::steady_clock::time_point()>& now);

class VideoFeed {
public:
    VideoFeed() = default;
    VideoFeed(VideoFeed&&) noexcept = default;
    VideoFeed& operator=(VideoFeed&& other) noexcept;  // ends this feed first
    VideoFeed(const VideoFeed&) = delete;
    VideoFeed& operator=(const VideoFeed&) = delete;
    // Ends the feed: asks it to end, and waits at most about 2 s for its thread (end the grabber first, so
    // that a read in progress returns); a thread still blocked after that is left to end by itself.
    ~VideoFeed();

    // What the encoder opens: the FIFO's path on Linux, the pipe's name on Windows.
    const std::string& pipe_name() const { return pipe_name_; }
    // Asks the feed to end without waiting: it writes the last picture up to the timeline's stop and closes the
    // encoder's pipe, as soon as the grabber's current frame is read and the encoder takes what is written.
    void ask_to_end();

    struct Shared;

private:
    void end();
    friend std::expected<VideoFeed, std::string> start_video_feed(
        std::unique_ptr<platform::MediaPipe>, int, std::size_t, std::uint32_t,
        std::shared_ptr<const meeting_recorder::RecordingTimeline>);
    std::string pipe_name_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The feed's thread, and the start of its pipe's name.
inline constexpr const char* video_feed_name = "tarnel-picture";

// Starts the feed writing to `encoder_pipe` (made by platform::create_media_pipe; its name is the encoder's
// input) and reading `grabber_out` (a pipe taken from the grabber; the feed closes it at its end). Errors: the
// system's text when the thread cannot start.
std::expected<VideoFeed, std::string> start_video_feed(
    std::unique_ptr<platform::MediaPipe> encoder_pipe, int grabber_out, std::size_t frame_bytes,
    std::uint32_t frame_rate,
    std::shared_ptr<const meeting_recorder::RecordingTimeline> timeline);

inline constexpr const char* video_pipe_failed_text = "Could not prepare the screen recording.";

}  // namespace lib
