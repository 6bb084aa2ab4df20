// Sending a chunk over a slow uplink: the answer limit counts from the moment the service has the whole body,
// and sending itself (the system's send buffer draining included) is bounded only by a stall limit. The fake
// meetings service plays the slow link by reading at a fixed rate through a small receive window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <random>

#include "fake_service.hpp"
#include "meeting_recorder/server_client.hpp"
#include "testing/services.hpp"

namespace mr = meeting_recorder;
using tarnel_test::FakeService;

namespace {

std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 gen(7);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

std::unique_ptr<FakeService> slow_service(const std::string& bytes_per_second) {
    auto started = FakeService::start({"--token", tarnel_test::fake_service_token, "--read-bytes-per-second", bytes_per_second});
    if (!started) return nullptr;
    return std::move(*started);
}

struct SlowLink {
    const char* what;
    const char* bytes_per_second;  // how fast the service reads
    std::chrono::milliseconds answer_timeout;
    std::chrono::milliseconds send_stall_timeout;
    std::size_t chunk_bytes;
    mr::SegmentRow segment;
};

struct Sent {
    std::string chunk_url;
    std::vector<std::uint8_t> bytes;
    mr::ChunkOutcome outcome;
    std::chrono::steady_clock::duration took;
};

// Sends the link's segment, as noise, to meeting `meeting_id` of `fake`.
Sent send_chunk(FakeService& fake, const std::string& meeting_id, const SlowLink& link) {
    mr::ClientLimits limits;
    limits.answer_timeout = link.answer_timeout;
    limits.send_stall_timeout = link.send_stall_timeout;
    auto client = mr::new_server_client(fake.base_url(), tarnel_test::fake_service_token, limits);
    EXPECT_TRUE(client);
    const std::string chunk_url =
        fake.base_url() + "/v1/meetings/" + meeting_id + "/chunks/" + std::to_string(link.segment.seq);
    Sent sent{chunk_url, noise(link.chunk_bytes), {}, {}};
    if (!client) return sent;
    const auto started = std::chrono::steady_clock::now();
    sent.outcome = mr::upload_chunk(*client, meeting_id, link.segment, sent.bytes);
    sent.took = std::chrono::steady_clock::now() - started;
    return sent;
}

// A chunk that keeps moving is delivered however long its sending takes.
TEST(SlowUplink, ALinkSlowerThanTheAnswerLimitStillDelivers) {
    using namespace std::chrono_literals;
    const SlowLink links[] = {
        // Handing the body to the system takes longer than the answer limit.
        {"sending", "2097152", 3000ms, 20s, 10 * 1024 * 1024, {"seg_000000.webm", 0, 30000, 0}},
        // When the last byte has been handed to the system, up to a send buffer (megabytes) is still on its way;
        // here that drain alone takes longer than the answer limit, which starts only once the service has it all.
        {"draining", "524288", 2000ms, 10s, 4 * 1024 * 1024, {"seg_000002.webm", 0, 30000, 2}},
    };
    for (const SlowLink& link : links) {
        SCOPED_TRACE(link.what);
        auto fake = slow_service(link.bytes_per_second);
        if (!fake) TARNEL_SERVICE_MISSING() << "fake meetings service not available";
        const std::string meeting_id = fake->create_meeting();
        const Sent sent = send_chunk(*fake, meeting_id, link);
        EXPECT_EQ(sent.outcome.kind, mr::ChunkOutcome::Kind::Uploaded) << sent.outcome.text;
        // The link really was slower than the answer limit, else this case proves nothing.
        EXPECT_GT(sent.took, link.answer_timeout);
        const auto meeting = fake->meeting(meeting_id);
        ASSERT_EQ(meeting["chunks"].size(), 1u);
        EXPECT_EQ(meeting["chunks"][0]["sha256"], mr::sha256_hex(sent.bytes));
    }
}

// A link on which nothing moves any more fails after the stall limit, long before the answer limit, as a
// transport failure to retry.
TEST(SlowUplink, ALinkWithoutProgressFailsAfterTheStallLimit) {
    using namespace std::chrono_literals;
    const SlowLink links[] = {
        // The body stops while it is being handed over.
        {"sending", "10", 600s, 500ms, 8 * 1024 * 1024, {"seg_000001.ogg", 0, 30000, 1}},
        // The body is handed over whole, then stops draining.
        {"draining", "10", 20s, 1000ms, 200000, {"seg_000003.ogg", 0, 30000, 3}},
    };
    for (const SlowLink& link : links) {
        SCOPED_TRACE(link.what);
        auto fake = slow_service(link.bytes_per_second);
        if (!fake) TARNEL_SERVICE_MISSING() << "fake meetings service not available";
        const Sent sent = send_chunk(*fake, fake->create_meeting(), link);
        EXPECT_EQ(sent.outcome.kind, mr::ChunkOutcome::Kind::Retry);
        EXPECT_EQ(sent.outcome.text, "Tarnel server: error sending request for url (" + sent.chunk_url + ")");
        EXPECT_LT(sent.took, link.answer_timeout / 2);
    }
}

}  // namespace
