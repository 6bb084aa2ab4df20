// The writer's end of a one-way byte stream that one reader process of this user opens by name: how the
// program hands FFmpeg raw sound.
//
// Linux: a FIFO (mode 0600) in a new private folder (0700) under $XDG_RUNTIME_DIR, else /tmp, both removed
// when the pipe is dropped. The folder's name is "{stem}-{creating process id}-{random}", so that the folders
// a killed program left behind can be told from those of a program still running (remove_stale_media_pipes).
// Windows: the named pipe windows_pipe_name(stem, id), outbound, one instance only,
// remote clients rejected, 1 MiB output buffer, whose access list grants all access to this user's SID and the
// local system account and nobody else. Used by one thread at a time, which may differ from the creating
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/uuid.hpp"

namespace platform {

class MediaPipe {
public:
    virtual ~MediaPipe() = default;  // closes the writer's end: the reader sees the end of the stream
    // What the reader opens: the FIFO's path, or the pipe's name.
    virtual const std::string& name() const = 0;
    // Blocks until the reader has opened the pipe. False when the wait failed, or, on Linux, `stop` was set
    // first; on Windows the wait ends only by a reader, so a stop opens the pipe itself (release_media_pipe_wait).
    virtual bool wait_for_reader(const std::atomic<bool>& stop) = 0;
    // Writes every byte, in pieces of at most 1 MiB, blocking while the reader does not read; false when the
    // reader has gone.
    virtual bool write_all(const char* data, std::size_t size) = 0;
    // Writes what fits now without waiting: the bytes taken (0 while the reader does not read), or none when
    // the reader has gone. A writer that must never be held up by its reader (a suspended FFmpeg) uses this.
    virtual std::optional<std::size_t> write_some(const char* data, std::size_t size) = 0;
};

enum class MediaPipeError {
    unsecured,    // the user's identity or the access list could not be made (Windows)
    not_created,  // the pipe could not be made, for example a name in use
};

// Makes the pipe `id` for what `stem` names (a plain name, which the pipe's name and the FIFO's begin with);
// nothing is left behind on failure.
std::expected<std::unique_ptr<MediaPipe>, MediaPipeError> create_media_pipe(std::string_view stem,
                                                                            const support::Uuid& id);

// Ends a wait_for_reader on the pipe `name` by opening it as a reader and closing it at once (Windows; on Linux
// the wait watches its stop flag, and this does nothing). Harmless when nobody waits.
void release_media_pipe_wait(const std::string& name);

// Removes the private folders (with their FIFO) named for one of `stems` that a program of this user left
// behind when it was killed: only folders of the names create_media_pipe makes (or an older version made,
// "{stem}-{random}"), owned by this user, never followed through a link, and only when the process that made
// them has gone. Linux; nothing to do on Windows, where a named pipe goes with its last handle.
void remove_stale_media_pipes(std::initializer_list<std::string_view> stems);

// "\\.\pipe\{stem}-{32 lower-case hex digits}".
std::string windows_pipe_name(std::string_view stem, const support::Uuid& id);
// The pipe's access list: all access for the user's SID and the local system account, nobody else.
std::string windows_pipe_security_descriptor(std::string_view user_sid);

}  // namespace platform
