// What the computer itself plays, captured as raw audio: 32-bit float little-endian, two channels
// interleaved, 48,000 frames per second (8 bytes a frame).
//
// On Linux the sound comes from PulseAudio's default monitor source (the default sink's monitor). Each
// LoopbackCapture is used by one thread at a time; the free functions are safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace platform {

class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    // Appends every frame that has arrived since the last call, without waiting; a gap the server reports is
    // appended as zeros. False when the capture is lost (the caller drops it and may open a new one).
    virtual bool read_available(std::string& out) = 0;
};

// Opens a capture of the default output's sound; nullptr when there is no sound server or no output.
std::unique_ptr<LoopbackCapture> open_default_loopback();

// Whether there is a default output device whose sound can be captured; the error says what is missing.
std::expected<void, std::string> default_output_available();

}  // namespace platform
