// Files larger than their writer ever makes them, for the tests of readers that must not take such a file in
// whole, and the peak resident memory that shows they did not.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnel_test {

// Writes `bytes` to `file` (replacing it) and makes the file `size` long: blanks after the bytes up to 1 GiB,
// a hole beyond (a sparse file, costing no disk).
inline void write_grown_file(const std::filesystem::path& file, const std::string& bytes, std::uint64_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (size < (1ull << 30) && size > bytes.size()) out << std::string(size - bytes.size(), ' ');
    out.close();
    std::filesystem::resize_file(file, size);
}

// The sizes a reader that takes at most `bound` bytes is tried with: the bound itself (read), one byte more
// and 8 GiB (neither read).
struct GrownSize {
    const char* what;
    std::uint64_t size;
    bool read;
};
inline std::vector<GrownSize> grown_sizes(std::uint64_t bound) {
    return {{"blanks up to the bound", bound, true},
            {"blanks one byte past the bound", bound + 1, false},
            {"grown to 8 GiB", 8ull << 30, false}};
}

#ifndef _WIN32
// The peak resident memory of this process so far, in bytes.
inline std::uint64_t peak_resident() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}
#endif

}  // namespace tarnel_test
