// The peak resident memory of the test process: a reader given a planted file of gigabytes must not grow it
// by what the file holds. POSIX only.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace tarnel_test {

// The peak resident memory of this process so far, in bytes.
inline std::uint64_t peak_resident() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace tarnel_test
