// The fake meetings service itself, where the tests depend on it behaving: bounded work for any finalize, a
// script list taken whole or not at all, and pairing codes matched as a service that hands them out matches them.
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "meeting_recorder/server_client.hpp"

namespace {

using namespace meeting_recorder;
using support::json::Value;
using tarnel_test::FakeService;

class FakeServiceLimits : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = FakeService::start();
        ASSERT_TRUE(started) << started.error();
        fake = std::move(*started);
        meeting_id = fake->create_meeting();
    }

    std::unique_ptr<FakeService> fake;
    std::string meeting_id;
};

// The largest chunk number a client may name lists a bounded number of gaps, at once, and the service goes on
// answering.
TEST_F(FakeServiceLimits, AFinalizeWithTheLargestLastSeqListsABoundedNumberOfGaps) {
    auto c = new_server_client(fake->base_url(), tarnel_test::fake_service_token, {});
    ASSERT_TRUE(c);
    auto answer = post_finalize(*c, meeting_id, {4294967295u, StopReason::hard_limit, {1740821415, 0}, false});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 409);
    const auto gaps = read_error_missing_chunks(answer->body);
    ASSERT_EQ(gaps.size(), 1000u);
    EXPECT_EQ(gaps.front(), 0u);
    EXPECT_EQ(gaps.back(), 999u);
    EXPECT_EQ(fake->meeting(meeting_id)["state"], "recording");
}

// A script list with one malformed entry is refused whole, with an answer, and leaves the pending scripts as
// they were.
TEST_F(FakeServiceLimits, AMalformedScriptListIsRefusedWhole) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"status of the wrong type", R"([{"call":"chunk","status":503},{"call":"create","status":"500"}])"},
        {"entry that is no object", R"([{"call":"chunk","status":503},7])"},
        {"seq out of range", R"([{"call":"chunk","status":503},{"call":"chunk","seq":-1}])"},
        {"bad hexadecimal", R"([{"call":"chunk","status":503},{"call":"other","body_hex":"zz"}])"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const auto [status, text] = fake->raw_control("POST", "/__control/script", body);
        EXPECT_EQ(status, 400) << text;
        EXPECT_EQ(fake->control("POST", "/__control/script", Value::array())["pending"], 0);
    }
    const auto [status, text] = fake->raw_control("POST", "/__control/script", R"([{"call":"chunk","status":503}])");
    EXPECT_EQ(status, 200) << text;
}

// A code redeems once in any letter case, with or without its hyphen, whether it was given on the command line
// or through the control API; other codes and a second redemption are refused.
TEST(FakeServicePairingCodes, ACodeRedeemsOnceInAnyCaseWithOrWithoutTheHyphen) {
    auto started = FakeService::start({"--pairing-code", "ABCD-2345", "--pairing-code", "wxyz6789"});
    ASSERT_TRUE(started) << started.error();
    auto& fake = **started;
    fake.add_pairing_code("Q7RT-M2KP");
    const auto redeem = [&](const std::string& code) {
        return fake.raw_control("POST", "/v1/pairings/redeem", support::json::write(Value{{"code", code}})).first;
    };
    const struct {
        const char* code;
        long status;
    } cases[] = {
        {"Q7RT M2KP", 404},  // only the hyphen may be left out or added
        {"Q7RT-M2KQ", 404},  // other codes
        {"Q7RT-M2K", 404},
        {"", 404},
        {"q7rtm2kp", 200},
        {"Q7RT-M2KP", 404},  // once only, whatever the spelling
        {"abcd-2345", 200},  // the printed code typed in lower case
        {"ABCD2345", 404},
        {"WXYZ-6789", 200},  // registered in lower case without the hyphen
    };
    for (const auto& c : cases) EXPECT_EQ(redeem(c.code), c.status) << c.code;
}

}  // namespace
