// A sound device read as raw audio: 32-bit float little-endian, two channels interleaved, 48,000 frames per
// second (8 bytes a frame). The device is the default output's loopback (what the computer itself plays) or
// an input such as a microphone.
//
// On Linux the sound comes from PulseAudio (the default sink's monitor, or a named source); on Windows from
// WASAPI (loopback on the default render endpoint, console role, or a capture endpoint). Each SoundStream is
// used by one thread at a time; the free functions are safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace platform {

// How much sound the system keeps for a stream that is not read: older sound is dropped.
inline constexpr std::chrono::seconds sound_kept{2};

class SoundStream {
public:
    virtual ~SoundStream() = default;
    // Appends every frame that has arrived since the last call, without waiting; a gap the server reports is
    // appended as zeros. Up to 2 s is kept between calls; older sound is dropped by the system. False when the
    // stream is lost (the caller drops it and may open a new one).
    virtual bool read_available(std::string& out) = 0;
};

// Opens the default output's sound; nullptr when there is no sound server or no output.
std::unique_ptr<SoundStream> open_default_loopback();

// Opens the input device `name`, converted to the same format: on Linux a PulseAudio source as FFmpeg's pulse
// input names it; on Windows a capture endpoint whose friendly name is the DirectShow name. nullptr when there
// is no such device or it cannot be opened now.
std::unique_ptr<SoundStream> open_named_source(const std::string& name);

// Whether there is a default output device whose sound can be captured; the error says what is missing.
std::expected<void, std::string> default_output_available();

}  // namespace platform
