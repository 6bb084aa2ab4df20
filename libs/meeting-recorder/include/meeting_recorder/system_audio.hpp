// The computer's own sound, served to FFmpeg as a raw stream it reads like a file: 32-bit float
// little-endian, stereo, 48 kHz ("-f f32le -ar 48000 -ac 2"), paced by the clock, with silence where nothing
// plays or no device can be opened.
//
// On Linux the stream is a FIFO (mode 0600, in a private 0700 folder) filled from PulseAudio's default monitor;
// on Windows it is the named pipe "\\.\pipe\tarnel-loopback-{uuid}" filled through WASAPI loopback.
//
// Threads: each capture runs one thread, "tarnel-loopback", which alone touches the pipe and the sound
// device; the only shared datum is the stop flag. start/stop run on the owner's thread. A SystemAudioCapture
// is owned by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/system_sound.hpp"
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

// The Windows pipe's name and access list (the platform makes the pipe).
using platform::windows_pipe_name;
using platform::windows_pipe_security_descriptor;

// The pacing loop's clock and sleep, injectable so tests run on a fake clock.
struct AudioClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static AudioClock real();
};

// Opens a loopback capture; nullptr when none can be opened now.
using LoopbackOpener = std::function<std::unique_ptr<platform::LoopbackCapture>()>;
// Writes all bytes to the reader; false when the reader has gone.
using AudioSink = std::function<bool(const char* data, std::size_t size)>;

// Stream constants.
inline constexpr std::uint64_t frames_per_second = 48000;
inline constexpr std::size_t bytes_per_frame = 8;
inline constexpr std::uint64_t max_lead_frames = 24000;  // at most 0.5 s ahead of the clock
inline constexpr std::uint64_t max_lag_frames = 96000;   // more than 2 s behind is skipped, not filled

// The body of the capture thread once the reader is connected: one cycle every 10 ms until `stop` is set or a
// write fails. Captured audio is written while it arrives (never more than 0.5 s ahead of the clock); after
// 60 ms without audio, zeros fill up to the present; a lag of more than 2 s is skipped. A lost capture is
// reopened at most once every 2 s. While `paused` is set, what arrives is read and dropped and the stream's
// clock stands still, so the reader's stream has no trace of the pause. At `stop`, what has arrived is written
// and zeros fill up to the present, so the stream lasts until the stop.
void run_paced_stream(const LoopbackOpener& open, const AudioSink& write, const std::atomic<bool>& stop,
                      const AudioClock& clock, const std::atomic<bool>* paused = nullptr);

class SystemAudioCapture {
public:
    SystemAudioCapture() = default;
    SystemAudioCapture(SystemAudioCapture&&) noexcept = default;
    SystemAudioCapture& operator=(SystemAudioCapture&& other) noexcept;
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;
    // Stops the capture.
    ~SystemAudioCapture();

    // What FFmpeg opens as its input: the FIFO's path on Linux, the pipe's name on Windows.
    const std::string& pipe_name() const { return pipe_name_; }

    struct Shared;  // the stop flag and the thread's end, shared with the thread

private:
    friend std::expected<SystemAudioCapture, std::string> start_system_audio(const LoopbackOpener&,
                                                                             const AudioClock&);
    friend void stop_system_audio(SystemAudioCapture&);
    friend void set_system_audio_paused(SystemAudioCapture&, bool);
    std::string pipe_name_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Checks for an output device, makes the pipe and starts the thread; does not wait for FFmpeg.
// Errors: the no-speaker text, prepare_failed_text, or the system's text when the thread cannot start.
std::expected<SystemAudioCapture, std::string> start_system_audio();
// The same with another sound source and clock (tests).
std::expected<SystemAudioCapture, std::string> start_system_audio(const LoopbackOpener& open,
                                                                  const AudioClock& clock);

// Pauses (true) or resumes (false) the capture's stream: while paused nothing reaches the reader and the
// stream's clock stands still. Safe from the owner's thread while the capture thread runs.
void set_system_audio_paused(SystemAudioCapture& capture, bool paused);

// Ends the capture, waiting at most about 2 s for its thread; a thread still blocked in a write after that is
// left to end by itself. Calling it again, or dropping the capture afterwards, is harmless.
void stop_system_audio(SystemAudioCapture& capture);

}  // namespace meeting_recorder
