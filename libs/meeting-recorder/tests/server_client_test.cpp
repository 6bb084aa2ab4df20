// The meetings-service client against the fake meetings service on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_service.hpp"
#include "meeting_recorder/server_client.hpp"
#include "testing/services.hpp"

namespace meeting_recorder {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in the
// namespace of the types they print. Without them a failed comparison would show raw object bytes
// instead of the kind and text.
void PrintTo(const ChunkOutcome& o, std::ostream* os) { *os << "ChunkOutcome(" << static_cast<int>(o.kind) << ", \"" << o.text << "\")"; }
void PrintTo(const MeetingError& e, std::ostream* os) { *os << "MeetingError(" << static_cast<int>(e.kind) << ", \"" << e.text << "\")"; }
}  // namespace meeting_recorder

namespace {

using namespace meeting_recorder;
using support::json::Value;
using tarnel_test::FakeService;
using Kind = ChunkOutcome::Kind;

// Copies the characters of the view, so the vector outlives the string it came from. A std::string
// passes its full length, zero bytes included, while a literal ends at its first zero byte.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Gives a test its own running fake service and one meeting on it, so requests, scripts and stored
// chunks do not carry over from test to test.
class ServerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = FakeService::start();
        // The next line dereferences the result, so this branch has to leave SetUp when the fake
        // could not be started.
        if (!started) TARNEL_SERVICE_MISSING() << started.error();
        fake = std::move(*started);
        // Made through the fake's own interface rather than the client. It does not show up in
        // requests(), which is why later tests can count from zero without a reset.
        meeting_id = fake->create_meeting();
    }

    // The default token is one the fake accepts, so a test passes another only to be refused, to
    // adopt, or to look at the header. The client comes back by value; copies share their
    // connection, as CopiesShareOneConnectionAcrossThreads checks.
    ServerClient client(std::string token = tarnel_test::fake_service_token, ClientLimits limits = {}) {
        auto c = new_server_client(fake->base_url(), token, limits);
        EXPECT_TRUE(c);
        return *c;
    }

    // Fixed title, time and mode, so that two requests built here are alike and can be compared
    // with what the fake received.
    CreateMeetingRequest create_request() {
        return new_create_meeting_request("Weekly sync", {1740821415, 0}, CaptureMode::audio);
    }

    std::unique_ptr<FakeService> fake;
    std::string meeting_id;
};

TEST(ServerClientPure, Checksums) {
    EXPECT_EQ(sha256_hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Empty input has a real digest of its own; it must not come out as an empty string or an
    // error.
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ServerClientPure, ContentTypeByExactExtension) {
    EXPECT_EQ(chunk_content_type("seg_000003.webm"), "video/webm");
    // The match is case-sensitive, and whatever does not match falls back to audio/ogg, a name
    // with no extension included.
    EXPECT_EQ(chunk_content_type("seg_000003.WEBM"), "audio/ogg");
    EXPECT_EQ(chunk_content_type("seg_000003"), "audio/ogg");
    EXPECT_EQ(chunk_content_type("seg_000003.ogg"), "audio/ogg");
}

TEST(ServerClientPure, MeetingIdsStayOnePathSegment) {
    EXPECT_EQ(encode_path_segment("67e55044-10b1-426f-9247-bb680e5fe0c8"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(encode_path_segment("mtg_A.b~9"), "mtg_A.b~9");
    // Letters, digits and "-", "_", ".", "~" stay as they are. The dots can stay here because the
    // encoded slashes keep the whole id one segment.
    EXPECT_EQ(encode_path_segment("../../v1/pairings/redeem?x=1#f"), "..%2F..%2Fv1%2Fpairings%2Fredeem%3Fx%3D1%23f");
    // An id that is nothing but dots is the exception: a bare ".." would be taken as a step up the
    // path, so its dots are encoded too.
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    // The percent sign becomes %25, so an id that already looks encoded is not decoded into
    // something else, and CR and LF cannot break the request line.
    EXPECT_EQ(encode_path_segment("a b%\r\n"), "a%20b%25%0D%0A");
}

TEST(ServerClientPure, BaseAddressLosesEveryTrailingSlash) {
    // Paths are appended starting with "/v1", so a slash left at the end of the base would give a
    // double slash in the target.
    auto c = new_server_client("https://example.test/api//", "t");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url(), "https://example.test/api");
    EXPECT_EQ(c->token(), "t");
}

TEST_F(ServerClientTest, CreateStatusTable) {
    const std::string view =
        R"({"id":"m9","pairing_kind":"staff_client","capture_mode":"audio","title":"t","state":"recording",)"
        R"("received_chunks":0,"missing_chunks":[]})";
    struct Case {
        Value script;
        std::string id;  // expected meeting id, or
        std::optional<MeetingError> error;
    };
    // Both 200 and 201 succeed, but only with a readable view, since the caller needs the id. An
    // empty body, HTML, and a 2 MiB body over the 1 MiB cap all read as null and give the same
    // text. The service's own error text, such as "boom", is not carried into a create error. The
    // redirect points at a real endpoint, so following it would show as a second request.
    const Case cases[] = {
        {{{"status", 200}, {"body", view}}, "m9", std::nullopt},
        {{{"status", 201}, {"body", view}}, "m9", std::nullopt},
        {{{"status", 201}}, "", MeetingError::server("invalid type: null, expected struct MeetingView")},
        {{{"status", 201}, {"body", "<html>"}}, "", MeetingError::server("invalid type: null, expected struct MeetingView")},
        {{{"status", 201}, {"body_bytes", 2 << 20}}, "", MeetingError::server("invalid type: null, expected struct MeetingView")},
        // The body is read as text, a byte that is not UTF-8 becoming U+FFFD: the answer still reads.
        {{{"status", 201}, {"body_hex", "7b226964223a226d38222c2270616972696e675f6b696e64223a2273746166665f636c69656e74222c22636170747572655f6d6f6465223a22617564696f222c227469746c65223a22636166e9222c227374617465223a227265636f7264696e67222c2272656365697665645f6368756e6b73223a302c226d697373696e675f6368756e6b73223a5b5d7d"}}, "m8", std::nullopt},
        {{{"status", 401}}, "", MeetingError::needs_pairing()},
        {{{"status", 404}}, "", MeetingError::server("creating the meeting returned 404")},
        {{{"status", 500}, {"json", {{"error", "boom"}}}}, "", MeetingError::server("creating the meeting returned 500")},
        {{{"status", 302}, {"redirect", fake->base_url() + "/v1/meetings"}}, "",
         MeetingError::server("creating the meeting returned 302")},
    };
    auto c = client();
    for (const auto& k : cases) {
        // Clears the request log, so the count at the end of the loop covers this case alone.
        fake->reset();
        // The table is const, so the script is copied before the call it applies to is filled in.
        Value s = k.script;
        s["call"] = "create";
        fake->script(s);
        auto r = create_meeting(c, create_request());
        if (k.error) {
            ASSERT_FALSE(r) << s.dump();
            EXPECT_EQ(r.error(), *k.error) << s.dump() << " -> " << meeting_error_text(r.error());
        } else {
            ASSERT_TRUE(r) << s.dump() << " -> " << meeting_error_text(r.error());
            EXPECT_EQ(r->id, k.id);
        }
        EXPECT_EQ(fake->requests().size(), 1u) << "a redirect is never followed: " << s.dump();
    }
}

TEST_F(ServerClientTest, CreateAgainstTheServiceItself) {
    auto r = create_meeting(client(), create_request());
    ASSERT_TRUE(r) << meeting_error_text(r.error());
    // Reads the title back from the fake's stored meeting, which shows the request body was
    // understood and not merely answered.
    EXPECT_EQ(fake->meeting(r->id).value("title", ""), "Weekly sync");
    auto refused = create_meeting(client("someone-else"), create_request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MeetingError::needs_pairing());
}

TEST_F(ServerClientTest, AdoptStatusTable) {
    struct Case {
        Value script;
        std::optional<MeetingError> error;
    };
    // Success is 200 alone; even 201 is an error here. A 404 means pairing again, just like a 401.
    // Other texts are the status, a space and the service's error text untrimmed, so " not yet "
    // gives two spaces after 201, and a missing or non-string error leaves a trailing space.
    const Case cases[] = {
        {{{"status", 200}}, std::nullopt},
        {{{"status", 401}}, MeetingError::needs_pairing()},
        {{{"status", 404}, {"json", {{"error", "gone"}}}}, MeetingError::needs_pairing()},
        {{{"status", 500}, {"body", "oops"}}, MeetingError::server("taking over the meeting returned 500 ")},
        {{{"status", 201}, {"json", {{"error", " not yet "}}}},
         MeetingError::server("taking over the meeting returned 201  not yet ")},
        {{{"status", 409}, {"json", {{"error", 42}}}}, MeetingError::server("taking over the meeting returned 409 ")},
        {{{"status", 307}, {"redirect", fake->base_url() + "/v1/meetings/x/adopt"}},
         MeetingError::server("taking over the meeting returned 307 ")},
    };
    auto c = client();
    for (const auto& k : cases) {
        fake->reset();
        Value s = k.script;
        s["call"] = "adopt";
        fake->script(s);
        auto r = adopt_meeting(c, meeting_id);
        if (k.error) {
            ASSERT_FALSE(r) << s.dump();
            EXPECT_EQ(r.error(), *k.error) << s.dump() << " -> " << meeting_error_text(r.error());
        } else {
            EXPECT_TRUE(r) << s.dump();
        }
        EXPECT_EQ(fake->requests().size(), 1u) << s.dump();
    }
}

TEST_F(ServerClientTest, AdoptGivesTheNewTokenTheMeeting) {
    fake->add_token("new-device");
    auto other = client("new-device");
    // The fields are file name, start and end in milliseconds, and sequence number; the duration
    // sent is derived from start and end.
    const SegmentRow row{"seg_000000.ogg", 0, 30000, 0};
    const auto body = bytes("chunk");
    // The token is known to the service but the meeting belongs to another one, so the same row
    // and body are refused now and accepted after the adopt.
    EXPECT_EQ(upload_chunk(other, meeting_id, row, body).kind, Kind::NeedsPairing);
    ASSERT_TRUE(adopt_meeting(other, meeting_id));
    EXPECT_EQ(upload_chunk(other, meeting_id, row, body).kind, Kind::Uploaded);
    EXPECT_EQ(adopt_meeting(other, "no-such-meeting").error(), MeetingError::needs_pairing());
}

TEST_F(ServerClientTest, ChunkStatusTable) {
    struct Case {
        Value script;
        ChunkOutcome outcome;
    };
    // Success counts whatever the body says. 401 and 404 ask for pairing; 408, 429 and 500 to 599
    // are retried, with the status alone as text; the rest is quarantined, 302 and 600 included. A
    // quarantine text adds the service's error after trimming: "too big \n" becomes "too big", and
    // one that trims to nothing leaves no trailing space.
    const Case cases[] = {
        {{{"status", 200}}, ChunkOutcome::uploaded()},
        {{{"status", 201}, {"body", "not json"}}, ChunkOutcome::uploaded()},
        {{{"status", 401}}, ChunkOutcome::needs_pairing()},
        {{{"status", 404}}, ChunkOutcome::needs_pairing()},
        {{{"status", 408}}, ChunkOutcome::retry("server returned 408")},
        {{{"status", 429}, {"json", {{"error", "slow down"}}}}, ChunkOutcome::retry("server returned 429")},
        {{{"status", 500}}, ChunkOutcome::retry("server returned 500")},
        {{{"status", 503}}, ChunkOutcome::retry("server returned 503")},
        {{{"status", 599}}, ChunkOutcome::retry("server returned 599")},
        {{{"status", 415}, {"json", {{"error", "unsupported"}}}}, ChunkOutcome::quarantine("server returned 415 unsupported")},
        {{{"status", 415}}, ChunkOutcome::quarantine("server returned 415")},
        {{{"status", 413}, {"json", {{"error", "too big \n"}}}}, ChunkOutcome::quarantine("server returned 413 too big")},
        // White space in the Unicode sense: a no-break space and an ideographic space are trimmed too.
        {{{"status", 413}, {"json", {{"error", "too big\u00a0\u3000"}}}},
         ChunkOutcome::quarantine("server returned 413 too big")},
        {{{"status", 422}, {"json", {{"error", "\u2003"}}}}, ChunkOutcome::quarantine("server returned 422")},
        {{{"status", 415}, {"body_hex", "7b226572726f72223a22626164ff227d"}}, ChunkOutcome::quarantine("server returned 415 bad\uFFFD")},
        {{{"status", 400}, {"json", {{"error", 42}}}}, ChunkOutcome::quarantine("server returned 400")},
        {{{"status", 302}, {"redirect", fake->base_url() + "/v1/meetings/x/chunks/1"}},
         ChunkOutcome::quarantine("server returned 302")},
        {{{"status", 600}}, ChunkOutcome::quarantine("server returned 600")},
    };
    auto c = client();
    const auto body = bytes("opus bytes");
    for (const auto& k : cases) {
        fake->reset();
        Value s = k.script;
        s["call"] = "chunk";
        fake->script(s);
        // The outcome is compared whole, kind and text, so a change in wording fails here as well
        // as a change in classification.
        EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000001.ogg", 0, 30000, 1}, body), k.outcome) << s.dump();
        EXPECT_EQ(fake->requests().size(), 1u) << s.dump();
    }
}

TEST_F(ServerClientTest, ChunksAreStoredWithTheirChecksumStartAndDuration) {
    auto c = client();
    std::string big(250 * 1024, '\0');
    // Since 7 is odd, the low byte of i * 7 runs through all 256 values, so the body holds zero
    // bytes and bytes above 127. A client that treated it as text or stopped at a zero would
    // change the size or the checksum.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const auto body = bytes(big);
    EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000007.webm", 60000, 90000, 7}, body), ChunkOutcome::uploaded());
    // Start and end are equal, so the computed duration is 0; the client sends 1 instead, as
    // checked below. The name has no extension, which makes the type audio/ogg.
    EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000008", 90000, 90000, 8}, body), ChunkOutcome::uploaded());
    EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000008", 90000, 90000, 8}, body), ChunkOutcome::uploaded())
        << "the same chunk twice is fine";
    const Value m = fake->meeting(meeting_id);
    // Three uploads leave two chunks, because the repeated sequence number 8 raises that chunk's
    // upload count rather than adding an entry.
    ASSERT_EQ(m["chunks"].size(), 2u);
    const Value seven = m["chunks"][0];
    EXPECT_EQ(seven["seq"], 7);
    EXPECT_EQ(seven["size"], big.size());
    EXPECT_EQ(seven["sha256"], sha256_hex(body));
    EXPECT_EQ(seven["content_type"], "video/webm");
    // The fake keeps the header values as strings, so these compare with text, while seq and size
    // are numbers. The duration is 90000 - 60000 = 30000.
    EXPECT_EQ(seven["start_ms"], "60000");
    EXPECT_EQ(seven["duration_ms"], "30000");
    EXPECT_EQ(m["chunks"][1]["duration_ms"], "1");
    EXPECT_EQ(m["chunks"][1]["content_type"], "audio/ogg");
    EXPECT_EQ(m["chunks"][1]["uploads"], 2);
    EXPECT_EQ(fake->last_request()["path"], "/v1/meetings/" + meeting_id + "/chunks/8");
}

TEST_F(ServerClientTest, ExactRequestBytes) {
    fake->add_token("tok\tab");  // a tab is a valid header character
    auto c = client("tok\tab");
    // The meeting from SetUp belongs to the default token, so this test needs one owned by its own
    // token.
    meeting_id = fake->create_meeting("tok\tab");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(fake->port()) + "\r\n";

    const auto create = create_request();
    // The answer is scripted as a failure because just the request matters; the fake still records
    // it.
    fake->script(Value{{"call", "create"}, {"status", 500}});
    ASSERT_FALSE(create_meeting(c, create));
    const std::string create_body = write_create_meeting_request(create);
    Value r = fake->last_request();
    // The head is compared as one string, so the order, the letter case and the full set of
    // headers are fixed. An extra header added by the HTTP library, such as User-Agent, would fail
    // here.
    EXPECT_EQ(r["head"], "POST /v1/meetings HTTP/1.1\r\n" + host + "content-type: application/json\r\n"
                         "authorization: Bearer tok\tab\r\naccept: */*\r\nContent-Length: " +
                             std::to_string(create_body.size()) + "\r\n\r\n");
    EXPECT_EQ(r["body"], create_body);

    fake->script(Value{{"call", "adopt"}, {"status", 200}});
    ASSERT_TRUE(adopt_meeting(c, meeting_id));
    r = fake->last_request();
    // An adopt has no body, so it carries no content-type but still states a Content-Length of 0.
    EXPECT_EQ(r["head"], "POST /v1/meetings/" + meeting_id + "/adopt HTTP/1.1\r\n" + host +
                             "authorization: Bearer tok\tab\r\naccept: */*\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r["body"], "");

    const auto chunk = bytes(std::string(2 << 20, 'z'));  // large enough that curl would ask to "Expect"
    EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000003.ogg", 5, 30005, 3}, chunk), ChunkOutcome::uploaded());
    r = fake->last_request();
    // 2 << 20 is 2097152 bytes, and the duration is 30005 - 5 = 30000. The checksum header must
    // agree with the digest the fake took of the body it received, compared next.
    EXPECT_EQ(r["head"], "PUT /v1/meetings/" + meeting_id + "/chunks/3 HTTP/1.1\r\n" + host +
                             "content-type: audio/ogg\r\nx-chunk-sha256: " + sha256_hex(chunk) +
                             "\r\nx-chunk-start-ms: 5\r\nx-chunk-duration-ms: 30000\r\n"
                             "authorization: Bearer tok\tab\r\naccept: */*\r\nContent-Length: 2097152\r\n\r\n");
    EXPECT_EQ(r["body_sha256"], sha256_hex(chunk));

    const FinalizeMeetingRequest fin{3, StopReason::user_stopped, {1740821415, 500'000'000}, false};
    auto answer = post_finalize(c, meeting_id, fin);
    // Holds for whatever status the service gives: post_finalize returns a value once an answer
    // has arrived.
    ASSERT_TRUE(answer);
    r = fake->last_request();
    EXPECT_EQ(r["body"], write_finalize_meeting_request(fin));
    EXPECT_EQ(r["path"], "/v1/meetings/" + meeting_id + "/finalize");
    // Checks that these two headers are adjacent and in this order, not the whole head as above.
    EXPECT_TRUE(r["head"].get<std::string>().find("content-type: application/json\r\nauthorization: Bearer") !=
                std::string::npos);
}

TEST_F(ServerClientTest, PathsFromTheBaseAddressAndTheId) {
    auto c = new_server_client(fake->base_url() + "/api//", tarnel_test::fake_service_token);
    ASSERT_TRUE(c);
    (void)create_meeting(*c, create_request());
    // A path prefix in the base is kept and only its trailing slashes go. The result of the create
    // is ignored, since the target is what matters here.
    EXPECT_EQ(fake->last_request()["target"], "/api/v1/meetings");

    // Drops the create request, so the two calls below are entries 0 and 1.
    fake->reset();
    auto plain = client();
    (void)adopt_meeting(plain, "../../pairings/redeem");
    (void)upload_chunk(plain, "a/b?c", {"seg_000001.ogg", 0, 1, 1}, bytes("x"));
    const Value requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The target is the raw path as sent, and meeting_id is what the fake decodes from it. Both
    // are checked, so the id has to travel as one segment and also come back unchanged.
    EXPECT_EQ(requests[0]["target"], "/v1/meetings/..%2F..%2Fpairings%2Fredeem/adopt");
    EXPECT_EQ(requests[0]["meeting_id"], "../../pairings/redeem");
    EXPECT_EQ(requests[0]["call"], "adopt");
    EXPECT_EQ(requests[1]["target"], "/v1/meetings/a%2Fb%3Fc/chunks/1");
    EXPECT_EQ(requests[1]["meeting_id"], "a/b?c");
}

TEST_F(ServerClientTest, FinalizeAnswersComeBackUnjudged) {
    auto c = client();
    // The first field is the last sequence number, counted inclusively: with 1 and nothing
    // uploaded, the service reports chunks 0 and 1 as missing. The final flag is false, so gaps
    // are refused.
    const FinalizeMeetingRequest fin{1, StopReason::hard_limit, {1740821415, 0}, false};
    auto gaps = post_finalize(c, meeting_id, fin);
    ASSERT_TRUE(gaps);
    EXPECT_EQ(gaps->status, 409);
    EXPECT_EQ(read_error_text(gaps->body), "missing_chunks");
    EXPECT_EQ(read_error_missing_chunks(gaps->body), (std::vector<std::uint32_t>{0, 1}));

    // Unlike create and adopt, no status becomes an error here; the caller gets the number and the
    // parsed body and decides. The space after the JSON must not spoil the parse.
    for (int status : {200, 202, 401, 404, 500, 301}) {
        fake->script(Value{{"call", "finalize"}, {"status", status}, {"body", "{\"a\":1} "}});
        auto r = post_finalize(c, meeting_id, fin);
        ASSERT_TRUE(r) << status;
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, Value({{"a", 1}}));
    }
    // The script from the loop is used up, so the service itself answers. The same request with
    // the last flag set to true is accepted despite the missing chunks.
    auto accepted = post_finalize(c, meeting_id, {1, StopReason::hard_limit, {1740821415, 0}, true});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 202);
    EXPECT_EQ(fake->meeting(meeting_id)["state"], "finalized");
}

TEST_F(ServerClientTest, TokenThatIsNotAHeaderValueIsNeverSent) {
    // Covers LF, CR, zero and DEL, none of which may appear in a header value. The explicit length
    // 6 is needed because a constructor reading up to a zero byte would keep just "tok".
    for (const std::string& token : {std::string("tok\nen"), std::string("tok\ren"), std::string("tok\0en", 6), std::string("tok\x7f")}) {
        auto c = client(token);
        // Building the client succeeds and the failure comes with each call. For a chunk it is a
        // retry, not a quarantine, so a bad token does not condemn the recording, and the text has
        // a prefix that the meeting errors lack.
        EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000001.ogg", 0, 1, 1}, bytes("x")),
                  ChunkOutcome::retry("Tarnel server: builder error"));
        EXPECT_EQ(create_meeting(c, create_request()).error(), MeetingError::server("builder error"));
        EXPECT_EQ(adopt_meeting(c, meeting_id).error(), MeetingError::server("builder error"));
        EXPECT_EQ(post_finalize(c, meeting_id, {}).error(), MeetingError::server("builder error"));
    }
    EXPECT_EQ(fake->requests().size(), 0u);
    // The address is not checked when the client is made either; a bad one shows up on the first
    // request, with the same text as a bad token.
    auto bad_address = new_server_client("not an address", "t");
    ASSERT_TRUE(bad_address);
    EXPECT_EQ(create_meeting(*bad_address, create_request()).error(), MeetingError::server("builder error"));
    // Uses the live port, so the failure comes from the scheme and not from a refused connection.
    auto other_scheme = new_server_client("ftp://127.0.0.1:" + std::to_string(fake->port()), "t");
    EXPECT_EQ(create_meeting(*other_scheme, create_request()).error(), MeetingError::server("builder error"));
}

TEST_F(ServerClientTest, TimeOutsAndBrokenAnswers) {
    ClientLimits limits;
    // Two separate limits: one for the answer to begin, one for its body. Both are a tenth of the
    // 3000 ms delays scripted below.
    limits.answer_timeout = std::chrono::milliseconds(300);
    limits.body_timeout = std::chrono::milliseconds(300);
    auto c = client(tarnel_test::fake_service_token, limits);
    const std::string url = fake->base_url() + "/v1/meetings";

    fake->script(Value{{"call", "create"}, {"delay_ms", 3000}});
    const auto begin = std::chrono::steady_clock::now();
    auto slow = create_meeting(c, create_request());
    // The bound lies below the scripted 3000 ms, so passing means the client gave up by itself,
    // and well above 300 ms to allow for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, MeetingError::Kind::Server);
    EXPECT_EQ(slow.error().text, "error sending request for url (" + url + ")");

    fake->script(Value{{"call", "chunk"}, {"delay_ms", 3000}});
    auto chunk = upload_chunk(c, meeting_id, {"seg_000001.ogg", 0, 1, 1}, bytes("x"));
    // Nothing is known about whether the chunk arrived, so it is tried again; sending a stored
    // chunk twice does no harm.
    EXPECT_EQ(chunk.kind, Kind::Retry);
    EXPECT_EQ(chunk.text, "Tarnel server: error sending request for url (" + fake->base_url() + "/v1/meetings/" +
                              meeting_id + "/chunks/1)");

    // The head arrives in time but the body does not: the status stands, with no body.
    fake->script(Value{{"call", "finalize"}, {"status", 202}, {"json", {{"a", 1}}}, {"body_delay_ms", 3000}});
    auto late_body = post_finalize(c, meeting_id, {});
    ASSERT_TRUE(late_body) << late_body.error().text;
    EXPECT_EQ(late_body->status, 202);
    EXPECT_TRUE(late_body->body.is_null());

    // A body over the cap is read as no body. The client has the default limits here: 1 MiB through a sanitized
    // build on a busy machine can take longer than the short limits above.
    fake->script(Value{{"call", "finalize"}, {"status", 202}, {"body_bytes", (1 << 20) + 1}});
    // The body is (1 << 20) + 1 = 1048577 bytes, one more than the cap allows.
    auto huge = post_finalize(client(tarnel_test::fake_service_token, ClientLimits{}), meeting_id, {});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 202);
    EXPECT_TRUE(huge->body.is_null());

    // A connection that ends without an answer gives the same text as a time-out, with the address
    // and no further cause.
    fake->script(Value{{"call", "adopt"}, {"no_answer", true}});
    auto dropped = adopt_meeting(c, meeting_id);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().text, "error sending request for url (" + fake->base_url() + "/v1/meetings/" +
                                        meeting_id + "/adopt)");
}

// Once the status has arrived it decides: a body that breaks off, is reset or comes too slowly reads as no body,
// so a create fails on reading the empty answer and a stored chunk counts as stored. Headers that never end
// are a transport failure with the address alone.
TEST_F(ServerClientTest, AnAnswerWhoseBodyCannotBeReadIsJudgedByItsStatus) {
    ClientLimits limits;
    limits.body_timeout = std::chrono::milliseconds(1000);
    auto c = client(tarnel_test::fake_service_token, limits);
    const std::string view = R"({"id":"m-1","pairing_kind":"staff_client","capture_mode":"audio","title":"t",)"
                             R"("state":"recording","received_chunks":0,"missing_chunks":[],"stop_reason":null})";
    // An unreadable body turns into null before the view is read, so the message is the same as
    // for an empty answer.
    const MeetingError no_view = MeetingError::server("invalid type: null, expected struct MeetingView");
    struct Case {
        const char* name;
        Value script;
        MeetingError error;
    };
    // The first three cases fail after the status has arrived and the last one before the head is
    // complete, hence the different error.
    const std::vector<Case> cases = {
        {"body cut short", {{"cut_body_at", 10}}, no_view},
        {"reset mid-body", {{"cut_body_at", 10}, {"reset", true}}, no_view},
        {"body dripped past the body limit", {{"drip_ms", 50}}, no_view},
        {"2 MB header", {{"header_bytes", 2'000'000}},
         MeetingError::server("error sending request for url (" + fake->base_url() + "/v1/meetings)")},
    };
    for (const auto& c2 : cases) {
        // The cases hold only the way the answer breaks; call, status and a valid body are added
        // here, so the failure cannot come from the body's content.
        Value script = c2.script;
        script["call"] = "create";
        script["status"] = 201;
        script["body"] = view;
        fake->script(script);
        auto r = create_meeting(c, create_request());
        ASSERT_FALSE(r) << c2.name;
        EXPECT_EQ(r.error(), c2.error) << c2.name;
    }

    // A body dripped within the limit is read whole.
    fake->script(Value{{"call", "create"}, {"status", 201}, {"body", view}, {"drip_ms", 1}});
    auto dripped = create_meeting(c, create_request());
    ASSERT_TRUE(dripped) << meeting_error_text(dripped.error());
    EXPECT_EQ(dripped->id, "m-1");

    // A chunk answered 201 was stored, whatever became of the answer's body: it is not sent again.
    for (bool reset : {false, true}) {
        // Cuts the 11-byte body after 3 bytes, once with a plain close and once with a reset.
        fake->script(Value{{"call", "chunk"}, {"status", 201}, {"body", R"({"ok":true})"}, {"cut_body_at", 3}, {"reset", reset}});
        EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000001.ogg", 0, 1, 1}, bytes("x")), ChunkOutcome::uploaded())
            << "reset " << reset;
    }
    // A finalize answered 202 is accepted, whatever became of its body.
    fake->script(Value{{"call", "finalize"}, {"status", 202}, {"json", {{"a", 1}}}, {"cut_body_at", 2}, {"reset", true}});
    auto finalized = post_finalize(c, meeting_id, {});
    ASSERT_TRUE(finalized) << finalized.error().text;
    EXPECT_EQ(finalized->status, 202);
    EXPECT_TRUE(finalized->body.is_null());
}

TEST(ServerClientTransport, RefusedConnectionIsATransportFailure) {
    // A socket bound but not listening keeps the port ours, and every connection to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // The port was left at 0, so bind let the kernel choose a free one; getsockname reads it back
    // for the address.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    auto c = new_server_client(base, "t");
    testing::internal::CaptureStderr();
    auto r = create_meeting(*c, new_create_meeting_request("t", {0, 0}, CaptureMode::audio));
    // Capture must end before the assertions: an ASSERT that returned early would leave standard
    // error redirected for later tests.
    const std::string log = testing::internal::GetCapturedStderr();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MeetingError::Kind::Server);
    // The text is the address alone, and nothing is written to standard error: the program's one line of its
    // own is an upload pass's quarantine.
    EXPECT_EQ(r.error().text, "error sending request for url (" + base + "/v1/meetings)");
    EXPECT_EQ(log, "");
}

TEST_F(ServerClientTest, CopiesShareOneConnectionAcrossThreads) {
    auto c = client();
    const ServerClient copy = c;
    EXPECT_EQ(upload_chunk(c, meeting_id, {"seg_000000.ogg", 0, 1, 0}, bytes("a")).kind, Kind::Uploaded);
    EXPECT_EQ(upload_chunk(copy, meeting_id, {"seg_000001.ogg", 0, 1, 1}, bytes("b")).kind, Kind::Uploaded);
    // The original and the copy take turns, and so do chunk and adopt calls, so one connection
    // number across all three requests shows that neither a copy nor another kind of call opens a
    // new one.
    ASSERT_TRUE(adopt_meeting(copy, meeting_id));
    const Value sequential = fake->requests();
    ASSERT_EQ(sequential.size(), 3u);
    EXPECT_EQ(sequential[0]["connection"], sequential[1]["connection"]);
    EXPECT_EQ(sequential[1]["connection"], sequential[2]["connection"]);

    std::vector<std::thread> threads;
    std::atomic<int> uploaded{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it, and copy so that each thread works
        // on its own client object. The rest is captured by reference, which holds because the
        // threads are joined before the test ends.
        threads.emplace_back([&, t, copy] {
            for (std::uint32_t i = 0; i < 5; ++i) {
                // Gives each thread its own five numbers: 10 to 14 for the first, 25 to 29 for the
                // last. They avoid 0 and 1, already used above, as a repeated number would not
                // count as a new chunk.
                const std::uint32_t seq = 10 + static_cast<std::uint32_t>(t) * 5 + i;
                if (upload_chunk(copy, meeting_id, {"seg.ogg", 0, 1, seq}, bytes(std::to_string(seq))).kind ==
                    Kind::Uploaded) {
                    ++uploaded;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(uploaded.load(), 20);
    // 2 chunks from the sequential part and 4 * 5 = 20 from the threads. Checking the service's
    // count as well shows that no upload was reported as stored and then lost.
    EXPECT_EQ(fake->meeting(meeting_id)["received_chunks"], 22);
}

TEST_F(ServerClientTest, ServiceChecksTheChecksum) {
    auto c = client();
    fake->reset();
    // A body that does not match its checksum header is refused for good by the service.
    const HttpRequest forged{"PUT",
                             fake->base_url() + "/v1/meetings/" + meeting_id + "/chunks/2",
                             {{"content-type", "audio/ogg"}, {"x-chunk-sha256", sha256_hex(bytes("other"))}},
                             "payload"};
    // upload_chunk computes the checksum from the body itself, so a mismatch needs a hand-built
    // request through the lower-level call. The request names no token, yet the service gets as
    // far as the checksum, so send_request adds the authorization.
    auto r = send_request(c, forged);
    ASSERT_TRUE(r);
    // A 422 is neither a pairing nor a retry status, so the chunk is quarantined, with the
    // service's error text appended.
    EXPECT_EQ(chunk_outcome(*r), ChunkOutcome::quarantine("server returned 422 checksum_mismatch"));
}

}  // namespace
