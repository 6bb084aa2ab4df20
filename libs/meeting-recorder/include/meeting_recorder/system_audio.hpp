// A sound device served to FFmpeg as a raw stream it reads like a file: 32-bit float little-endian, stereo,
// 48 kHz ("-f f32le -ar 48000 -ac 2"), paced by the clock, with silence where nothing plays or no device can be
// opened. The computer's own sound (start_system_audio) is one such capture; the screen recorder's microphone,
// when the program reads it, is another.
//
// On Linux the stream is a FIFO (mode 0600, in a private 0700 folder); on Windows it is a named pipe, for the
// computer's sound "\\.\pipe\tarnel-loopback-{uuid}". The computer's sound is read from PulseAudio's default
// monitor on Linux and through WASAPI loopback on Windows.
//
// Threads: each capture runs one thread, named for what it carries ("tarnel-loopback" for the computer's
// sound), which alone touches the pipe and the sound device. It shares with the owner the stop flag, which the
// owner sets, and the end flag with its mutex and condition, which the thread sets as it finishes and the stop
// waits for; for a screen recording it also reads the recording's timeline, whose start, pauses and stop the
// owner marks, and never waits for its reader (a suspended FFmpeg). start/stop run on the owner's
// thread. A SoundCapture is owned by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "meeting_recorder/timeline.hpp"
#include "platform/media_pipe.hpp"
#include "platform/sound_stream.hpp"
#include "support/uuid.hpp"

namespace meeting_recorder {

// Texts of a failed start.
inline constexpr const char* windows_no_speaker_text =
    "Windows has no speaker or headphone device, so other people's audio cannot be recorded. Connect one, or turn "
    "off \"Include other people's audio\".";
inline constexpr const char* linux_no_speaker_text =
    "This computer has no speaker or headphone device, so other people's audio cannot be recorded. Connect one, "
    "or turn off \"Include other people's audio\".";
inline constexpr const char* secure_failed_text = "Could not secure system audio recording.";
inline constexpr const char* prepare_failed_text = "Could not prepare system audio recording.";

// The computer's sound capture's thread and the start of its pipe's name.
inline constexpr const char* system_audio_name = "tarnel-loopback";

// The Windows pipe's name and access list (the platform makes the pipe).
using platform::windows_pipe_name;
using platform::windows_pipe_security_descriptor;

// The pacing loop's clock and sleep, injectable so tests run on a fake clock.
struct AudioClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static AudioClock real();
};

// Opens the sound device a capture reads; nullptr when none can be opened now.
using SoundOpener = std::function<std::unique_ptr<platform::SoundStream>()>;
// Writes all bytes to the reader; false when the reader has gone.
using AudioSink = std::function<bool(const char* data, std::size_t size)>;

// Stream constants.
inline constexpr std::uint64_t frames_per_second = 48000;
inline constexpr std::size_t bytes_per_frame = 8;
inline constexpr std::uint64_t max_lead_frames = 24000;  // at most 0.5 s ahead of the clock
inline constexpr std::uint64_t max_lag_frames = 96000;   // more than 2 s behind is skipped, not filled

// The body of the capture thread once the reader is connected: one cycle every 10 ms until `stop` is set or a
// write fails. Captured audio is written while it arrives (never more than 0.5 s ahead of the clock); after
// 60 ms without audio, zeros fill up to the present; a lag of more than 2 s is skipped. A lost device is
// reopened at most once every 2 s. At `stop`, what has arrived is written and zeros fill up to the present, so
// the stream lasts until the stop.
void run_paced_stream(const SoundOpener& open, const AudioSink& write, const std::atomic<bool>& stop,
                      const AudioClock& clock);

// Writes what fits now without waiting: the bytes taken (0 while the reader does not read), or none when the
// reader has gone.
using NonBlockingSink = std::function<std::optional<std::size_t>(const char* data, std::size_t size)>;

// How much captured sound a screen recording's stream keeps for a reader that is held up (a suspended or
// starved FFmpeg), on top of what the pipe itself holds; older sound still waiting becomes silence of the
// same length, so the stream keeps its time. Silence waiting is only counted, whatever its length.
inline constexpr std::chrono::seconds max_pending_sound{5};

// A screen recording's stream: frame k of the stream stands for the instant the timeline's start (FFmpeg's
// first picture) plus k frames, so sound and picture share one clock, pauses and hold-ups included. Each
// sound frame goes where its capture instant puts it: the device delivers its frames one after another, so a
// frame was captured a whole number of frames after the device's first; when that first frame was captured is
// bounded by every read, whose last frame was captured by the time it is read (and no earlier than the 2 s the
// system keeps). Frames captured before the start or from the stop on are dropped; those captured inside a
// pause become zeros; a frame due more than 40 ms after the stream's end is preceded by zeros (sound the
// system lost while the program was held up keeps its time as silence); one due more than 40 ms before the
// end is dropped. After 60 ms without audio, zeros fill up to 60 ms before the present. Nothing is read
// before the start is known; the reader's connection (which FFmpeg makes after its first picture) stands for
// it when it is not known 2 s later. Writes never wait: what the reader does not take yet waits in the
// stream's queue (see max_pending_sound). At `stop` the stream is filled up to the timeline's stop (or the
// present), handed over for at most `flush_limit`, and ends.
void run_timed_stream(const SoundOpener& open, const NonBlockingSink& write, const std::atomic<bool>& stop,
                      const AudioClock& clock, const RecordingTimeline& timeline,
                      std::chrono::milliseconds flush_limit = std::chrono::milliseconds(1500));

class SoundCapture {
public:
    SoundCapture() = default;
    SoundCapture(SoundCapture&&) noexcept = default;
    SoundCapture& operator=(SoundCapture&& other) noexcept;
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;
    // Stops the capture.
    ~SoundCapture();

    // What FFmpeg opens as its input: the FIFO's path on Linux, the pipe's name on Windows.
    const std::string& pipe_name() const { return pipe_name_; }

    struct Shared;  // the stop flag, the thread's end and the timeline, shared with the thread

private:
    friend std::expected<SoundCapture, std::string> start_sound_capture(std::string_view, const SoundOpener&,
                                                                        const AudioClock&,
                                                                        std::shared_ptr<const RecordingTimeline>);
    friend void stop_sound_capture(SoundCapture&);
    friend void ask_sound_capture_to_end(SoundCapture&);
    std::string pipe_name_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The computer's sound is captured like any other device.
using SystemAudioCapture = SoundCapture;

// Makes the pipe and starts the thread, both named for what the capture carries (`name`: at most 15
// characters, the longest thread name Linux keeps), reading the device that `open` opens; does not wait for
// FFmpeg. With a `timeline` the stream is a screen recording's (run_timed_stream), else a meeting's
// (run_paced_stream). Errors: secure_failed_text, prepare_failed_text, or the system's text when the thread
// cannot start.
std::expected<SoundCapture, std::string> start_sound_capture(
    std::string_view name, const SoundOpener& open, const AudioClock& clock,
    std::shared_ptr<const RecordingTimeline> timeline = nullptr);

// The computer's sound: checks for an output device, then captures its loopback as system_audio_name. Errors:
// the no-speaker text, or start_sound_capture's.
std::expected<SystemAudioCapture, std::string> start_system_audio(
    std::shared_ptr<const RecordingTimeline> timeline = nullptr);

// Asks the capture to end without waiting: the stream is completed and closed by its thread as soon as the
// reader takes it. stop_sound_capture afterwards waits for that.
void ask_sound_capture_to_end(SoundCapture& capture);

// Ends the capture, waiting at most about 2 s for its thread; a thread still blocked in a write after that is
// left to end by itself. Calling it again, or dropping the capture afterwards, is harmless.
void stop_sound_capture(SoundCapture& capture);
// The computer's sound capture ends like any other.
inline void stop_system_audio(SystemAudioCapture& capture) { stop_sound_capture(capture); }

}  // namespace meeting_recorder
