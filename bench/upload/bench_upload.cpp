// Uploads 30-second Opus-sized chunks (250 KB) to the fake meetings service on 127.0.0.1 with the meetings-
// service client, then the same bodies with the curl program (one process, one kept-alive connection, the
// same headers), and prints chunks/s and MB/s for both and their ratio.
//
// bench_upload [chunks]   (default 400)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../common/fake_service.hpp"
#include "meeting_recorder/server_client.hpp"
#include "support/process.hpp"

using namespace meeting_recorder;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t chunk_size = 250 * 1000;
constexpr std::uint32_t distinct_seqs = 16;  // the service keeps one body per chunk number

void report(const char* who, int chunks, double seconds) {
    const double mb = static_cast<double>(chunks) * chunk_size / 1e6;
    std::printf("%-22s %5d chunks in %7.3f s: %8.1f chunks/s %8.1f MB/s\n", who, chunks, seconds, chunks / seconds,
                mb / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const int chunks = argc > 1 ? std::atoi(argv[1]) : 400;
    support::ignore_sigpipe();
    auto fake = bench::start_fake_service(TARNEL_FAKE_MEETINGS_SERVICE, "bench-token");
    if (!fake) {
        std::fprintf(stderr, "bench_upload: the fake service did not start\n");
        return 1;
    }
    const std::string base = fake->base_url;

    auto client = new_server_client(base, "bench-token");
    auto meeting = create_meeting(*client, new_create_meeting_request("bench", support::UtcDateTime::now(), CaptureMode::audio));
    if (!meeting) {
        std::fprintf(stderr, "bench_upload: %s\n", meeting_error_text(meeting.error()).c_str());
        return 1;
    }
    std::vector<std::uint8_t> body(chunk_size);
    std::mt19937 random(7);
    for (auto& b : body) b = static_cast<std::uint8_t>(random());

    // Warm-up: one connection opened, one chunk stored.
    (void)upload_chunk(*client, meeting->id, {"seg_000000.ogg", 0, 30000, 0}, body);

    auto begin = Clock::now();
    for (int i = 0; i < chunks; ++i) {
        const std::uint32_t seq = static_cast<std::uint32_t>(i) % distinct_seqs;
        const auto outcome = upload_chunk(*client, meeting->id, {"seg.ogg", seq * 30000ull, seq * 30000ull + 30000, seq}, body);
        if (outcome.kind != ChunkOutcome::Kind::Uploaded) {
            std::fprintf(stderr, "bench_upload: chunk %d: %s\n", i, outcome.text.c_str());
            return 1;
        }
    }
    const double ours = std::chrono::duration<double>(Clock::now() - begin).count();

    // The same bodies and headers through the curl program, all transfers in one process.
    const auto dir = std::filesystem::temp_directory_path() / ("bench_upload_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "chunk.bin", std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
        std::ofstream config(dir / "curl.conf");
        const std::string sum = sha256_hex(body);
        for (int i = 0; i < chunks; ++i) {
            const unsigned seq = static_cast<unsigned>(i) % distinct_seqs;
            if (i) config << "next\n";
            config << "url = \"" << base << "/v1/meetings/" << meeting->id << "/chunks/" << seq << "\"\n"
                   << "request = \"PUT\"\n"
                   << "data-binary = \"@" << (dir / "chunk.bin").string() << "\"\n"
                   << "header = \"content-type: audio/ogg\"\n"
                   << "header = \"x-chunk-sha256: " << sum << "\"\n"
                   << "header = \"x-chunk-start-ms: " << seq * 30000 << "\"\n"
                   << "header = \"x-chunk-duration-ms: 30000\"\n"
                   << "header = \"authorization: Bearer bench-token\"\n"
                   << "header = \"Expect:\"\n"
                   << "output = \"/dev/null\"\n"
                   << "write-out = \"%{http_code}\\n\"\n";
        }
    }
    begin = Clock::now();
    auto run = support::run_and_capture({"curl", "-s", "-K", (dir / "curl.conf").string()});
    const double theirs = std::chrono::duration<double>(Clock::now() - begin).count();
    std::filesystem::remove_all(dir);
    fake->child.close_stdin();
    fake->child.kill();
    fake->child.wait();
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "bench_upload: curl failed: %s\n", run ? run->out.c_str() : run.error().c_str());
        return 1;
    }
    int ok = 0;
    std::size_t pos = 0;
    while ((pos = run->out.find("20", pos)) != std::string::npos) {
        ++ok;
        pos += 3;
    }
    if (ok != chunks) {
        std::fprintf(stderr, "bench_upload: curl stored %d of %d chunks\n", ok, chunks);
        return 1;
    }
    report("meetings-service client", chunks, ours);
    report("curl program", chunks, theirs);
    std::printf("ratio (client / curl, chunks/s): %.2f\n", theirs / ours);
    return 0;
}
