// Sending a chunk over a slow uplink: the answer limit counts from the moment the service has the whole body,
// and sending itself (the system's send buffer draining included) is bounded only by a stall limit. The fake meetings service plays the slow link by reading at a fixed rate
// through a small receive window.
#include <gtest/gtest.h>

#include <chrono>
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

// A chunk whose sending takes longer than the answer limit is still delivered.
TEST(SlowUplink, SendingLongerThanTheAnswerLimitStillDelivers) {
    auto fake = slow_service("2097152");
    if (!fake) TARNEL_SERVICE_MISSING() << "fake meetings service not available";
    const std::string meeting_id = fake->create_meeting();
    mr::ClientLimits limits;
    limits.answer_timeout = std::chrono::milliseconds(3000);
    limits.send_stall_timeout = std::chrono::seconds(20);
    auto client = mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token, limits);
    ASSERT_TRUE(client);
    const auto bytes = noise(10 * 1024 * 1024);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = mr::upload_chunk(*client, meeting_id, mr::SegmentRow{"seg_000000.webm", 0, 30000, 0}, bytes);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.kind, mr::ChunkOutcome::Kind::Uploaded) << outcome.text;
    // The link really was slower than the answer limit, else this test proves nothing.
    EXPECT_GT(took, limits.answer_timeout);
    const auto meeting = fake->meeting(meeting_id);
    ASSERT_EQ(meeting["chunks"].size(), 1u);
    EXPECT_EQ(meeting["chunks"][0]["sha256"], mr::sha256_hex(bytes));
}

// When the last byte has been handed to the system, up to a send buffer (megabytes) is still on its way. The
// answer limit starts only once the service has it all; until then the drain is progress, bounded by the
// stall limit. Here the buffer's drain alone takes longer than the answer limit.
TEST(SlowUplink, TheAnswerLimitStartsOnceTheServiceHasTheWholeChunk) {
    auto fake = slow_service("524288");
    if (!fake) TARNEL_SERVICE_MISSING() << "fake meetings service not available";
    const std::string meeting_id = fake->create_meeting();
    mr::ClientLimits limits;
    limits.answer_timeout = std::chrono::milliseconds(2000);
    limits.send_stall_timeout = std::chrono::seconds(10);
    auto client = mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token, limits);
    ASSERT_TRUE(client);
    const auto bytes = noise(4 * 1024 * 1024);
    const auto outcome = mr::upload_chunk(*client, meeting_id, mr::SegmentRow{"seg_000002.webm", 0, 30000, 2}, bytes);
    EXPECT_EQ(outcome.kind, mr::ChunkOutcome::Kind::Uploaded) << outcome.text;
    const auto meeting = fake->meeting(meeting_id);
    ASSERT_EQ(meeting["chunks"].size(), 1u);
    EXPECT_EQ(meeting["chunks"][0]["sha256"], mr::sha256_hex(bytes));
}

// A link on which nothing moves any more fails after the stall limit, as a transport failure to retry.
TEST(SlowUplink, ASendWithoutProgressFailsAfterTheStallLimit) {
    auto fake = slow_service("10");
    if (!fake) TARNEL_SERVICE_MISSING() << "fake meetings service not available";
    const std::string meeting_id = fake->create_meeting();
    mr::ClientLimits limits;
    limits.answer_timeout = std::chrono::seconds(600);
    limits.send_stall_timeout = std::chrono::milliseconds(500);
    auto client = mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token, limits);
    ASSERT_TRUE(client);
    const auto outcome =
        mr::upload_chunk(*client, meeting_id, mr::SegmentRow{"seg_000001.ogg", 0, 30000, 1}, noise(8 * 1024 * 1024));
    EXPECT_EQ(outcome.kind, mr::ChunkOutcome::Kind::Retry);
    EXPECT_EQ(outcome.text, "Tarnel server: error sending request for url (" + fake->base_url() + "/v1/meetings/" +
                                meeting_id + "/chunks/1)");
}

// A body handed over whole that then stops draining fails after the stall limit, not after the answer limit.
TEST(SlowUplink, ADrainWithoutProgressFailsAfterTheStallLimit) {
    auto fake = slow_service("10");
    if (!fake) TARNEL_SERVICE_MISSING() << "fake meetings service not available";
    const std::string meeting_id = fake->create_meeting();
    mr::ClientLimits limits;
    limits.answer_timeout = std::chrono::seconds(20);
    limits.send_stall_timeout = std::chrono::milliseconds(1000);
    auto client = mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token, limits);
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome =
        mr::upload_chunk(*client, meeting_id, mr::SegmentRow{"seg_000003.ogg", 0, 30000, 3}, noise(200000));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.kind, mr::ChunkOutcome::Kind::Retry);
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
