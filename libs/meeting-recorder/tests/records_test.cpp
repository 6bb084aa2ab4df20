// Writing and reading the meetings-service records.
#include <gtest/gtest.h>

#include "meeting_recorder/records.hpp"
#include "support/uuid.hpp"

namespace {

using namespace meeting_recorder;
using support::json::Value;

// Malformed text is recorded as a failure without ending the test. The caller then gets a null
// value, so a typing slip in a fixture shows up here first and usually again in the check that
// follows.
Value parse(std::string_view text) {
    auto v = support::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value(nullptr);
}

// The zero nanoseconds matter: the writer leaves the fraction out for them, so the expected texts
// below end in "15Z".
const support::UtcDateTime t0{1740821415, 0};  // 2025-03-01T09:30:15Z

// Comparing the whole text pins the order of the fields, the absence of spaces, and that unset
// optionals are written as null instead of being left out.
TEST(CreateMeetingRequest, CompactBodyWithEveryFieldInOrder) {
    CreateMeetingRequest r{"Weekly \"sync\"\n\x01", "67e55044-10b1-426f-9247-bb680e5fe0c8", t0, CaptureMode::video,
                           std::nullopt, std::nullopt};
    EXPECT_EQ(write_create_meeting_request(r),
              "{\"title\":\"Weekly \\\"sync\\\"\\n\\u0001\",\"idempotency_key\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
              "\"started_at\":\"2025-03-01T09:30:15Z\",\"capture_mode\":\"video\",\"provider_hint\":null,"
              "\"meeting_url\":null}");
    // Whole milliseconds print three digits (250,000,000 ns gives ".250"). A finer value prints
    // all nine, trailing zeros included, as the next case shows.
    r.started_at.nanos = 250'000'000;
    EXPECT_NE(write_create_meeting_request(r).find("\"2025-03-01T09:30:15.250Z\""), std::string::npos);
    r.started_at.nanos = 123'456'700;
    EXPECT_NE(write_create_meeting_request(r).find("\"2025-03-01T09:30:15.123456700Z\""), std::string::npos);
}

// The limit counts code points, not bytes, so a title may be longer than 200 bytes and a cut must
// not split a UTF-8 sequence.
TEST(CreateMeetingRequest, TitleIsCutAtTwoHundredCodePoints) {
    const std::string long_ascii(250, 'a');
    EXPECT_EQ(new_create_meeting_request(long_ascii, t0, CaptureMode::audio).title, std::string(200, 'a'));
    std::string two_byte;
    // 150 characters of two bytes each make 300 bytes but only 150 code points, so nothing is cut.
    // A limit on bytes would have dropped a third of them.
    for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";  // é
    EXPECT_EQ(new_create_meeting_request(two_byte, t0, CaptureMode::audio).title.size(), 300u);
    // 199 letters and two four-byte characters: the cut keeps the first of these whole as code
    // point 200 and drops the second, leaving 203 bytes.
    std::string mixed = std::string(199, 'b') + "\xF0\x9F\x98\x80" + "\xF0\x9F\x98\x80";  // 201 code points
    EXPECT_EQ(cut_title(mixed), std::string(199, 'b') + "\xF0\x9F\x98\x80");
    // Cutting is all that happens to a title; spaces at either end stay.
    EXPECT_EQ(cut_title("  padded  "), "  padded  ");
}

// Two requests with the same title and time must still differ in their key, so the key cannot be
// derived from the meeting's data.
TEST(CreateMeetingRequest, EachRequestHasAFreshVersionFourKey) {
    const auto a = new_create_meeting_request("t", t0, CaptureMode::audio);
    const auto b = new_create_meeting_request("t", t0, CaptureMode::audio);
    EXPECT_NE(a.idempotency_key, b.idempotency_key);
    ASSERT_EQ(a.idempotency_key.size(), 36u);
    auto parsed = support::parse_uuid(a.idempotency_key);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);
    // Writing the parsed UUID again must give the same text, which pins the hyphenated spelling
    // and its letter case, not just a value that parses.
    EXPECT_EQ(parsed->hyphenated(), a.idempotency_key);
    const std::string body = write_create_meeting_request(a);
    EXPECT_TRUE(body.ends_with(",\"provider_hint\":null,\"meeting_url\":null}")) << body;
}

TEST(FinalizeMeetingRequest, CompactBody) {
    FinalizeMeetingRequest r{0, StopReason::interrupted, {1740821415, 500'000'000}, false};
    EXPECT_EQ(write_finalize_meeting_request(r),
              "{\"last_seq\":0,\"stop_reason\":\"interrupted\",\"ended_at\":\"2025-03-01T09:30:15.500Z\","
              "\"allow_missing\":false}");
    // The largest 32-bit number must come out unsigned; passing through a signed int would print
    // -1.
    r = {4294967295u, StopReason::prolonged_inactivity, t0, true};
    EXPECT_EQ(write_finalize_meeting_request(r),
              "{\"last_seq\":4294967295,\"stop_reason\":\"prolonged_inactivity\",\"ended_at\":\"2025-03-01T09:30:15Z\","
              "\"allow_missing\":true}");
}

// The closing brace is left off on purpose so that view_with can append members. A member appended
// under a key already present here replaces the earlier one, because the reader takes the last.
const std::string base_view =
    R"({"id":"m1","pairing_kind":"staff_client","capture_mode":"audio","title":"t","state":"recording",)"
    R"("received_chunks":0,"missing_chunks":[])";

// `extra` is either empty or starts with a comma; otherwise the text would not be valid JSON.
std::string view_with(std::string_view extra) { return base_view + std::string(extra) + "}"; }

TEST(MeetingView, AcceptedForms) {
    auto v = read_meeting_view(parse(view_with("")));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->id, "m1");
    EXPECT_EQ(v->pairing_kind, PairingKind::staff_client);
    EXPECT_FALSE(v->client_id || v->stop_reason || v->delivery || v->failure);

    // One document for several allowances: an enumeration written as an object with a single null
    // member, a key the reader does not know ("region"), repeated keys, and a receipt without its
    // optional id.
    auto full = read_meeting_view(parse(view_with(
        R"(,"client_id":"c","stop_reason":{"hard_limit":null},"delivery":{"event_id":"e","status":"sent","attempts":2},)"
        R"("failure":null,"region":"eu","id":"m2","missing_chunks":[1,4294967295])")));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->id, "m2");  // the last of two counts
    EXPECT_EQ(full->stop_reason, StopReason::hard_limit);
    ASSERT_TRUE(full->delivery);
    EXPECT_EQ(full->delivery->attempts, 2u);
    EXPECT_FALSE(full->delivery->receipt_id);
    EXPECT_EQ(full->missing_chunks, (std::vector<std::uint32_t>{1, 4294967295u}));

    auto state_object = read_meeting_view(parse(
        R"({"id":"m1","pairing_kind":"staff_client","capture_mode":"audio","title":"t","state":{"recording":null},)"
        R"("received_chunks":0,"missing_chunks":[]})"));
    EXPECT_TRUE(state_object) << state_object.error();

    // The record may also come as an array of its eleven fields in a fixed order. Absent optionals
    // then need an explicit null to hold their place.
    auto array = read_meeting_view(
        parse(R"(["m1","internal_team","video",null,"t","delivered",3,[0],null,null,"boom"])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->state, MeetingState::delivered);
    EXPECT_EQ(array->failure, "boom");
    EXPECT_EQ(array->capture_mode, CaptureMode::video);
}

TEST(MeetingView, ReadingErrors) {
    const std::string recording_state = R"("state":"recording")";
    // Swaps the state member in place. The searched text must match base_view to the letter: if it
    // were not found, replace would throw std::out_of_range.
    auto with_state = [&](std::string_view state) {
        std::string text = view_with("");
        text.replace(text.find(recording_state), recording_state.size(), std::string(state));
        return text;
    };
    const std::string chunks0 = R"("received_chunks":0)";
    auto with_chunks = [&](std::string_view chunks) {
        std::string text = view_with("");
        text.replace(text.find(chunks0), chunks0.size(), std::string(chunks));
        return text;
    };
    // An empty `error` means that the text must be accepted.
    struct Case {
        std::string text;
        std::string error;
    };
    // The messages are compared in full, so wording counts. For numbers the JSON form decides
    // before the value: 3.0 and 1e2 are refused as floating point though both are whole, while -1
    // and 4294967296 have the right type but fall outside u32. Missing fields are looked for only
    // after the present ones are read, so a bad `delivery` is reported ahead of an absent id. They
    // are reported in the record's own order: with both title and state absent, title is named.
    const Case cases[] = {
        {with_state(R"("state":{})"), "invalid value: map, expected map with a single key"},
        {with_state(R"("state":{"recording":null,"failed":null})"), "invalid value: map, expected map with a single key"},
        {with_state(R"("state":"Recording")"),
         "unknown variant `Recording`, expected one of `recording`, `finalized`, `transcribing`, `summarizing`, "
         "`delivering`, `delivered`, `failed`"},
        {with_state(R"("state":{"recording":1})"), "invalid type: integer `1`, expected unit"},
        {with_state(R"("state":5)"), "invalid type: integer `5`, expected string or map"},
        {view_with(R"(,"capture_mode":"Audio")"), "unknown variant `Audio`, expected `audio` or `video`"},
        {with_chunks(R"("received_chunks":3.0)"), "invalid type: floating point `3.0`, expected u32"},
        {with_chunks(R"("received_chunks":-1)"), "invalid value: integer `-1`, expected u32"},
        {with_chunks(R"("received_chunks":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with_chunks(R"("received_chunks":"3")"), "invalid type: string \"3\", expected u32"},
        {with_chunks(R"("received_chunks":1e2)"), "invalid type: floating point `100.0`, expected u32"},
        {view_with(R"(,"missing_chunks":{})"), "invalid type: map, expected a sequence"},
        {view_with(R"(,"missing_chunks":[1,true])"), "invalid type: boolean `true`, expected u32"},
        {view_with(R"(,"id":7)"), "invalid type: integer `7`, expected a string"},
        {view_with(R"(,"title":"a\"b\\c\n")"), ""},
        {view_with(R"(,"id":null)"), "invalid type: null, expected a string"},
        // The id names the meeting's credential, whose C name a NUL would cut short onto another meeting's.
        {view_with(R"(,"id":"victim\u0000x")"),
         "invalid value: string \"victim\\0x\", expected a meeting id without NUL characters"},
        {R"(["\u0000","internal_team","video",null,"t","delivered",3,[0],null,null,null])",
         "invalid value: string \"\\0\", expected a meeting id without NUL characters"},
        {R"(["m1","internal_team","video",null,"t","delivered",3,[0],null,null])",
         "invalid length 10, expected struct MeetingView with 11 elements"},
        {R"(["m1","internal_team","video",null,"t","delivered",3,[0],null,null,null,1])",
         "invalid length 12, expected fewer elements in array"},
        {R"({"id":"m1","pairing_kind":"staff_client","capture_mode":"audio","received_chunks":0,"missing_chunks":[]})",
         "missing field `title`"},
        // Keys are checked in byte order: "capture_mode" comes before "state", whatever the text's order.
        {R"({"state":"nope","capture_mode":"nope"})", "unknown variant `nope`, expected `audio` or `video`"},
        {R"({"zzz":1,"delivery":{"event_id":"e","status":"s"}})", "missing field `attempts`"},
        {view_with(R"(,"delivery":{"event_id":"e","status":"s"})"), "missing field `attempts`"},
        {view_with(R"(,"delivery":[])"), "invalid length 0, expected struct DeliveryReceiptView with 4 elements"},
        {view_with(R"(,"delivery":"x")"), "invalid type: string \"x\", expected struct DeliveryReceiptView"},
        {"null", "invalid type: null, expected struct MeetingView"},
        {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct MeetingView"},
        {"true", "invalid type: boolean `true`, expected struct MeetingView"},
        {"2.5", "invalid type: floating point `2.5`, expected struct MeetingView"},
    };
    for (const auto& c : cases) {
        auto v = read_meeting_view(parse(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(v) << c.text << ": " << v.error();
        } else {
            // This has to be fatal, since the next line reads the error, which exists only if
            // reading failed. Cases after a wrongly accepted one are therefore not run.
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error(), c.error) << c.text;
        }
    }
    // parse() also returns a null value for malformed text, so this same message can come from a
    // broken fixture; the expectation inside parse() tells the two apart.
    EXPECT_EQ(read_meeting_view(Value(nullptr)).error(), "invalid type: null, expected struct MeetingView");
}

// An explicit null and an absent `delivery` both give an empty optional.
TEST(MeetingView, DeliveryNullGivesNoReceiptAndReceiptIdIsOptional) {
    auto v = read_meeting_view(parse(view_with(R"(,"delivery":null)")));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->delivery);
    auto r = read_meeting_view(
        parse(view_with(R"(,"delivery":{"event_id":"e","status":"s","attempts":1,"receipt_id":"r"})")));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->delivery);
    EXPECT_EQ(r->delivery->receipt_id, "r");
}

// These readers have no failure result: anything of the wrong shape becomes an empty text or an
// empty list. The two are read independently, so a bad list does not cost the error text. The list
// is all or nothing: [1,-2] gives no numbers, not just the 1.
TEST(ErrorBody, LenientReading) {
    struct Case {
        std::string text;
        std::string error;
        std::vector<std::uint32_t> missing;
    };
    const Case cases[] = {
        {R"({"error":"missing_chunks","missing_chunks":[3,5]})", "missing_chunks", {3, 5}},
        {R"({"error":"missing_chunks"})", "missing_chunks", {}},
        {R"({"error":42})", "", {}},
        {R"({"error":"x","missing_chunks":[1,-2]})", "x", {}},
        {R"({"error":"x","missing_chunks":"3"})", "x", {}},
        {R"({"error":"x","missing_chunks":null})", "x", {}},
        {R"(["missing_chunks"])", "", {}},
        {"null", "", {}},
        {R"({"error":"first","error":"second"})", "second", {}},
    };
    for (const auto& c : cases) {
        const Value v = parse(c.text);
        EXPECT_EQ(read_error_text(v), c.error) << c.text;
        EXPECT_EQ(read_error_missing_chunks(v), c.missing) << c.text;
    }
    // The strict reader beneath the same kind of list names the offending element, where the
    // lenient one answers with an empty list.
    EXPECT_EQ(read_missing_chunks(parse("[1,-2]")).error(), "invalid value: integer `-2`, expected u32");
}

// Reading from text adds a position that the readers of parsed values above do not give. For
// "Video" it is column 7, the closing quote: five letters and two quotes.
TEST(Enumerations, JournalFormsThroughTheSharedReader) {
    using support::json::from_text;
    EXPECT_EQ(*from_text<StopReason>("\"device_lost\""), StopReason::device_lost);
    EXPECT_EQ(*from_text<CaptureMode>("{\"video\":null}"), CaptureMode::video);
    EXPECT_EQ(from_text<CaptureMode>("\"Video\"").error(),
              "unknown variant `Video`, expected `audio` or `video` at line 1 column 7");
    // Writing uses the plain string form, although reading also takes the object form.
    EXPECT_EQ(*support::json::to_text(StopReason::user_stopped), "\"user_stopped\"");
}

}  // namespace
