// The private PulseAudio of scripts/with-test-services is one for the whole run, and every test that records
// from its sinks hears what any other test plays into them. A test that plays into them and checks what it
// hears holds this lock meanwhile, so that no other test's tone is mixed into its sound (two tones of one
// pitch can cancel out, and another pitch can drown one).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tarnel_test {

class SoundSinksLock {
public:
    SoundSinksLock() {
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        const std::string path = std::string(run && *run ? run : "/tmp") + "/tarnel-test-sinks.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~SoundSinksLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SoundSinksLock(const SoundSinksLock&) = delete;
    SoundSinksLock& operator=(const SoundSinksLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tarnel_test
