// One upload pass over a planted meeting folder, as recovery makes it at start: the journal read, then the pass
// over segments.csv, every row of which names a chunk the journal already holds, so no request is sent.
//   bench_planted_pass plant DIR [NUMBERS [ROWS]]   writes the folder: a compact meeting.json whose `uploaded`
//                                                    holds 10 … 10+NUMBERS-1 then 9 (default 1,900,000 numbers),
//                                                    a segments.csv of ROWS rows "seg_9,0,1" (default 700,000)
//   bench_planted_pass pass DIR                      reads and passes over it once; prints its CPU time
//   bench_planted_pass                               plants a folder of the default size in a temporary folder,
//                                                    then 5 interleaved rounds of: the pass (program), and the
//                                                    two files read and parsed with no lookup (floor)
// The first two forms are timed as a whole process from outside, so that a build of any version of the engine can
// be set beside another.
//
// Not measured: a pass that sends chunks (the network and the service), the journal write after each chunk.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/stats.hpp"

#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/server_client.hpp"
#include "meeting_recorder/upload.hpp"
#include "support/guarded.hpp"

namespace mr = meeting_recorder;

namespace {

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int plant(const std::string& dir, unsigned long numbers, unsigned long rows) {
    std::string text = "{\"meeting_id\":\"bench\",\"server\":\"http://127.0.0.1:9\",\"mode\":\"audio\",\"uploaded\":[";
    for (unsigned long n = 10; n < 10 + numbers; ++n) text += std::to_string(n) + ",";
    text += "9],\"quarantined\":[],\"stop_reason\":null,\"finalized\":false}";
    std::ofstream(dir + "/meeting.json", std::ios::binary) << text;
    std::string list;
    for (unsigned long i = 0; i < rows; ++i) list += "seg_9,0,1\n";
    std::ofstream(dir + "/segments.csv", std::ios::binary) << list;
    return 0;
}

// The pass's CPU time in seconds, or a negative number when it failed.
double timed_pass(const std::string& dir) {
    const double begun = thread_cpu_seconds();
    auto journal = mr::read_journal(dir);
    if (!journal) return -1;
    support::Guarded<mr::Journal> shared(std::move(*journal));
    auto client = mr::new_server_client("http://127.0.0.1:9", "bench-token");
    if (!client || !mr::upload_pass(*client, dir, shared)) return -1;
    return thread_cpu_seconds() - begun;
}

// The same files read and parsed, nothing looked up.
double timed_parse(const std::string& dir) {
    const double begun = thread_cpu_seconds();
    auto journal = mr::read_journal(dir);
    auto rows = mr::read_segment_list(dir);
    if (!journal || !rows) return -1;
    return thread_cpu_seconds() - begun;
}

int rounds() {
    const auto dir = std::filesystem::temp_directory_path() / ("bench-planted-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    plant(dir.string(), 1'900'000, 700'000);
    (void)timed_pass(dir.string());  // warm-up
    (void)timed_parse(dir.string());
    std::vector<double> program, floor;
    for (int round = 0; round < 5; ++round) {
        const double p = timed_pass(dir.string());
        const double f = timed_parse(dir.string());
        if (p < 0 || f < 0) {
            std::fprintf(stderr, "the planted folder could not be read\n");
            return 1;
        }
        program.push_back(p * 1000);
        floor.push_back(f * 1000);
    }
    std::filesystem::remove_all(dir);
    bench::table_row("CPU of an upload pass over a planted folder (1.9 M journal numbers, 700,000 rows; floor: both "
                     "files read and parsed, no lookup)",
                     "ms", program, floor);
    return 0;
}

int pass(const std::string& dir) {
    const double begun = thread_cpu_seconds();
    auto journal = mr::read_journal(dir);
    if (!journal) {
        std::fprintf(stderr, "%s\n", mr::meeting_error_text(journal.error()).c_str());
        return 1;
    }
    support::Guarded<mr::Journal> shared(std::move(*journal));
    auto client = mr::new_server_client("http://127.0.0.1:9", "bench-token");
    if (!client) return 1;
    auto result = mr::upload_pass(*client, dir, shared);
    if (!result) {
        std::fprintf(stderr, "%s\n", mr::meeting_error_text(result.error()).c_str());
        return 1;
    }
    std::printf("rows %zu, pass CPU %.3f s\n", result->rows.size(), thread_cpu_seconds() - begun);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "plant") == 0) {
        return plant(argv[2], argc > 3 ? std::stoul(argv[3]) : 1'900'000, argc > 4 ? std::stoul(argv[4]) : 700'000);
    }
    if (argc == 3 && std::strcmp(argv[1], "pass") == 0) return pass(argv[2]);
    if (argc == 1) return rounds();
    std::fprintf(stderr, "usage: bench_planted_pass plant DIR [NUMBERS [ROWS]] | pass DIR\n");
    return 2;
}
