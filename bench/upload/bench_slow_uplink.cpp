// One video chunk over a slow uplink: a 6 MiB chunk to the fake meetings service reading at 30 KiB/s (through a
// small receive window, as a slow link looks from the service's side), sent with the meetings-service client
// under its production limits, beside a plain libcurl PUT of the same bytes with no limits at all, both at the
// same time on their own connections. The floor is what the link itself needs; the client must deliver the
// chunk, and in about the floor's time.
//   program  upload_chunk with ClientLimits{} (60 s stall, 60 s answer, 60 s body): hashes, sends, reads the
//            answer;
//   floor    one libcurl easy handle: the same PUT with the same headers, no time-out, checks the status.
// Each round takes about as long as the link needs for the chunk (about 200 s at the defaults).
//
// Not measured: a real network's latency, loss and its own buffers (loopback acknowledges at once; the rate
// comes from the service's reading only), TLS.
//
// bench_slow_uplink [rounds] [bytes per second] [chunk bytes]   (default 1 round, 30720 B/s, 6 MiB)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/fake_service.hpp"
#include "../common/stats.hpp"
#include "meeting_recorder/server_client.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

using namespace meeting_recorder;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
    bool delivered = false;
    double seconds = 0;
    std::string text;
};

Result plain_put(const std::string& url, const std::vector<std::uint8_t>& body) {
    CURL* easy = curl_easy_init();
    curl_slist* h = nullptr;
    h = curl_slist_append(h, "content-type: video/webm");
    h = curl_slist_append(h, ("x-chunk-sha256: " + sha256_hex(body)).c_str());
    h = curl_slist_append(h, "x-chunk-start-ms: 0");
    h = curl_slist_append(h, "x-chunk-duration-ms: 30000");
    h = curl_slist_append(h, "authorization: Bearer bench-token");
    h = curl_slist_append(h, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const auto begin = Clock::now();
    const CURLcode rc = curl_easy_perform(easy);
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    r.delivered = rc == CURLE_OK && (status == 200 || status == 201);
    r.text = rc == CURLE_OK ? "status " + std::to_string(status) : curl_easy_strerror(rc);
    curl_slist_free_all(h);
    curl_easy_cleanup(easy);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const std::string rate = argc > 2 ? argv[2] : "30720";
    const std::size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 6u * 1024 * 1024;
    support::ignore_sigpipe();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::vector<std::uint8_t> body(size);
    std::mt19937 random(7);
    for (auto& b : body) b = static_cast<std::uint8_t>(random());

    std::printf("a %zu-byte chunk at %s B/s, production limits beside plain libcurl, %d round(s), both sides at once\n",
                size, rate.c_str(), rounds);
    std::printf("%-8s %6s %10s  %s\n", "side", "round", "seconds", "outcome");
    std::vector<double> program, floor;
    int delivered = 0;
    int floor_delivered = 0;
    for (int i = 0; i < rounds; ++i) {
        auto service =
            bench::start_fake_service(TARNEL_FAKE_MEETINGS_SERVICE, "bench-token", {"--read-bytes-per-second", rate});
        if (!service) {
            std::fprintf(stderr, "bench_slow_uplink: the fake service did not start\n");
            return 1;
        }
        auto client = new_server_client(service->base_url, "bench-token");
        auto meeting = create_meeting(
            *client, new_create_meeting_request("bench", support::UtcDateTime::now(), CaptureMode::video));
        if (!meeting) {
            std::fprintf(stderr, "bench_slow_uplink: %s\n", meeting_error_text(meeting.error()).c_str());
            return 1;
        }
        Result ours, theirs;
        std::thread floor_side([&] {
            theirs = plain_put(service->base_url + "/v1/meetings/" + meeting->id + "/chunks/1", body);
        });
        const auto begin = Clock::now();
        const ChunkOutcome outcome = upload_chunk(*client, meeting->id, {"seg_000000.webm", 0, 30000, 0}, body);
        ours.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        ours.delivered = outcome.kind == ChunkOutcome::Kind::Uploaded;
        ours.text = ours.delivered ? "uploaded" : outcome.text;
        floor_side.join();
        std::printf("%-8s %6d %10.1f  %s\n", "client", i + 1, ours.seconds, ours.text.c_str());
        std::printf("%-8s %6d %10.1f  %s\n", "libcurl", i + 1, theirs.seconds, theirs.text.c_str());
        std::fflush(stdout);
        delivered += ours.delivered ? 1 : 0;
        floor_delivered += theirs.delivered ? 1 : 0;
        if (ours.delivered && theirs.delivered) {
            program.push_back(ours.seconds);
            floor.push_back(theirs.seconds);
        }
        service->child.close_stdin();
        service->child.kill();
        service->child.wait();
    }
    std::printf("client delivered %d of %d\n", delivered, rounds);
    bench::table_row("slow uplink: 6 MiB chunks at 30 KiB/s delivered (floor: plain libcurl, no limits)",
                     "of " + std::to_string(rounds), {double(delivered)}, {double(floor_delivered)});
    // Times only of the rounds both sides delivered: a failure's time is not a delivery.
    if (!program.empty()) {
        bench::table_row("slow uplink: seconds to deliver a 6 MiB chunk at 30 KiB/s (floor: plain libcurl, no limits)",
                         "s", program, floor, "%.1f");
    }
    std::printf("load average at the end: %s\n", bench::load_text().c_str());
    curl_global_cleanup();
    return 0;
}
