// Pairing: the service address rules, the redeem call against the fake meetings service (statuses, request
// bytes, what is stored and in which order), the pairing record, and unpairing.
#include "meeting/pairing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fake_service.hpp"
#include "meeting/credentials.hpp"
#include "support/files.hpp"
#include "testing/large_files.hpp"
#include "testing/services.hpp"

namespace {

using meeting::PairInfo;
using support::json::Value;
namespace fs = std::filesystem;
namespace mr = meeting_recorder;

}  // namespace

TEST(ServiceAddress, Rules) {
    const std::string https = meeting::server_must_be_https_text;
    const struct {
        const char* input;
        bool test_build;
        std::string expected;  // the address, or the error text
        bool ok;
    } cases[] = {
        {"https://meetings.example", false, "https://meetings.example", true},
        {"  https://meetings.example///  ", false, "https://meetings.example", true},
        {"\xE2\x80\x83https://meetings.example/\xC2\xA0", false, "https://meetings.example", true},
        {"HTTPS://Meetings.EXAMPLE:443/", false, "https://meetings.example", true},
        {"https://meetings.example:8443/api/", false, "https://meetings.example:8443/api", true},
        {"https://b\xC3\xBC" "cher.example", false, "https://xn--bcher-kva.example", true},
        {"http://meetings.example", false, https, false},
        {"https://localhost", false, https, false},
        {"https://127.0.0.1:8443", false, https, false},
        {"https://[::1]", false, https, false},
        {"https://user@meetings.example", false, https, false},
        {"https://:pw@meetings.example", false, https, false},
        {"https://meetings.example?x=1", false, https, false},
        {"https://meetings.example?", false, https, false},
        {"https://meetings.example#f", false, https, false},
        {"file:///srv/meetings", false, https, false},
        {"meetings.example", false, meeting::invalid_server_url_text, false},
        {"https://exa mple", false, meeting::invalid_server_url_text, false},
        {"", false, meeting::invalid_server_url_text, false},
        {"http://127.0.0.1:47462/", false, https, false},
        {"http://127.0.0.1:47462/", true, "http://127.0.0.1:47462", true},
        {"http://localhost:1", true, "http://localhost:1", true},
        {"http://[::1]:1", true, "http://[::1]:1", true},
        {"http://meetings.example", true, https, false},
        {"https://localhost", true, https, false},
    };
    for (const auto& c : cases) {
        auto checked = meeting::check_server_url(c.input, c.test_build);
        if (c.ok) {
            // The kind of result is asserted before it is read, because reading the value of a
            // failed result is undefined. The message's error() is evaluated only when the
            // assertion fails, which is when there is an error to read.
            ASSERT_TRUE(checked.has_value()) << c.input << ": " << checked.error();
            EXPECT_EQ(*checked, c.expected) << c.input;
        } else {
            ASSERT_FALSE(checked.has_value()) << c.input << " -> " << *checked;
            EXPECT_EQ(checked.error(), c.expected) << c.input;
        }
    }
}

TEST(ServiceAddress, TheBuiltInAddressPassesItsOwnRules) {
    auto address = meeting::meeting_server_url();
    ASSERT_TRUE(address.has_value()) << address.error();
    // The redeem path starts with a slash and is appended to this address, so a trailing slash
    // here would double it.
    EXPECT_FALSE(address->ends_with("/"));
}

namespace {

// Each test talks real HTTP to a fake service, stores credentials in memory and keeps its record
// in a folder of its own. The environment's functions are replaceable, so a test can make one of
// them fail and leave the rest working.
class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        auto fake = tarnel_test::FakeService::start();
        if (!fake) TARNEL_SERVICE_MISSING() << fake.error();
        fake_ = std::move(*fake);
        store_ = std::make_shared<platform::MemoryCredentialStore>();
        // The store is set for the whole process, not passed to the pairing calls. The fixture
        // keeps the same pointer to look inside and to make operations fail.
        meeting::set_credential_store(store_);
        // The process id and the test name keep runs at the same time out of each other's files.
        // The folder is only cleared, not created, so a successful pairing has to make the missing
        // directories itself.
        folder_ = fs::temp_directory_path() / ("pairing-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        // Both functions capture the fixture and are evaluated when called, so the address follows
        // whichever service fake_ holds.
        env_.server_url = [this]() -> std::expected<std::string, std::string> { return fake_->base_url(); };
        env_.data_folder = [this]() -> std::expected<fs::path, std::string> { return folder_ / "roaming"; };
    }
    void TearDown() override {
        // Unset before the next test, so that no later test finds this one's entries through the
        // process-wide setting.
        meeting::set_credential_store(nullptr);
        fs::remove_all(folder_);
    }
    fs::path record() const { return folder_ / "roaming" / "meeting-device.json"; }
    // Looks into the store directly instead of through read_device_token, so a test sees what was
    // stored even if the reading code were wrong. The entries stay in a named variable because the
    // iterator points into them.
    std::optional<std::string> device_token() const {
        auto entries = store_->entries();
        auto it = entries.find({"tarnel-desktop", "meeting-device-token"});
        return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // The client name is a JSON value and not a string, so a code can also be set up with null for
    // it.
    void add_code(const std::string& code, const char* kind, const Value& client_name) {
        fake_->control("POST", "/__control/pairing-codes",
                       Value{{"code", code}, {"pairing_kind", kind}, {"client_display_name", client_name}});
    }
    // Takes the script by value and adds the call name to the copy, leaving the caller's case
    // table as it was.
    void script_redeem(Value script) {
        script["call"] = "redeem";
        fake_->script(script);
    }

    std::unique_ptr<tarnel_test::FakeService> fake_;
    std::shared_ptr<platform::MemoryCredentialStore> store_;
    fs::path folder_;
    meeting::PairingEnv env_;
};

// Builds a complete, acceptable answer and then alters it, so a refused case differs from a good
// one only in the members it names. Removals come after changes: a member in both lists ends up
// absent. The default expiry has an offset, 12:00 at +02:00 being 10:00 UTC, and lies far enough
// ahead for the pairing to count as current.
Value answer_with(std::initializer_list<std::pair<const char*, Value>> changes, std::vector<const char*> remove = {}) {
    Value v = {{"device_token", "dev_tok"},
               {"tenant_id", "t1"},
               {"pairing_kind", "client_intake"},
               {"client_id", nullptr},
               {"client_display_name", "Acme"},
               {"expires_at", "2099-01-01T12:00:00+02:00"},
               {"scopes", Value::array({"meetings:write"})}};
    for (const auto& [k, val] : changes) v[k] = val;
    for (const char* k : remove) v.erase(k);
    return v;
}

}  // namespace

TEST_F(Pairing, ACodeIsRedeemedAsSentAndTheTokenAndRecordAreStored) {
    // The space and hyphen are deliberate: had the client normalized the code, the body compared
    // below would differ.
    add_code("ab cd-2345", "internal_team", "Acme Co");
    auto paired = meeting::meeting_pair(env_, "ab cd-2345");
    ASSERT_TRUE(paired.has_value()) << paired.error();
    EXPECT_EQ(paired->serverUrl, fake_->base_url());
    EXPECT_EQ(paired->pairingKind, mr::PairingKind::internal_team);
    EXPECT_EQ(paired->clientName, "Acme Co");
    ASSERT_TRUE(device_token().has_value());
    // The fake service makes up this token, so only its prefix can be known here.
    EXPECT_TRUE(device_token()->starts_with("dev_"));

    // Exactly one request, with these bytes: no authorization, no redirect-following, the code untouched.
    const Value requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const Value& r = requests[0];
    const std::string body = R"({"code":"ab cd-2345","device_name":"Tarnel desktop","device_kind":"desktop"})";
    EXPECT_EQ(r["body"], body);
    // The whole head is compared, so an added header fails the test as surely as a missing one.
    // The port and the body length are computed because the port is known only once the service
    // runs.
    EXPECT_EQ(r["head"], "POST /v1/pairings/redeem HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fake_->port()) +
                             "\r\ncontent-type: application/json\r\naccept: */*\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n");

    // The record: compact, in place of nothing, and read back as the current pairing.
    auto text = support::read_file(record());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, meeting::write_pair_info(*paired));
    // Both readers must give back exactly what pairing returned, expiry included, so writing and
    // reading the record loses nothing.
    EXPECT_EQ(meeting::read_pairing(env_), paired);
    EXPECT_EQ(meeting::meeting_device(env_), paired);
    EXPECT_EQ(fs::directory_iterator(folder_ / "roaming")->path().filename(), "meeting-device.json");
}

// Success means 200 alone: the 201 case carries a complete, valid answer and is still refused.
// Only 404 and 429 have wordings of their own; the others name their number.
TEST_F(Pairing, EveryOtherStatusIsItsOwnTextAndStoresNothing) {
    const struct {
        Value script;
        std::string text;
    } cases[] = {
        {{{"status", 404}}, meeting::wrong_code_text},
        {{{"status", 429}}, meeting::too_many_attempts_text},
        {{{"status", 201}, {"json", answer_with({})}}, "The Tarnel server returned 201."},
        {{{"status", 204}}, "The Tarnel server returned 204."},
        {{{"status", 302}, {"redirect", "/v1/pairings/redeem"}}, "The Tarnel server returned 302."},
        {{{"status", 401}}, "The Tarnel server returned 401."},
        {{{"status", 500}}, "The Tarnel server returned 500."},
    };
    for (const auto& c : cases) {
        // Clears the request log, so the count of one below is about this case alone. The redirect
        // points back to the same service, where following it would show up as a second request.
        fake_->reset();
        script_redeem(c.script);
        auto paired = meeting::meeting_pair(env_, "ABCD-2345");
        ASSERT_FALSE(paired.has_value()) << c.script;
        EXPECT_EQ(paired.error(), c.text);
        EXPECT_EQ(fake_->requests().size(), 1u) << "a redirect is not followed";
    }
    // Checked once after the loop, since the counter runs over all the cases and a single write in
    // any of them would show.
    EXPECT_EQ(store_->writes(), 0);
    EXPECT_FALSE(fs::exists(record()));
}

// Only a 200's body is read: a refusal is answered as soon as its status is in, however slowly its body comes.
TEST_F(Pairing, TheBodyOfAnyOtherStatusIsNotAwaited) {
    // The first element spells out its pair type, and the braced elements after it take that type
    // from it.
    for (const auto& [status, text] : {std::pair<int, std::string>{404, meeting::wrong_code_text},
                                       {429, meeting::too_many_attempts_text},
                                       {500, "The Tarnel server returned 500."}}) {
        // The body comes 8 seconds late and the bound below is 4, so a client that waits for it
        // cannot pass, while a slow machine still has room.
        script_redeem({{"status", status}, {"json", {{"error", "slow"}}}, {"body_delay_ms", 8000}});
        const auto begin = std::chrono::steady_clock::now();
        auto paired = meeting::meeting_pair(env_, "ABCD-2345");
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_FALSE(paired.has_value()) << status;
        EXPECT_EQ(paired.error(), text);
        EXPECT_LT(took, std::chrono::seconds(4)) << status;
    }
    EXPECT_EQ(store_->writes(), 0);
}

// The client's name and id may be missing or null, but scopes must be there. Kinds are matched by
// exact case, a member given twice is refused, and nothing may follow the value. The same fields
// in order as an array are accepted. The case with a repeated token also lacks the client members,
// which alone would be fine, so the repetition is what refuses it.
TEST_F(Pairing, AnswersOfStatus200) {
    const struct {
        const char* name;
        Value script;
        std::optional<std::string> error;
        std::optional<std::string> client;
    } cases[] = {
        {"extra members", {{"status", 200}, {"json", answer_with({{"extra", Value::array({1, 2})}})}}, std::nullopt, "Acme"},
        {"no client name", {{"status", 200}, {"json", answer_with({}, {"client_display_name", "client_id"})}}, std::nullopt, std::nullopt},
        {"null client name", {{"status", 200}, {"json", answer_with({{"client_display_name", nullptr}})}}, std::nullopt, std::nullopt},
        {"array form", {{"status", 200}, {"body", R"(["dev_tok","t1","staff_client",null,"Acme","2099-01-01T00:00:00Z",[]])"}}, std::nullopt, "Acme"},
        {"no scopes", {{"status", 200}, {"json", answer_with({}, {"scopes"})}}, meeting::decode_error_text, std::nullopt},
        {"unknown kind", {{"status", 200}, {"json", answer_with({{"pairing_kind", "Staff_Client"}})}}, meeting::decode_error_text, std::nullopt},
        {"token of the wrong type", {{"status", 200}, {"json", answer_with({{"device_token", 5}})}}, meeting::decode_error_text, std::nullopt},
        {"a member twice", {{"status", 200}, {"body", R"({"device_token":"a","device_token":"b","tenant_id":"t","pairing_kind":"staff_client","expires_at":"2099-01-01T00:00:00Z","scopes":[]})"}}, meeting::decode_error_text, std::nullopt},
        {"not JSON", {{"status", 200}, {"body", "<html>"}}, meeting::decode_error_text, std::nullopt},
        {"text after the value", {{"status", 200}, {"body", support::json::write(answer_with({})) + " x"}}, meeting::decode_error_text, std::nullopt},
        {"bad date", {{"status", 200}, {"json", answer_with({{"expires_at", "soon"}})}}, meeting::decode_error_text, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder and store for each case; otherwise the token or record of an earlier good
        // case would be taken for something a refused answer had stored.
        fs::remove_all(folder_);
        store_ = std::make_shared<platform::MemoryCredentialStore>();
        meeting::set_credential_store(store_);
        script_redeem(c.script);
        auto paired = meeting::meeting_pair(env_, "ABCD-2345");
        if (c.error) {
            ASSERT_FALSE(paired.has_value()) << c.name;
            // Whatever is wrong inside the answer, the user gets the same text, and the answer is
            // checked in full before anything is written.
            EXPECT_EQ(paired.error(), *c.error) << c.name;
            EXPECT_EQ(store_->writes(), 0) << c.name;
            EXPECT_FALSE(fs::exists(record())) << c.name;
        } else {
            ASSERT_TRUE(paired.has_value()) << c.name << ": " << paired.error();
            EXPECT_EQ(paired->clientName, c.client) << c.name;
            EXPECT_EQ(device_token(), "dev_tok") << c.name;
        }
    }
}

TEST_F(Pairing, AnAnswerThatIsTooLargeOrTooLateIsRefused) {
    // Shortened so that the late answer below fails in a fraction of a second; it holds for the
    // large answer too.
    env_.redeem_limits.answer_timeout = std::chrono::milliseconds(200);
    // The service sends 70000 bytes, more than the client accepts, and the refusal names the size
    // instead of trying to decode what had arrived.
    script_redeem({{"status", 200}, {"body_bytes", 70000}});
    auto big = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), "error reading a body from connection: the answer is too large");
    // The service never answers within the (shortened) limit.
    script_redeem({{"delay_ms", 60000}, {"status", 200}});
    auto late = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_FALSE(late.has_value());
    // A timeout reads the same as a failed connection: the text names the address but not the
    // cause.
    EXPECT_EQ(late.error(), "error sending request for url (" + fake_->base_url() +
                                "/v1/pairings/redeem)");
    EXPECT_EQ(store_->writes(), 0);
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Pairing, AServiceThatCannotBeReachedGivesTheClientsText) {
    // Nothing is expected to listen on port 1 of this machine, so the connection is refused at
    // once.
    env_.server_url = []() -> std::expected<std::string, std::string> { return "http://127.0.0.1:1"; };
    auto paired = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_FALSE(paired.has_value());
    EXPECT_EQ(paired.error(), "error sending request for url (http://127.0.0.1:1/v1/pairings/redeem)");
    env_.server_url = []() -> std::expected<std::string, std::string> {
        return std::unexpected(std::string(meeting::server_must_be_https_text));
    };
    // An error from the address function is passed on unchanged; no request can be made without an
    // address.
    EXPECT_EQ(meeting::meeting_pair(env_, "ABCD-2345").error(), meeting::server_must_be_https_text);
}

TEST_F(Pairing, ATokenThatCannotBeStoredLeavesTheEarlierPairingWhole) {
    script_redeem({{"status", 200}, {"json", answer_with({{"device_token", "first"}})}});
    auto first = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_TRUE(first.has_value());
    const auto before = support::read_file(record());
    store_->fail_writes("Platform secure storage failure: the store refused");
    // Both the token and the kind differ from the first answer, so overwriting either the entry or
    // the record would show below.
    script_redeem({{"status", 200}, {"json", answer_with({{"device_token", "second"}, {"pairing_kind", "staff_client"}})}});
    auto second = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Platform secure storage failure: the store refused");
    // The record is written only after the token is stored. The failed write therefore leaves the
    // old token and the old record, which still belong together.
    EXPECT_EQ(support::read_file(record()), before);
    EXPECT_EQ(device_token(), "first");
    // A token over the store's limit is refused with the limit's text.
    store_->fail_writes(std::nullopt);
    // The limit is on the UTF-16 form, two bytes for each of these characters: 1281 make 2562
    // bytes, just over 2560, while 1280 would fit exactly.
    script_redeem({{"status", 200}, {"json", answer_with({{"device_token", std::string(1281, 't')}})}});
    EXPECT_EQ(meeting::meeting_pair(env_, "ABCD-2345").error(),
              "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    EXPECT_EQ(device_token(), "first");
}

TEST_F(Pairing, TheTokenIsStoredBeforeTheRecord) {
    // Failing only the folder lookup shows the order: the call reports this error, yet the token
    // is already in the store.
    env_.data_folder = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("unknown path")); };
    script_redeem({{"status", 200}, {"json", answer_with({})}});
    auto paired = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_FALSE(paired.has_value());
    EXPECT_EQ(paired.error(), "unknown path");
    EXPECT_EQ(device_token(), "dev_tok");
}

TEST_F(Pairing, TheRecordIsReplacedByRenameNeverRewrittenInPlace) {
    // A second name for the old record's file: were the record rewritten in place, it would change too.
    script_redeem({{"status", 200}, {"json", answer_with({{"client_display_name", "Old"}})}});
    ASSERT_TRUE(meeting::meeting_pair(env_, "ABCD-2345").has_value());
    const fs::path old_copy = folder_ / "old-record";
    // Both names refer to the same file on disk. A rename gives the record's name to a new file
    // and leaves the old bytes under this one. The link lies outside the roaming folder, so the
    // listing below does not count it.
    fs::create_hard_link(record(), old_copy);
    const auto old_text = support::read_file(old_copy);
    script_redeem({{"status", 200}, {"json", answer_with({{"client_display_name", "New"}})}});
    auto paired = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(support::read_file(old_copy), old_text);
    EXPECT_EQ(meeting::read_pairing(env_)->clientName, "New");
    // The listing must hold the record alone, since a temporary file left from writing it would
    // appear beside it.
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(folder_ / "roaming")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<fs::path>{"meeting-device.json"}) << "no temporary file is left";
}

TEST_F(Pairing, AnExpiredPairingCountsAsNone) {
    // The pairing itself succeeds with a past date; expiry is judged when the record is read, not
    // when it is stored.
    script_redeem({{"status", 200}, {"json", answer_with({{"expires_at", "2020-01-01T00:00:00Z"}})}});
    auto paired = meeting::meeting_pair(env_, "ABCD-2345");
    ASSERT_TRUE(paired.has_value()) << "an expired answer is still answered";
    EXPECT_EQ(meeting::meeting_device(env_), std::nullopt);
    EXPECT_TRUE(fs::exists(record())) << "reading deletes nothing";

    // The half second gives the expiry a nanosecond part above zero, so one can be subtracted
    // below without borrowing from the seconds.
    const auto expiry = *support::parse_rfc3339("2030-05-01T08:00:00.5Z");
    ASSERT_TRUE(support::replace_file_atomically(
        record(), meeting::write_pair_info({"s", mr::PairingKind::staff_client, std::nullopt, expiry})));
    env_.now = [expiry] { return expiry; };
    EXPECT_EQ(meeting::read_pairing(env_), std::nullopt) << "expiring exactly now is expired";
    // One nanosecond before the expiry, 499999999 against 500000000, the pairing is still current.
    // Together with the check above this puts the boundary exactly at the expiry.
    env_.now = [expiry] { return support::UtcDateTime{expiry.seconds, expiry.nanos - 1}; };
    EXPECT_TRUE(meeting::read_pairing(env_).has_value());
}

TEST_F(Pairing, AnUnreadableRecordCountsAsNone) {
    fs::create_directories(record().parent_path());
    // JSON cut off in the middle, bytes that are not UTF-8, and an empty file. Each is treated as
    // not paired, and no error reaches the caller.
    for (const std::string& bytes : {std::string("{\"serverUrl\":\"s\""), std::string("\xFF\xFE"), std::string("")}) {
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before it is read.
        std::ofstream(record(), std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(meeting::read_pairing(env_), std::nullopt) << bytes;
    }
    fs::remove(record());
    EXPECT_EQ(meeting::read_pairing(env_), std::nullopt);
    // A link planted in the record's place is not followed.
    const fs::path elsewhere = folder_ / "elsewhere.json";
    // The target is a complete, unexpired record that would be accepted in its proper place, so
    // only the link can be the reason for finding no pairing.
    ASSERT_TRUE(support::replace_file_atomically(
        elsewhere, meeting::write_pair_info({"s", mr::PairingKind::staff_client, std::nullopt,
                                             *support::parse_rfc3339("2099-01-01T00:00:00Z")})));
    // This works only because the record was removed above; creating a link over an existing name
    // fails.
    fs::create_symlink(elsewhere, record());
    EXPECT_EQ(meeting::read_pairing(env_), std::nullopt);
}

// A record larger than the program writes is not read (no more of it than the bound) and counts as none; the
// file stays as it is.
TEST_F(Pairing, ARecordLargerThanTheProgramWritesCountsAsNoneAndStays) {
    const auto expiry = *support::parse_rfc3339("2099-01-01T00:00:00Z");
    // The long client name makes the record itself large, so the sizes around the bound are tried
    // with real content.
    const meeting::PairInfo paired{"https://s", mr::PairingKind::staff_client, std::string(64 * 1024, 'n'), expiry};
    const std::string written = meeting::write_pair_info(paired);
    fs::create_directories(record().parent_path());
    for (const auto& c : tarnel_test::grown_sizes(meeting::pairing_file_bytes_bound)) {
        SCOPED_TRACE(c.what);
        tarnel_test::write_grown_file(record(), written, c.size);
        // The peak never falls, so the difference is what this one read added to it. It has to
        // stay under 64 MiB however large the file is.
        const auto before = tarnel_test::peak_resident();
        const auto got = meeting::read_pairing(env_);
        EXPECT_LT(tarnel_test::peak_resident() - before, 64u << 20) << "resident memory grew by what the file holds";
        // Where the size is still allowed, the whole pairing must come back, which shows that the
        // bound does not cut off a record that fits.
        EXPECT_EQ(got, c.read ? std::optional(paired) : std::nullopt);
        EXPECT_EQ(fs::file_size(record()), c.size) << "the record is left as it was";
    }
}

TEST_F(Pairing, UnpairRemovesBothEntriesAndTheRecordOnly) {
    script_redeem({{"status", 200}, {"json", answer_with({})}});
    ASSERT_TRUE(meeting::meeting_pair(env_, "ABCD-2345").has_value());
    // Written straight into the store, as pairing does not create this entry, though unpairing has
    // to remove it.
    ASSERT_TRUE(store_->write("tarnel-desktop", "meeting-server-url", "https://old").has_value());
    ASSERT_TRUE(meeting::save_meeting_token("m-1", "dev_tok").has_value());
    ASSERT_TRUE(meeting::meeting_unpair(env_).has_value());
    const auto entries = store_->entries();
    // Three entries existed: the device token, the server address and the token of one meeting.
    // The meeting's token stays, so unpairing does not take away what a single meeting was given.
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.contains({"tarnel-desktop", "meeting-token:m-1"}));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(meeting::meeting_device(env_), std::nullopt);
    // Again, with nothing left to remove.
    EXPECT_TRUE(meeting::meeting_unpair(env_).has_value());
}

TEST_F(Pairing, UnpairWithoutADataFolderStillRemovesTheEntries) {
    ASSERT_TRUE(meeting::write_device_token("dev_tok").has_value());
    ASSERT_TRUE(store_->write("tarnel-desktop", "meeting-server-url", "x").has_value());
    // Removals are set to work here, so the only failure in this first half is the missing folder.
    store_->fail_removes(std::nullopt);
    env_.data_folder = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("unknown path")); };
    auto unpaired = meeting::meeting_unpair(env_);
    // The folder's error is reported, but only after both entries are gone; a user without a data
    // folder still loses the stored token.
    ASSERT_FALSE(unpaired.has_value());
    EXPECT_EQ(unpaired.error(), "unknown path");
    EXPECT_TRUE(store_->entries().empty());
    // A store that fails every removal does not stop the unpairing.
    store_->fail_removes("Platform secure storage failure: x");
    env_.data_folder = [this]() -> std::expected<fs::path, std::string> { return folder_ / "roaming"; };
    // Failed removals are swallowed, unlike the folder error above, and a record that does not
    // exist is no failure either.
    EXPECT_TRUE(meeting::meeting_unpair(env_).has_value());
}

// Runs outside the fixture, so it sets its own store and has to unset it at the end.
TEST(MeetingCredentials, EntriesAndTheirFailures) {
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    meeting::set_credential_store(store);
    EXPECT_EQ(meeting::read_device_token(), std::nullopt);
    ASSERT_TRUE(meeting::write_device_token("tok \xE2\x82\xAC").has_value());
    EXPECT_EQ(meeting::read_device_token(), "tok \xE2\x82\xAC");
    // A store that cannot be read looks the same as one without a token: the caller gets nothing
    // and no error text.
    store->fail_reads("Couldn't access platform secure storage: no bus");
    EXPECT_EQ(meeting::read_device_token(), std::nullopt);
    store->fail_reads(std::nullopt);
    // Per-meeting entries: deleting one never saved, or twice, is silent.
    meeting::delete_meeting_credential("never-saved");
    ASSERT_TRUE(meeting::save_meeting_token("m-1", "tok").has_value());
    meeting::delete_meeting_credential("m-1");
    meeting::delete_meeting_credential("m-1");
    EXPECT_FALSE(store->entries().contains({"tarnel-desktop", "meeting-token:m-1"}));
    // A meeting id of 500 bytes makes a user name over 513 bytes.
    EXPECT_TRUE(meeting::save_meeting_token(std::string(499, 'm'), "tok").has_value());
    EXPECT_EQ(meeting::save_meeting_token(std::string(500, 'm'), "tok").error(),
              "Attribute 'user' is longer than platform limit of 513 chars");
    // The limit is already checked when the entry is named, so an overlong name fails with the
    // same text without a read or write.
    EXPECT_EQ(meeting::credential_entry(meeting::meeting_token_user(std::string(500, 'm'))).error(),
              "Attribute 'user' is longer than platform limit of 513 chars");
    meeting::set_credential_store(nullptr);
}
