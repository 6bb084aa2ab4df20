// A stand-in for FFmpeg in the recording commands' tests: `argv` copies its input until that closes, started as
// the real recorder is, holding its folder's lock with the program.
#pragma once

#include <string>
#include <vector>

#include "lib/recording_commands.hpp"
#include "projects/store.hpp"
#include "support/process.hpp"

namespace tarnel_test {

inline auto locking_stand_in(std::vector<std::string> argv) {
    return [argv = std::move(argv)](const lib::CaptureOptions&, const std::filesystem::path& media)
               -> std::expected<lib::RecorderProcess, std::string> {
        auto lock = projects::lock_recording_folder(media.parent_path());
        if (!lock) return std::unexpected(lock.error());
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        o.hold_fd = lock->fd();
        auto child = support::spawn(argv, o);
        if (!child) return std::unexpected(child.error());
        lib::RecorderProcess recorder;
        recorder.ffmpeg = std::move(*child);
        recorder.folder_lock = std::move(*lock);
        return recorder;
    };
}

}  // namespace tarnel_test
