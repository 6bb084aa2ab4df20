// Meeting mode's records: their JSON texts, and how the two read records react to what they are given.
#include "meeting/records.hpp"

#include <gtest/gtest.h>

#include "framework/dispatcher.hpp"

namespace {

using meeting::PairInfo;
using support::json::Value;
namespace mr = meeting_recorder;

// The result is dereferenced unchecked, so pass only well-formed RFC 3339 literals; text that
// fails to parse would be undefined behaviour, not a test failure.
support::UtcDateTime at(const char* text) { return *support::parse_rfc3339(text); }

// An event loop without a thread or queue: a posted task runs inside post(), before it returns,
// and whichever thread asks is told it is the loop thread. This lets a test create an App without
// running a real loop.
struct ThisThread : framework::EventLoop {
    void post(framework::Task task) override { task(); }
    bool is_loop_thread() const override { return true; }
};

}  // namespace

// Whole texts are compared, so key order, the lack of white space and the key style are all
// pinned. An absent optional is written as null, not left out. Whole seconds get no fraction,
// while a fraction of .25 is padded to three digits, .250.
TEST(MeetingRecords, WrittenTexts) {
    const struct {
        const char* name;
        std::string text;
        // In a raw string a backslash stays a backslash, so \" here is the JSON escape that the
        // writer must produce for a quote in the name.
        const char* expected;
    } cases[] = {
        {"pairing without a client name",
         meeting::write_pair_info({"https://m.example", mr::PairingKind::staff_client, std::nullopt, at("2026-03-01T09:30:00Z")}),
         R"({"serverUrl":"https://m.example","pairingKind":"staff_client","clientName":null,"expiresAt":"2026-03-01T09:30:00Z"})"},
        {"pairing with a client name and a quarter second",
         meeting::write_pair_info({"https://m.example", mr::PairingKind::internal_team, "Ana \"A\"", at("2026-03-01T09:30:00.25Z")}),
         R"({"serverUrl":"https://m.example","pairingKind":"internal_team","clientName":"Ana \"A\"","expiresAt":"2026-03-01T09:30:00.250Z"})"},
        {"link without a title", meeting::write_note_taker_link({"ABCD-2345", mr::CaptureMode::audio, std::nullopt}),
         R"({"code":"ABCD-2345","mode":"audio","title":null})"},
        {"link with a title", meeting::write_note_taker_link({"ABCD-2345", mr::CaptureMode::video, "Weekly"}),
         R"({"code":"ABCD-2345","mode":"video","title":"Weekly"})"},
        {"warning", meeting::write_meeting_event(mr::WarningEvent{"inactivity", 30000}),
         R"({"kind":"warning","reason":"inactivity","stops_in_ms":30000})"},
        {"stopped", meeting::write_meeting_event(mr::StoppedEvent{"m-1", mr::StopReason::prolonged_inactivity}),
         R"({"kind":"stopped","meeting_id":"m-1","reason":"prolonged_inactivity"})"},
        {"finalized", meeting::write_meeting_event(mr::FinalizedEvent{"m-1"}), R"({"kind":"finalized","meeting_id":"m-1"})"},
        {"failed", meeting::write_meeting_event(mr::FailedEvent{"Tarnel server: x", true}),
         R"({"kind":"failed","message":"Tarnel server: x","reauthorize":true})"},
        {"audio devices",
         meeting::write_audio_devices({{{"virtmic", "Virtual mic", false}}, true, mr::Platform::linux}),
         R"({"microphones":[{"id":"virtmic","name":"Virtual mic","loopback":false}],"systemAudioAvailable":true,"platform":"linux"})"},
    };
    // The texts were already built when the table was initialised. EXPECT lets the remaining cases
    // run after a mismatch, and the name tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(MeetingRecords, StopReasonsKeepTheirOrder) {
    // The position in this table is the enumerator's numeric value, so a StopReason inserted or
    // moved in the middle fails here even if its own name is written correctly. For example, code
    // 5 must be written as prolonged_inactivity.
    const char* names[] = {"user_stopped", "meeting_ended",        "tab_closed", "window_closed",
                           "device_lost",  "prolonged_inactivity", "hard_limit", "interrupted"};
    // The bound must match the number of names above, since the code indexes the table directly.
    for (int code = 0; code < 8; ++code) {
        EXPECT_EQ(meeting::write_meeting_event(mr::StoppedEvent{"m", static_cast<mr::StopReason>(code)}),
                  std::string(R"({"kind":"stopped","meeting_id":"m","reason":")") + names[code] + "\"}");
    }
}

TEST(MeetingRecords, PairingFileReading) {
    // The two shared members come without braces, so a case can put other keys before or after
    // them, or leave the object unclosed.
    const std::string base = R"("serverUrl":"https://m.example","pairingKind":"staff_client")";
    const struct {
        const char* name;
        std::string bytes;
        // For these cases the loop checks only that reading fails; the wording of two of the
        // errors is checked after it.
        std::optional<PairInfo> expected;  // none: an error
    } cases[] = {
        {"object without clientName", "{" + base + R"(,"expiresAt":"2026-03-01T09:30:00Z"})",
         PairInfo{"https://m.example", mr::PairingKind::staff_client, std::nullopt, at("2026-03-01T09:30:00Z")}},
        {"keys in another order, an extra key, trailing blanks",
         R"({"extra":[1,{"a":2}],"expiresAt":"2026-03-01T12:00:00+02:00","clientName":"C",)" + base + "}\r\n\t ",
         PairInfo{"https://m.example", mr::PairingKind::staff_client, "C", at("2026-03-01T10:00:00Z")}},
        {"kind as a one-key object", R"({"serverUrl":"s","pairingKind":{"staff_client":null},"expiresAt":"2026-03-01T09:30:00Z"})",
         PairInfo{"s", mr::PairingKind::staff_client, std::nullopt, at("2026-03-01T09:30:00Z")}},
        {"array form", R"(["s","client_intake",null,"2026-03-01T09:30:00Z"])",
         PairInfo{"s", mr::PairingKind::client_intake, std::nullopt, at("2026-03-01T09:30:00Z")}},
        {"missing expiresAt", "{" + base + "}", std::nullopt},
        {"kind in upper case", R"({"serverUrl":"s","pairingKind":"STAFF_CLIENT","expiresAt":"2026-03-01T09:30:00Z"})", std::nullopt},
        {"kind with a blank", R"({"serverUrl":"s","pairingKind":" staff_client","expiresAt":"2026-03-01T09:30:00Z"})", std::nullopt},
        {"kind object with a value", R"({"serverUrl":"s","pairingKind":{"staff_client":1},"expiresAt":"2026-03-01T09:30:00Z"})", std::nullopt},
        {"bad date", "{" + base + R"(,"expiresAt":"tomorrow"})", std::nullopt},
        {"repeated key", "{" + base + R"(,"serverUrl":"t","expiresAt":"2026-03-01T09:30:00Z"})", std::nullopt},
        {"trailing text", "{" + base + R"(,"expiresAt":"2026-03-01T09:30:00Z"}x)", std::nullopt},
        {"short array", R"(["s","client_intake",null])", std::nullopt},
        {"truncated", "{" + base, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = meeting::read_pair_info(c.bytes);
        if (c.expected) {
            // Stops the test before the dereference below, which needs a value. The error is
            // streamed only when the check fails, so error() is not called on a successful read.
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
            // Dates are compared as read: 12:00:00+02:00 in the file must equal 10:00:00Z here.
            EXPECT_EQ(*read, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(read.has_value()) << c.name;
        }
    }
    // The column counts from 1 and points at the closing brace, where the missing field is
    // noticed: the shared members take 60 characters and the braces 2, so the brace is column 62.
    // Changing the shared text moves this number.
    EXPECT_EQ(meeting::read_pair_info("{" + base + "}").error(), "missing field `expiresAt` at line 1 column 62");
    // Here too the position is that of the closing character: the bracket is the 26th. The array
    // form needs all 4 elements, so the client name must be given as null and cannot be left out.
    EXPECT_EQ(meeting::read_pair_info(R"(["s","client_intake",null])").error(),
              "invalid length 3, expected struct PairInfo with 4 elements at line 1 column 26");
    // Read back with a numeric offset, written with "Z"; an extra key does not survive.
    auto shifted = meeting::read_pair_info(
        R"({"serverUrl":"s","pairingKind":"staff_client","expiresAt":"2026-03-01T12:00:00+02:00","x":1})");
    ASSERT_TRUE(shifted.has_value());
    // Two hours are taken off to reach UTC, 12:00 to 10:00, and the client name that was absent on
    // reading comes out as null.
    EXPECT_EQ(meeting::write_pair_info(*shifted),
              R"({"serverUrl":"s","pairingKind":"staff_client","clientName":null,"expiresAt":"2026-03-01T10:00:00Z"})");
}

TEST(MeetingRecords, MeetingOptionsAsTheBridgeReadsThem) {
    auto runtime = std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 1});
    const auto app = framework::App::create({"dev.ombrel.tarnel", std::make_shared<ThisThread>(), runtime});
    // Resolves the options as a command argument: they are placed under the "options" key of an
    // argument object, and the same key is given to the resolver. The JSON text must itself parse,
    // because the result is dereferenced unchecked; the error cases are therefore valid JSON of
    // the wrong shape.
    auto resolve = [&](const char* options_json) {
        Value args = Value::object();
        args["options"] = *support::json::parse(options_json);
        return framework::detail::Resolve<framework::Json<meeting::MeetingOptions>>::get(
            framework::Json<meeting::MeetingOptions>{"options"}, app,
            "meeting_start", args);
    };
    // Each expected error starts with the argument key and the command name passed to the
    // resolver. The rest has no line and column, unlike the errors of the pairing file, which is
    // read from text.
    const std::string prefix = "invalid args `options` for command `meeting_start`: ";
    const struct {
        const char* json;
        // The expected text without the shared prefix.
        const char* error;  // nullptr: read
    } cases[] = {
        {R"({"title":"T","mode":"audio","systemAudio":false})", nullptr},
        {R"({"title":"T","mode":"video","microphoneId":null,"systemAudio":true,"videoSourceId":"monitor:1:0:0:9:9","watchWindow":"Zoom","other":1})", nullptr},
        {R"({"title":"T","mode":"audio"})", "missing field `systemAudio`"},
        {R"({"systemAudio":true})", "missing field `title`"},
        {R"({"title":"T","mode":"Audio","systemAudio":false})", "unknown variant `Audio`, expected `audio` or `video`"},
        {R"({"title":5,"mode":"audio","systemAudio":false})", "invalid type: integer `5`, expected a string"},
        {R"(["T","audio",null,false,null])", "invalid length 5, expected struct MeetingOptions with 6 elements"},
        {R"("T")", "invalid type: string \"T\", expected struct MeetingOptions"},
    };
    for (const auto& c : cases) {
        auto read = resolve(c.json);
        if (!c.error) {
            EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
        } else {
            // error() may be called only on a failed read, so a case that unexpectedly succeeds
            // ends the test here.
            ASSERT_FALSE(read.has_value()) << c.json;
            EXPECT_EQ(read.error(), prefix + c.error) << c.json;
        }
    }
    auto absent = resolve(R"({"title":"T","mode":"audio","systemAudio":false})");
    auto null = resolve(R"({"title":"T","mode":"audio","systemAudio":false,"microphoneId":null})");
    // Both reads must have succeeded before they are dereferenced below.
    ASSERT_TRUE(absent && null);
    // A missing microphoneId and an explicit null must give equal options, so code that uses them
    // cannot tell the two apart.
    EXPECT_EQ(*absent, *null);
    EXPECT_EQ(absent->microphoneId, std::nullopt);
}
