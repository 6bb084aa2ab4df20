// What the computer itself plays, captured as raw audio: 32-bit float little-endian, two channels
// interleaved, 48,000 frames per second (8 bytes a frame).
//
// On Linux the sound comes from PulseAudio's default monitor source (the default sink's monitor); on Windows
// from WASAPI loopback on the default render endpoint (console role). Each LoopbackCapture is used by one
// thread at a time; the free functions are safe from any thread.
//
// The sound reaches FFmpeg through an AudioPipe, a stream to one reader process of this user, opened by name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/uuid.hpp"

namespace platform {

// How much sound the system keeps for a capture that is not read: older sound is dropped.
inline constexpr std::chrono::seconds loopback_kept{2};

class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    // Appends every frame that has arrived since the last call, without waiting; a gap the server reports is
    // appended as zeros. Up to 2 s is kept between calls; older sound is dropped by the system. False when the
    // capture is lost (the caller drops it and may open a new one).
    virtual bool read_available(std::string& out) = 0;
};

// Opens a capture of the default output's sound; nullptr when there is no sound server or no output.
std::unique_ptr<LoopbackCapture> open_default_loopback();

// Opens a capture of the input device `name`, converted to the same format: on Linux a PulseAudio source as
// FFmpeg's pulse input names it; on Windows a capture endpoint whose friendly name is the DirectShow name.
// nullptr when there is no such device or it cannot be opened now.
std::unique_ptr<LoopbackCapture> open_named_source(const std::string& name);

// Whether there is a default output device whose sound can be captured; the error says what is missing.
std::expected<void, std::string> default_output_available();

// The writer's end of a one-way byte stream that one reader process of this user opens by `name()`.
// Linux: a FIFO (mode 0600) in a new private folder (0700) under $XDG_RUNTIME_DIR, else /tmp, both removed
// when the pipe is dropped. Windows: the named pipe windows_pipe_name(id), outbound, one instance only, remote
// clients rejected, 1 MiB output buffer, whose access list grants all access to this user's SID and the local
// system account and nobody else. Used by one thread at a time, which may differ from the creating thread.
class AudioPipe {
public:
    virtual ~AudioPipe() = default;  // closes the writer's end: the reader sees the end of the stream
    // What the reader opens: the FIFO's path, or the pipe's name.
    virtual const std::string& name() const = 0;
    // Blocks until the reader has opened the pipe. False when the wait failed, or, on Linux, `stop` was set
    // first; on Windows the wait ends only by a reader, so a stop opens the pipe itself (release_audio_pipe_wait).
    virtual bool wait_for_reader(const std::atomic<bool>& stop) = 0;
    // Writes every byte, in pieces of at most 1 MiB, blocking while the reader does not read; false when the
    // reader has gone.
    virtual bool write_all(const char* data, std::size_t size) = 0;
};

enum class AudioPipeError {
    unsecured,    // the user's identity or the access list could not be made (Windows)
    not_created,  // the pipe could not be made, for example a name in use
};

// Makes the pipe for the capture `id`; nothing is left behind on failure.
std::expected<std::unique_ptr<AudioPipe>, AudioPipeError> create_audio_pipe(const support::Uuid& id);

// Ends a wait_for_reader on the pipe `name` by opening it as a reader and closing it at once (Windows; on Linux
// the wait watches its stop flag, and this does nothing). Harmless when nobody waits.
void release_audio_pipe_wait(const std::string& name);

// "\\.\pipe\tarnel-loopback-{32 lower-case hex digits}".
std::string windows_pipe_name(const support::Uuid& id);
// The pipe's access list: all access for the user's SID and the local system account, nobody else.
std::string windows_pipe_security_descriptor(std::string_view user_sid);

}  // namespace platform
