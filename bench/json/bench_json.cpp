// Parses one 1 MiB service answer made of 131,567 short distinct names (plus a few repeated ones) with the
// program's reader (support::json::parse), and, interleaved on the same bytes, with nlohmann::json's own parser
// (members in a sorted map: the floor for building a tree) and a plain scan that only counts the quotes (the
// floor for touching every byte). Prints min/median/max of each and the machine's load.
//
// bench_json [rounds]            (default 15)
// bench_json --ordered           also one parse with nlohmann::ordered_json, whose insert walks the members
//
// Not measured: reading into records (Codec), which walks the same reader; memory use; answers with deep nesting.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stats.hpp"
#include "support/json.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t members = 131'567;
constexpr std::size_t limit = 1 << 20;

// Names of one, two or three characters from the printable ASCII set without '"' and '\\', values 0..9.
std::string answer() {
    std::string alphabet;
    for (char c = 0x21; c < 0x7F; ++c) {
        if (c != '"' && c != '\\') alphabet += c;
    }
    const std::size_t a = alphabet.size();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < a && names.size() < members; ++i) names.push_back(std::string(1, alphabet[i]));
    for (std::size_t i = 0; i < a * a && names.size() < members; ++i) {
        names.push_back({alphabet[i / a], alphabet[i % a]});
    }
    for (std::size_t i = 0; names.size() < members; ++i) {
        names.push_back({alphabet[i / (a * a)], alphabet[(i / a) % a], alphabet[i % a]});
    }
    std::string out = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += '"' + names[i] + "\":" + std::to_string(i % 10);
    }
    out += '}';
    return out;
}

double loadavg() {
    std::ifstream f("/proc/loadavg");
    double l = 0;
    f >> l;
    return l;
}

struct Side {
    const char* name;
    std::function<std::size_t(const std::string&)> run;  // answers a count, so no side is optimized away
    std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    bool ordered = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ordered") == 0) ordered = true;
        else rounds = std::atoi(argv[i]);
    }
    const std::string text = answer();
    if (text.size() > limit) {
        std::fprintf(stderr, "bench_json: the answer is %zu bytes, over 1 MiB\n", text.size());
        return 1;
    }
    std::printf("answer: %zu bytes, %zu members; %d interleaved rounds; load average %.2f\n", text.size(), members,
                rounds, loadavg());

    std::vector<Side> sides = {
        {"support::json::parse", [](const std::string& t) { return support::json::parse(t).value().size(); }, {}},
        {"nlohmann::json::parse", [](const std::string& t) { return nlohmann::json::parse(t).size(); }, {}},
        {"quote scan", [](const std::string& t) {
             std::size_t n = 0;
             for (char c : t) n += c == '"';
             return n / 2;
         }, {}},
    };
    std::size_t check = 0;
    for (int r = 0; r < rounds; ++r) {
        for (auto& s : sides) {
            const auto begin = Clock::now();
            check += s.run(text);
            s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
    }
    for (auto& s : sides) {
        const auto [lo, hi] = std::minmax_element(s.ms.begin(), s.ms.end());
        std::printf("%-24s min %9.2f ms  median %9.2f ms  max %9.2f ms\n", s.name, *lo, bench::median(s.ms), *hi);
    }
    if (ordered) {
        const auto begin = Clock::now();
        check += nlohmann::ordered_json::parse(text).size();
        std::printf("%-24s once %9.2f ms\n", "nlohmann::ordered_json",
                    std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::printf("load average after: %.2f (check %zu)\n", loadavg(), check);
    return 0;
}
