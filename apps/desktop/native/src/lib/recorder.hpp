// The screen recorder's FFmpeg process: the page's options turned into one FFmpeg that records a desktop
// rectangle, with at most one sound source, into a fragmented MP4 (playable up to its last fragment at every
// moment, also after a kill). A pause suspends FFmpeg: the file keeps the wall clock, and the pause stands in
// it as the last picture before it, in silence, for as long as it lasted.
//
// The sound, the computer's or a microphone's, is read by the program and handed to FFmpeg through a pipe,
// each frame placed by when it was captured on the recording's timeline, which starts at FFmpeg's first
// picture (read from FFmpeg's log): so sound and picture share one clock, and what is heard during a pause
// becomes silence.
//
// Errors are the texts the page shows. Everything here runs on the calling command's thread; the other
// threads are a sound capture's own and the reader of FFmpeg's log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "meeting_recorder/system_audio.hpp"
#include "meeting_recorder/timeline.hpp"
#include "projects/store.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace lib {

struct Region {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct CaptureOptions {
    std::string title;
    std::string videoSourceId;
    std::optional<std::string> microphoneId;
    bool systemAudio = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frameRate = 0;
    std::uint8_t quality = 0;
    bool cursor = false;
    std::optional<Region> region;
};

inline constexpr const char* unsafe_rate_text = "Frame rate or quality is outside its safe range";
inline constexpr const char* region_outside_text = "The recording region lies outside the desktop";
inline constexpr const char* recorder_state_text = "Could not change recorder state";

// What is recorded: the rectangle (even sizes, at least 2) and the video bitrate in kbit/s.
struct RecordingPlan {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitrate_kbps = 0;
};

enum class SoundInput { none, microphone, system_audio };

// Checks the rate and quality, reads the source id, applies the region and the size limits.
std::expected<RecordingPlan, std::string> plan_recording(const CaptureOptions& options);
// A microphone wins over the computer's sound.
SoundInput choose_sound(const CaptureOptions& options);

// FFmpeg's arguments (without the program): the screen as input 0, the sound as input 1 when there is one,
// read from `audio_pipe` (raw float stereo at 48 kHz), and the file. Windows records with gdigrab and
// libopenh264; Linux records `display` ($DISPLAY) with x11grab and encodes with libx264.
std::vector<std::string> windows_recorder_args(const CaptureOptions& options, const RecordingPlan& plan,
                                               SoundInput sound, std::string_view audio_pipe,
                                               const std::filesystem::path& output);
std::vector<std::string> linux_recorder_args(const CaptureOptions& options, const RecordingPlan& plan,
                                             SoundInput sound, std::string_view display, std::string_view audio_pipe,
                                             const std::filesystem::path& output);

// The instant of FFmpeg's first picture, from its log: the screen input's "start:", which both grabbers stamp
// on the system's wall clock in microseconds. None when `log` holds no such line for input 0.
std::optional<std::chrono::system_clock::time_point> first_picture_in_log(std::string_view log);

// Reads FFmpeg's log (its standard error) to its end on a thread of its own, so that FFmpeg is never held up
// by it, and marks the timeline's start at FFmpeg's first picture, taken from the wall clock to the steady one.
class FfmpegLog {
public:
    FfmpegLog(int stderr_fd, std::shared_ptr<meeting_recorder::RecordingTimeline> timeline);
    FfmpegLog(const FfmpegLog&) = delete;
    FfmpegLog& operator=(const FfmpegLog&) = delete;
    // Waits at most 1 s for the log's end (FFmpeg has ended); a reader still waiting then is let go.
    ~FfmpegLog();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// "ffmpeg" (ffmpeg.exe on Windows) beside the running executable when it is a regular file, else "ffmpeg"
// for the search path.
std::string ffmpeg_path();

struct RecorderProcess {
    // FFmpeg, which writes the file; standard input is a pipe, where "q" and a line feed ask it to finish.
    support::Child ffmpeg;
    std::optional<meeting_recorder::SystemAudioCapture> system_audio;
    // The project folder's lock, shared with FFmpeg: free again only once both have let go of it.
    projects::FolderLock folder_lock;
    // The microphone, read by the program like the computer's sound.
    std::optional<meeting_recorder::SoundCapture> microphone;
    // FFmpeg's first picture, the pauses and the stop: marked by the log, by pause, resume and stop; read by
    // the sound.
    std::shared_ptr<meeting_recorder::RecordingTimeline> timeline =
        std::make_shared<meeting_recorder::RecordingTimeline>();
    // Absent for a stand-in that writes no log.
    std::unique_ptr<FfmpegLog> log;

    // The sound the program hands to FFmpeg, if any.
    meeting_recorder::SoundCapture* piped_sound() {
        if (microphone) return &*microphone;
        return system_audio ? &*system_audio : nullptr;
    }
};

// Starts FFmpeg for `options` writing `output` (it holds the lock of the output's folder), with the sound
// capture it reads. Errors: the plan's texts, the system-audio start's text, microphone_failed_text, the lock's
// system text, "Could not launch FFmpeg: {}. Install the bundled Tarnel media runtime.".
std::expected<RecorderProcess, std::string> spawn_screen_recorder(const CaptureOptions& options,
                                                                  const std::filesystem::path& output);
// The same with the sound, microphone or computer's, read from `sound` in place of the device (tests).
std::expected<RecorderProcess, std::string> spawn_screen_recorder(const CaptureOptions& options,
                                                                  const std::filesystem::path& output,
                                                                  const meeting_recorder::SoundOpener& sound);

// Could not open the microphone "{name}". A device FFmpeg read itself would run on through a pause, so
// the program reads every microphone and refuses to start without it.
std::string microphone_failed_text(std::string_view name);

// Whether the fragmented MP4 at `path` holds at least one whole video frame: a fragment of its video track
// with a sample, followed by its media data. FFmpeg stopped before its first frame leaves a header only.
bool media_has_video_frame(const std::filesystem::path& path);

inline constexpr const char* no_video_frame_text = "The recording stopped before any video was captured";
inline constexpr const char* nul_microphone_text = "The microphone name holds a NUL character";

// The PowerShell command line that would suspend or resume a process. PowerShell has no such commands, so
// Windows suspends the process itself (set_process_suspended).
std::vector<std::string> windows_suspend_command(bool suspend, pid_t pid);
// Suspends (true) or resumes (false) the whole recorder process: SIGSTOP / SIGCONT on Linux, every thread at
// once through NtSuspendProcess / NtResumeProcess on Windows. Errors: recorder_state_text when the process has
// ended or cannot be changed; the system's text when it cannot be opened. A program that dies while FFmpeg is
// suspended leaves none stopped: the end watcher continues it with its one SIGTERM.
std::expected<void, std::string> set_process_suspended(const support::Child& child, bool suspend);
// Whether a write to a child's standard input failed only because the child has already closed it (ended).
bool broken_pipe_error(std::string_view error);

// "exit code: N" (hexadecimal "0x…" when the code's top bit is set), or "signal: N (SIGNAME)".
std::string exit_status_text(const support::ExitStatus& status);

}  // namespace lib

template <>
struct support::json::Record<lib::Region> {
    using T = lib::Region;
    static constexpr std::string_view name = "Region";
    static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y), field("width", &T::width),
                                                   field("height", &T::height));
};

template <>
struct support::json::Record<lib::CaptureOptions> {
    using T = lib::CaptureOptions;
    static constexpr std::string_view name = "CaptureOptions";
    static constexpr auto fields = std::make_tuple(
        field("title", &T::title), field("videoSourceId", &T::videoSourceId), field("microphoneId", &T::microphoneId),
        field("systemAudio", &T::systemAudio), field("width", &T::width), field("height", &T::height),
        field("frameRate", &T::frameRate), field("quality", &T::quality), field("cursor", &T::cursor),
        field("region", &T::region));
};
