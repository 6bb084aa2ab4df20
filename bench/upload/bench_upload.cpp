// Chunk uploads to the fake meetings service on 127.0.0.1: the meetings-service client beside a plain libcurl
// loop doing the same work, in interleaved rounds after a warm-up of both. The table gives the time per chunk;
// a ratio below 1 means the client is faster than the plain loop.
//   program  upload_chunk: hashes the chunk (SHA-256), sends it with its headers over the client's kept-alive
//            connection, reads the service's answer;
//   floor    one reused libcurl easy handle: hashes each chunk with the same function, sends the same PUT with the
//            same headers, checks the status.
// Each chunk is 250 KB (a 30-second Opus segment).
//
// Not measured: TLS (the fake service speaks plain HTTP), a real network's latency and loss, the service's own
// cost beyond loopback (both sides pay it alike).
//
// bench_upload [rounds] [chunks per round]   (default 7 rounds of 100)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../common/fake_service.hpp"
#include "../common/stats.hpp"
#include "meeting_recorder/server_client.hpp"
#include "support/process.hpp"

using namespace meeting_recorder;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t chunk_size = 250 * 1000;
constexpr std::uint32_t distinct_seqs = 16;  // the service keeps one body per chunk number

struct PlainCurl {
    CURL* easy = curl_easy_init();
    std::string base, meeting;
    ~PlainCurl() { curl_easy_cleanup(easy); }

    bool put(std::uint32_t seq, const std::vector<std::uint8_t>& body) {
        const std::string url = base + "/v1/meetings/" + meeting + "/chunks/" + std::to_string(seq);
        curl_slist* h = nullptr;
        h = curl_slist_append(h, "content-type: audio/ogg");
        h = curl_slist_append(h, ("x-chunk-sha256: " + sha256_hex(body)).c_str());
        h = curl_slist_append(h, ("x-chunk-start-ms: " + std::to_string(seq * 30000ull)).c_str());
        h = curl_slist_append(h, "x-chunk-duration-ms: 30000");
        h = curl_slist_append(h, "authorization: Bearer bench-token");
        h = curl_slist_append(h, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        const CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(h);
        return rc == CURLE_OK && status >= 200 && status < 300;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int chunks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    support::ignore_sigpipe();
    curl_global_init(CURL_GLOBAL_DEFAULT);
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
    PlainCurl plain;
    plain.base = base;
    plain.meeting = meeting->id;

    auto ours = [&](int n) -> std::expected<double, std::string> {
        const auto begin = Clock::now();
        for (int i = 0; i < n; ++i) {
            const std::uint32_t seq = static_cast<std::uint32_t>(i) % distinct_seqs;
            const auto outcome =
                upload_chunk(*client, meeting->id, {"seg.ogg", seq * 30000ull, seq * 30000ull + 30000, seq}, body);
            if (outcome.kind != ChunkOutcome::Kind::Uploaded) return std::unexpected(outcome.text);
        }
        return n / std::chrono::duration<double>(Clock::now() - begin).count();
    };
    auto theirs = [&](int n) -> std::expected<double, std::string> {
        const auto begin = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (!plain.put(static_cast<std::uint32_t>(i) % distinct_seqs, body))
                return std::unexpected(std::string("libcurl upload failed"));
        }
        return n / std::chrono::duration<double>(Clock::now() - begin).count();
    };
    // Warm-up: both open their connection and store every chunk number once.
    if (auto w = ours(static_cast<int>(distinct_seqs)); !w) return std::fprintf(stderr, "bench_upload: %s\n", w.error().c_str()), 1;
    if (auto w = theirs(static_cast<int>(distinct_seqs)); !w) return std::fprintf(stderr, "bench_upload: %s\n", w.error().c_str()), 1;

    std::printf("chunk uploads of %zu KB to the fake service on loopback, %d interleaved rounds of %d chunks\n",
                chunk_size / 1000, rounds, chunks);
    std::printf("%-8s %6s %10s %8s\n", "side", "round", "chunks/s", "MB/s");
    std::vector<double> program, floor;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool is_program = (i + k) % 2 == 0;
            auto r = is_program ? ours(chunks) : theirs(chunks);
            if (!r) {
                std::fprintf(stderr, "bench_upload: %s\n", r.error().c_str());
                return 1;
            }
            (is_program ? program : floor).push_back(*r);
            std::printf("%-8s %6d %10.1f %8.1f\n", is_program ? "client" : "libcurl", i + 1, *r, *r * chunk_size / 1e6);
        }
    }
    fake->child.close_stdin();
    fake->child.kill();
    fake->child.wait();
    // Time per chunk: the program's over the floor's, so above 1 means the client is slower.
    std::vector<double> program_ms, floor_ms;
    for (double v : program) program_ms.push_back(1000 / v);
    for (double v : floor) floor_ms.push_back(1000 / v);
    bench::table_row("time per 250 KB chunk upload, both hashing (floor: plain libcurl loop)", "ms", program_ms,
                     floor_ms, "%.2f");
    std::printf("load average at the end: %s\n", bench::load_text().c_str());
    curl_global_cleanup();
    return 0;
}
