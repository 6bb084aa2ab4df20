// The screen recorder's system calls, one implementation per system (recorder_posix.cpp,
// recorder_windows.cpp): where the program and FFmpeg are, which command line records this system's screen, how a path
// becomes text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/recorder.hpp"
#include "support/files.hpp"

namespace lib::os {

// The running executable's path, when the system tells it.
std::optional<std::filesystem::path> executable_path();
// FFmpeg's file name beside the executable: "ffmpeg", or "ffmpeg.exe" on Windows.
extern const char* const ffmpeg_file_name;

// FFmpeg's arguments for this system (without the program).
std::vector<std::string> recorder_args(const CaptureOptions& options, const RecordingPlan& plan, SoundInput sound,
                                       std::string_view audio_pipe, const std::filesystem::path& output);

// A path as UTF-8 text; characters that cannot be represented are replaced.
std::string path_text(const std::filesystem::path& path);

// "SIGKILL" for 9; "unknown" for a number the system does not name.
std::string signal_name(int signal);

// A plain file (never reached through a link in its own place) opened for reading at any offset, by the one
// reader of files read back: a FIFO, a device or a folder in its place is no media file.
class MediaFile {
public:
    explicit MediaFile(const std::filesystem::path& path) {
        if (auto file = support::open_for_reading(path, support::Links::refuse)) file_ = std::move(*file);
    }
    bool is_open() const { return file_.is_open(); }
    std::uint64_t size() const { return file_.size(); }
    // Up to `n` bytes from `offset`; fewer at the end of the file or on a read error.
    std::string read_at(std::uint64_t offset, std::uint64_t n) const { return file_.read_at(offset, n); }

private:
    support::ReadableFile file_;
};

}  // namespace lib::os
