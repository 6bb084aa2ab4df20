// The Windows HTTP client (libcurl with Schannel, built static) against the fake meetings service on loopback.
// The service runs beside the tests (tests/win32/fake-service-fixture); every test makes its own meeting.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "meeting_recorder/records.hpp"
#include "meeting_recorder/server_client.hpp"

namespace mr = meeting_recorder;
using support::json::Value;

namespace {

// SetUp attaches a new handle to the running service before each test, and client() builds its URL
// from that handle, so it can only be called once SetUp has succeeded.
class WindowsServerClient : public testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(TARNEL_FAKE_SERVICE_PORT_FILE);
        int port = 0;
        // A missing, empty or non-numeric file fails the extraction. The range check keeps the
        // cast to 16 bits below from changing the number.
        if (!(in >> port) || port <= 0 || port > 65535) {
            // This is a fatal failure: it returns from SetUp with `fake` still null, and
            // GoogleTest then skips the test body, which would dereference it.
            GTEST_FAIL() << "no port in " << TARNEL_FAKE_SERVICE_PORT_FILE << ": the fixture did not start the service";
        }
        fake = tarnel_test::FakeService::attach(static_cast<std::uint16_t>(port));
    }

    mr::ServerClient client(const std::string& token = tarnel_test::fake_service_token) {
        auto c = mr::new_server_client(fake->base_url() + "/", token);
        EXPECT_TRUE(c) << (c ? "" : mr::meeting_error_text(c.error()));
        return *c;
    }

    std::unique_ptr<tarnel_test::FakeService> fake;
};

TEST_F(WindowsServerClient, CreatesAMeetingAndUploadsChunksWithTheirChecksums) {
    auto c = client();
    auto view = mr::create_meeting(c, mr::new_create_meeting_request("Windows sync", {1740821415, 0},
                                                                     mr::CaptureMode::audio));
    ASSERT_TRUE(view) << mr::meeting_error_text(view.error());
    const std::string id = view->id;

    // More than one read and one write buffer of the HTTP client, with every byte value.
    std::vector<std::uint8_t> body(300 * 1024);
    // The cast keeps the low 8 bits, so i = 37 gives 259, stored as 3. As 7 is odd, every run of
    // 256 bytes holds each value once.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(mr::upload_chunk(c, id, {"seg_000000.ogg", 0, 30000, 0}, body), mr::ChunkOutcome::uploaded());
    EXPECT_EQ(mr::upload_chunk(c, id, {"seg_000001.ogg", 30000, 45000, 1}, std::vector<std::uint8_t>{1, 2, 3}),
              mr::ChunkOutcome::uploaded());

    const Value m = fake->meeting(id);
    // Fatal on a mismatch, because the checks below index both chunks.
    ASSERT_EQ(m["chunks"].size(), 2u);
    EXPECT_EQ(m["chunks"][0]["size"], body.size());
    EXPECT_EQ(m["chunks"][0]["sha256"], mr::sha256_hex(body));
    EXPECT_EQ(m["chunks"][0]["content_type"], "audio/ogg");
    EXPECT_EQ(m["chunks"][1]["start_ms"], "30000");
    // The service holds a duration, not an end time: the second chunk runs from 30000 to 45000,
    // hence 15000.
    EXPECT_EQ(m["chunks"][1]["duration_ms"], "15000");
}

TEST_F(WindowsServerClient, AnUnknownTokenNeedsPairingAgain) {
    auto c = client("not-a-known-token");
    auto view = mr::create_meeting(c, mr::new_create_meeting_request("t", {0, 0}, mr::CaptureMode::audio));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), mr::MeetingError::needs_pairing());
}

// SetUp still runs here, so this test needs the port file although it never uses `fake`.
TEST_F(WindowsServerClient, ARefusedConnectionIsATransportFailure) {
    // Port 1 on loopback has no listener.
    auto c = mr::new_server_client("http://127.0.0.1:1", "t");
    // Making the client succeeds with nothing listening; the refusal surfaces only at the first
    // request.
    ASSERT_TRUE(c);
    auto view = mr::create_meeting(*c, mr::new_create_meeting_request("t", {0, 0}, mr::CaptureMode::audio));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().kind, mr::MeetingError::Kind::Server);
    // The text is compared whole, including the request path joined to a base URL that, unlike the
    // one in client(), is given without a trailing slash.
    EXPECT_EQ(view.error().text, "error sending request for url (http://127.0.0.1:1/v1/meetings)");
}

}  // namespace
