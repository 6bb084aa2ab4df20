// The screen recorder's FFmpeg process: the page's options turned into one FFmpeg command line that records a
// desktop rectangle, with at most one sound source, into a fragmented MP4 (playable up to its last fragment
// at every moment, also after a kill).
//
// Errors are the texts the page shows. Everything here runs on the calling command's thread; the only other
// thread is a system-audio capture's own.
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
#include <vector>

#include "lib/video_feed.hpp"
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

// The recorder is two FFmpeg processes with the program between them. The grabber reads the screen rectangle
// and writes raw frames (yuv420p, frame_bytes each) to its standard output; the program hands them on, one per
// frame interval of the recording's timeline (lib/video_feed.hpp), through `video_pipe` to the encoder, which
// reads them as raw video at the frame rate and writes the file. `audio_pipe` is the pipe or FIFO through which
// the program hands the encoder the sound, placed on the same timeline: the computer's sound with
// SoundInput::system_audio; with SoundInput::microphone, the microphone when it is not empty (else the encoder
// reads the device itself). So what the file holds is decided by the program's record of the recording (its
// start, pauses and stop), and the encoder is never stopped: a pause is a stretch of time whose picture and
// sound the program does not hand on. Linux records `display` ($DISPLAY) with x11grab and encodes with libx264.
struct RecorderCommands {
    std::vector<std::string> grabber;
    std::vector<std::string> encoder;
};
std::size_t frame_bytes(const RecordingPlan& plan);
RecorderCommands windows_recorder_args(const CaptureOptions& options, const RecordingPlan& plan, SoundInput sound,
                                       std::string_view audio_pipe, std::string_view video_pipe,
                                       const std::filesystem::path& output);
RecorderCommands linux_recorder_args(const CaptureOptions& options, const RecordingPlan& plan, SoundInput sound,
                                     std::string_view display, std::string_view audio_pipe, std::string_view video_pipe,
                                     const std::filesystem::path& output);

// "ffmpeg" (ffmpeg.exe on Windows) beside the running executable when it is a regular file, else "ffmpeg"
// for the search path.
std::string ffmpeg_path();

struct RecorderProcess {
    // The encoder, which writes the file; standard input is a pipe, where "q" and a line feed ask it to finish.
    support::Child ffmpeg;
    std::optional<meeting_recorder::SystemAudioCapture> system_audio;
    // The project folder's lock, shared with FFmpeg: free again only once both have let go of it.
    projects::FolderLock folder_lock;
    // The microphone, when the program reads it and hands it to FFmpeg through a pipe like the computer's
    // sound (so that a pause drops what it hears); absent when FFmpeg reads the device itself.
    std::optional<meeting_recorder::SoundCapture> microphone;
    // When the recording runs: started by start_recording, marked by pause, resume and stop; read by the feeds.
    std::shared_ptr<meeting_recorder::RecordingTimeline> timeline =
        std::make_shared<meeting_recorder::RecordingTimeline>();
    // The grabber and the feed that hands its frames on; absent for a stand-in that writes the file itself.
    // The feed is declared last so that it ends first, while the grabber is still owned here.
    std::optional<support::Child> grabber;
    std::optional<VideoFeed> video;

    // The sound the program hands to FFmpeg, if any.
    meeting_recorder::SoundCapture* piped_sound() {
        if (microphone) return &*microphone;
        return system_audio ? &*system_audio : nullptr;
    }
};

// Starts the recorder for `options` writing `output` (the grabber, the feeds and the encoder, which holds the
// lock of the output's folder); the caller starts its timeline. Errors: the plan's texts, the system-audio
// start's text, the lock's system text, video_pipe_failed_text,
// "Could not launch FFmpeg: {}. Install the bundled Tarnel media runtime.".
std::expected<RecorderProcess, std::string> spawn_screen_recorder(const CaptureOptions& options,
                                                                  const std::filesystem::path& output);
// The same with the sound, microphone or computer's, read from `sound` in place of the device (tests).
std::expected<RecorderProcess, std::string> spawn_screen_recorder(const CaptureOptions& options,
                                                                  const std::filesystem::path& output,
                                                                  const meeting_recorder::SoundOpener& sound);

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
// ended or cannot be changed; the system's text when it cannot be opened. A pause does not use it: a stopped
// FFmpeg cannot tell a pause from a hold-up, and one left stopped by a dying program loses its last writes.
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
