// Small helpers the benchmark programs share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spread(const std::vector<double>& v) {
    if (v.empty()) return {};
    return {*std::min_element(v.begin(), v.end()), bench::median(v), *std::max_element(v.begin(), v.end())};
}

inline std::string spread_text(const Spread& s, const char* format = "%.0f") {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, s.min);
    std::snprintf(b, sizeof b, format, s.median);
    std::snprintf(c, sizeof c, format, s.max);
    return std::string(a) + " / " + b + " / " + c;
}

inline std::string load_text() {
    double load[3];
    if (getloadavg(load, 3) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// One row of the summary table that bench/run gathers from every benchmark: the figure measured for the
// program and for its floor in the same rounds (element i of both from round i), and the ratio of each round's
// pair. The row is printed as one tab-separated line starting with "table", with the load average beside it.
inline void table_row(const std::string& figure, const std::string& unit, const std::vector<double>& program,
                      const std::vector<double>& floor, const char* format = "%.0f") {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(program.size(), floor.size()); ++i)
        if (floor[i] != 0) ratios.push_back(program[i] / floor[i]);
    std::printf("table\t%s\t%s %s\t%s %s\t%s\t%s\n", figure.c_str(), spread_text(spread(program), format).c_str(),
                unit.c_str(), floor.empty() ? "-" : spread_text(spread(floor), format).c_str(),
                floor.empty() ? "" : unit.c_str(), ratios.empty() ? "-" : spread_text(spread(ratios), "%.2f").c_str(),
                load_text().c_str());
    std::fflush(stdout);
}

}  // namespace bench
