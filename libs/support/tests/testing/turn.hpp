// Test processes that must not overlap take turns: each holds an exclusive lock on one file, named by what
// they share, for as long as its Turn lives. CTest runs every case in a process of its own, so a lock in one
// process cannot serve.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnel_test {

class Turn {
public:
    explicit Turn(const std::filesystem::path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~Turn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    int fd_ = -1;
};

// The meeting engine's test runs of real FFmpeg take turns, so that they do not starve one another under
// `ctest -j8`.
inline std::filesystem::path ffmpeg_runs_turn() {
    return std::filesystem::temp_directory_path() / "tarnel-meeting-ffmpeg-tests.lock";
}

// A fixed port is one for the whole machine: the tests that listen on it take turns across the test runs of
// two checkouts side by side too (CTest's resource locks hold within one run).
inline std::filesystem::path port_turn(int port) {
    return std::filesystem::temp_directory_path() / ("tarnel-port-" + std::to_string(port) + ".lock");
}

// The private PulseAudio of scripts/with-test-services is one for the whole run, and every test that records
// from its sinks hears what any other test plays into them. A test that plays into them and checks what it
// hears holds this turn meanwhile, so that no other test's tone is mixed into its sound.
inline std::filesystem::path sound_sinks_turn() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return std::filesystem::path(run && *run ? run : "/tmp") / "tarnel-test-sinks.lock";
}

}  // namespace tarnel_test
