// A system listing that fails at one entry, as a damaged disk or a network file system can: for tests of a
// listing that must go past such an entry. The test program's own readdir stands in for the C library's (a
// definition in the program comes before any library's, for the libraries' calls too) and passes every call
// on, except while a FailingReaddir is armed: then reading the named entry fails with EIO instead of answering
// it, and, when `stuck`, so does every read after it. Linux only; include it in one file of a test program.
#pragma once

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace tarnel_test {

struct ReaddirFault {
    std::string name;    // the entry whose read fails
    bool stuck = false;  // every later read fails as well: the system gets no further
};

struct ReaddirFaultState {
    std::mutex lock;
    std::optional<ReaddirFault> fault;
    bool reached = false;
};

inline ReaddirFaultState& readdir_fault_state() {
    static ReaddirFaultState state;
    return state;
}

// Arms the fault for its lifetime.
class FailingReaddir {
public:
    explicit FailingReaddir(ReaddirFault fault) {
        auto& s = readdir_fault_state();
        std::lock_guard guard(s.lock);
        s.fault = std::move(fault);
        s.reached = false;
    }
    ~FailingReaddir() {
        auto& s = readdir_fault_state();
        std::lock_guard guard(s.lock);
        s.fault.reset();
    }
    FailingReaddir(const FailingReaddir&) = delete;
    FailingReaddir& operator=(const FailingReaddir&) = delete;
};

// The entry the C library read, or none with errno EIO where the armed fault says so.
template <typename Entry>
Entry* fail_where_armed(Entry* entry) {
    const int read_errno = errno;  // the end and a real failure are told apart by it
    auto& s = readdir_fault_state();
    std::lock_guard guard(s.lock);
    if (s.fault && ((s.reached && s.fault->stuck) || (entry && s.fault->name == entry->d_name))) {
        s.reached = true;
        errno = EIO;
        return nullptr;
    }
    errno = read_errno;
    return entry;
}

}  // namespace tarnel_test

extern "C" dirent* readdir(DIR* dir) {
    static const auto real = reinterpret_cast<dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
    return tarnel_test::fail_where_armed(real(dir));
}

extern "C" dirent64* readdir64(DIR* dir) {
    static const auto real = reinterpret_cast<dirent64* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir64"));
    return tarnel_test::fail_where_armed(real(dir));
}
