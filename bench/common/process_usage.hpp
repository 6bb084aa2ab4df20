// CPU accounting the benchmark programs share: this process's own CPU, and another process's from /proc.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include "support/files.hpp"

namespace bench {

// User + system CPU in ms.
inline double cpu_ms(const rusage& r) {
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(r.ru_utime) + ms(r.ru_stime);
}

// This process, all its threads.
inline rusage self_usage() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r;
}

// User + system CPU of another process so far, in ms.
inline std::optional<double> process_cpu_ms(pid_t pid) {
    auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 precede utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
