// The screen recorder's system calls, one implementation per system (recorder_posix.cpp,
// recorder_windows.cpp): where the program and FFmpeg are, which command line records this system's screen, how a media
// file is read, how a path becomes text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/recorder.hpp"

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

// A plain file (never reached through a link in its own place) opened for reading at any offset.
class MediaFile {
public:
    explicit MediaFile(const std::filesystem::path& path);
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;
    ~MediaFile();
    bool is_open() const { return open_; }
    std::uint64_t size() const { return size_; }
    // Up to `n` bytes from `offset`; fewer at the end of the file or on a read error.
    std::string read_at(std::uint64_t offset, std::uint64_t n) const;

private:
    bool open_ = false;
    std::intptr_t handle_ = -1;  // a descriptor on Linux, a HANDLE on Windows
    std::uint64_t size_ = 0;
};

}  // namespace lib::os
