// The engine's test runs of real FFmpeg take turns, so they do not starve one another under `ctest -j8`: each
// holds an exclusive lock on one file in the temporary folder for as long as it lives.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace tarnel_test {

class FfmpegTurn {
public:
    FfmpegTurn() {
        fd_ = ::open((std::filesystem::temp_directory_path() / "tarnel-meeting-ffmpeg-tests.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FfmpegTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    FfmpegTurn(const FfmpegTurn&) = delete;
    FfmpegTurn& operator=(const FfmpegTurn&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tarnel_test
