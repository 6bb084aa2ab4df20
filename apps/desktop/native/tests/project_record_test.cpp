/*
 * Pins down the JSON text of a project record in both directions: how a Project is written in the
 * pretty and the compact layout, and what the reader accepts, fills in or refuses. Tests of
 * writing start from sample() and change a few members, while tests of reading start from
 * file_with() or from literal text. Several go through both sides and compare the Project that
 * comes back. Refused input is held in a table of ReadCase rows that one parameterised test runs,
 * comparing each error word for word. No test touches the disk or shares state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include "projects/project.hpp"

using namespace projects;
using support::UtcDateTime;

namespace {

// Both the exact-layout tests spell these values out again in their expected text, so a change
// here has to be made there too.
Project sample() {
    Project p;
    p.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The inner quotes make every test that writes this record go through string escaping.
    p.title = "Quarterly \"review\"";
    p.status = ProjectStatus::READY;
    p.mediaPath = "/home/ann/.local/share/dev.ombrel.tarnel/projects/0f8fad5b-d9cb-469f-a165-70867728950e/source.mp4";
    p.durationMs = 61234;
    // One time has a fraction and the other has none: the first is written back as "07.250Z" and
    // the second as "08Z", without ".000". The results are dereferenced unchecked, so these
    // literals must parse.
    p.createdAt = *support::parse_rfc3339("2026-03-01T09:05:07.250Z");
    p.updatedAt = *support::parse_rfc3339("2026-03-01T09:06:08Z");
    p.completionKey = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    return p;
}

// A whole file in the object form with the given members replaced; "" drops the member.
std::string file_with(std::initializer_list<std::pair<std::string, std::string>> overrides) {
    // Values are raw JSON text, so strings bring their own quotes. The order fixes the columns in
    // the error table: with these defaults the status value starts at column 32. uploadSessionId,
    // recordingId and failure are left out on purpose of the tests that need them absent.
    std::vector<std::pair<std::string, std::string>> members = {
        {"id", R"("a")"},
        {"title", R"("t")"},
        {"status", R"("READY")"},
        {"mediaPath", R"("/m.mp4")"},
        {"durationMs", "5"},
        {"createdAt", R"("2026-03-01T09:05:07Z")"},
        {"updatedAt", R"("2026-03-01T09:05:07Z")"},
        {"completionKey", R"("k")"},
        {"uploadedParts", "[]"},
    };
    // A known name keeps its place and only its value changes, so the columns before it stay the
    // same. A name given twice overwrites itself, which is why the duplicate-member case is
    // written out by hand.
    for (const auto& [name, value] : overrides) {
        bool found = false;
        for (auto& m : members) {
            if (m.first == name) {
                m.second = value;
                found = true;
            }
        }
        // Unknown names go to the end, after uploadedParts, and so move none of the default
        // members.
        if (!found) members.emplace_back(name, value);
    }
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (value.empty()) continue;
        // The text holds just "{" until a member is written, so a size over 1 means a comma is
        // due. Testing the size rather than the loop index keeps this right when the first member
        // is dropped.
        if (out.size() > 1) out += ",";
        out += "\"" + name + "\":" + value;
    }
    return out + "}";
}

}  // namespace

// Compares the whole text, so member order, the two-space indent, the blank after each colon and
// the lack of a final newline are all fixed. Optionals without a value appear as null rather than
// being left out.
TEST(ProjectRecord, PrettyFileHasTheExactLayout) {
    Project p = sample();
    // The etag contains quotes of its own, which checks escaping inside the nested list as well as
    // at the top level.
    p.uploadedParts = {{1, "\"e1\"", "abc="}};
    p.failure = "FFmpeg ended\nunexpectedly";
    const std::string expected = R"({
  "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "title": "Quarterly \"review\"",
  "status": "READY",
  "mediaPath": "/home/ann/.local/share/dev.ombrel.tarnel/projects/0f8fad5b-d9cb-469f-a165-70867728950e/source.mp4",
  "durationMs": 61234,
  "createdAt": "2026-03-01T09:05:07.250Z",
  "updatedAt": "2026-03-01T09:06:08Z",
  "uploadSessionId": null,
  "recordingId": null,
  "completionKey": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "uploadedParts": [
    {
      "partNumber": 1,
      "etag": "\"e1\"",
      "checksumSha256": "abc="
    }
  ],
  "failure": "FFmpeg ended\nunexpectedly"
})";
    EXPECT_EQ(write_project_file(p).value(), expected);
}

TEST(ProjectRecord, CompactFormHasNoWhitespaceAndEmptyPartsAreBrackets) {
    Project p = sample();
    // Each backslash of the path must come out doubled in the JSON text.
    p.mediaPath = "C:\\Users\\ann\\source.mp4";
    EXPECT_EQ(write_project_compact(p).value(),
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Quarterly \"review\"","status":"READY",)"
              R"("mediaPath":"C:\\Users\\ann\\source.mp4","durationMs":61234,"createdAt":"2026-03-01T09:05:07.250Z",)"
              R"("updatedAt":"2026-03-01T09:06:08Z","uploadSessionId":null,"recordingId":null,)"
              R"("completionKey":"7c9e6679-7425-40de-944b-e07fc1f90ae7","uploadedParts":[],"failure":null})");
    // The pretty layout also keeps an empty list on one line as [] instead of opening it over
    // several lines.
    EXPECT_NE(write_project_file(p).value().find("\"uploadedParts\": [],"), std::string::npos);
}

TEST(ProjectRecord, BothLayoutsReadBackEqual) {
    Project p = sample();
    // 4294967295 is 2^32 - 1, the largest part number that fits; the error table refuses
    // 4294967296. The larger number stands first, so the comparison would also notice a reader or
    // writer that sorted the parts. Empty strings must survive as well.
    p.uploadedParts = {{4294967295u, "x", "y"}, {2, "", ""}};
    p.uploadSessionId = "s";
    // A control character has to be escaped in JSON, and the last two bytes are one non-ASCII
    // letter in UTF-8; both must come back byte for byte.
    p.failure = "\x01 control and \xc3\xa9";
    p.status = ProjectStatus::UPLOADED;
    EXPECT_EQ(read_project_file(write_project_file(p).value()).value(), p);
    EXPECT_EQ(read_project_file(write_project_compact(p).value()).value(), p);
}

// JSON text is Unicode, but a file system can hold names that are not. The writer answers an error
// for such a path instead of writing an altered one, which would later point to a different file.
TEST(ProjectRecord, MediaPathThatIsNotUnicodeIsNotWritten) {
    Project p = sample();
#ifdef _WIN32
    p.mediaPath = std::wstring(L"C:\\tmp\\") + wchar_t(0xD800) + L".mp4";  // an unpaired surrogate
#else
    // The byte 0xFF occurs nowhere in valid UTF-8.
    p.mediaPath = "/tmp/\xff.mp4";
#endif
    EXPECT_EQ(write_project_file(p).error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(write_project_compact(p).error(), "path contains invalid UTF-8 characters");
}

TEST(ProjectRecord, AbsentOptionalsReadAsNullAndAreWrittenBack) {
    const auto p = read_project_file(file_with({})).value();
    // True only if all three are empty, as file_with() gives none of them.
    EXPECT_FALSE(p.uploadSessionId || p.recordingId || p.failure);
    EXPECT_NE(write_project_compact(p).value().find(R"("uploadSessionId":null,"recordingId":null)"), std::string::npos);
}

TEST(ProjectRecord, ExtraMembersAreSkippedAndDroppedOnSave) {
    // The string "}" inside the skipped object would end it too early if braces were counted
    // without regard to strings. The second unknown member covers a number with an exponent.
    const auto p = read_project_file(file_with({{"extra", R"({"deep":[1,{"x":null}],"s":"}"})"}, {"n", "1e5"}})).value();
    EXPECT_EQ(write_project_compact(p).value().find("extra"), std::string::npos);
}

TEST(ProjectRecord, ValuesNeverSetByTheSystemPassThrough) {
    const auto p = read_project_file(file_with({{"status", R"("UPLOADING")"},
                                                {"recordingId", R"("r-1")"},
                                                {"uploadedParts", R"([{"partNumber":3,"etag":"e","checksumSha256":"c"}])"}}))
                       .value();
    EXPECT_EQ(p.status, ProjectStatus::UPLOADING);
    // Reads, writes and reads again: equality shows that the status, the recording id and the
    // parts all survive a save.
    EXPECT_EQ(read_project_file(write_project_file(p).value()).value(), p);
}

// One row of the error table: a text to read and the exact error it must give.
struct ReadCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string text;
    // Columns count from 1 and name the last byte read. With the status "ready" in lower case the
    // value fills columns 32 to 38, so the error says 38. Where the reader has only looked at the
    // next byte, the column is the one before it: an object given for uploadedParts opens at
    // column 18 and is reported at 17.
    std::string error;
    // GoogleTest finds this when it prints a parameter; without it, it would dump the bytes of the
    // struct.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ProjectReadErrors : public testing::TestWithParam<ReadCase> {};

TEST_P(ProjectReadErrors, GiveTheExactText) {
    const auto r = read_project_file(GetParam().text);
    // Stops here if the text was accepted, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
}

// Member texts of the record as a one-line object, so columns are easy to count.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectReadErrors,
    testing::Values(
        ReadCase{"empty_file", "", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"missing_uploaded_parts", file_with({{"uploadedParts", ""}}),
                 "missing field `uploadedParts` at line 1 column " +
                     std::to_string(file_with({{"uploadedParts", ""}}).size())},
        ReadCase{"missing_completion_key_first_in_order", file_with({{"completionKey", ""}, {"uploadedParts", ""}}),
                 "missing field `completionKey` at line 1 column " +
                     std::to_string(file_with({{"completionKey", ""}, {"uploadedParts", ""}}).size())},
        ReadCase{"missing_field_in_pretty_file", "{\n  \"id\": \"a\"\n}\n",
                 "missing field `title` at line 3 column 1"},
        ReadCase{"duplicate", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        ReadCase{"status_lower_case", file_with({{"status", R"("ready")"}}),
                 "unknown variant `ready`, expected one of `RECORDING`, `RECOVERABLE`, `READY`, `UPLOADING`, "
                 "`UPLOADED`, `FAILED` at line 1 column 38"},
        ReadCase{"status_number", R"({"id":"a","title":"t","status":5})", "expected value at line 1 column 32"},
        ReadCase{"duration_negative", R"({"durationMs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        ReadCase{"duration_float", R"({"durationMs":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
        ReadCase{"duration_too_large", R"({"durationMs":18446744073709551616})",
                 "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 34"},
        ReadCase{"duration_large_float", R"({"durationMs":1e20})",
                 "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column 18"},
        // The byte after the member's value is only looked at: the position is the value's last byte (or the
        // last blank read after it).
        ReadCase{"status_object_with_a_comma", R"({"status":{"READY":null,}})", "expected value at line 1 column 23"},
        ReadCase{"status_object_with_a_second_member", R"({"status":{"READY": null, "FAILED": null}})",
                 "expected value at line 1 column 24"},
        ReadCase{"status_object_with_a_second_member_after_a_blank", R"({"status":{"READY":null "x"}})",
                 "expected value at line 1 column 24"},
        ReadCase{"bad_hex_digit_in_an_unknown_member", R"({"zz":"\u12G4"})", "invalid escape at line 1 column 12"},
        ReadCase{"title_null", R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
        ReadCase{"media_path_number", R"({"mediaPath":7})", "invalid type: integer `7`, expected path string at line 1 column 14"},
        ReadCase{"parts_object", R"({"uploadedParts":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
        ReadCase{"part_number_too_large", R"({"uploadedParts":[{"partNumber":4294967296}]})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
        ReadCase{"part_missing_etag", R"({"uploadedParts":[{"partNumber":1}]})",
                 "missing field `etag` at line 1 column 34"},
        ReadCase{"part_short_array", R"({"uploadedParts":[[1,"e"]]})",
                 "invalid length 2, expected struct UploadedPart with 3 elements at line 1 column 25"},
        ReadCase{"part_string", R"({"uploadedParts":["x"]})",
                 "invalid type: string \"x\", expected struct UploadedPart at line 1 column 21"},
        ReadCase{"date_text", R"({"createdAt":"yesterday"})", "input contains invalid characters at line 1 column 24"},
        ReadCase{"date_short", R"({"createdAt":"2026-03-01"})",
                 "input is not enough for unique date and time at line 1 column 25"},
        ReadCase{"date_cut_in_a_field", R"({"createdAt":"2026-03-01T10:0"})",
                 "premature end of input at line 1 column 30"},
        ReadCase{"date_without_zone", R"({"createdAt":"2026-03-01T10:00:00"})",
                 "premature end of input at line 1 column 34"},
        ReadCase{"date_out_of_range", R"({"createdAt":"2026-02-30T00:00:00Z"})", "input is out of range at line 1 column 35"},
        ReadCase{"date_trailing", R"({"createdAt":"2026-02-01T00:00:00Zx"})", "trailing input at line 1 column 36"},
        ReadCase{"date_number", R"({"createdAt":1})",
                 "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 column 14"},
        ReadCase{"trailing_characters", file_with({}) + "\n  x", "trailing characters at line 2 column 3"},
        ReadCase{"not_a_record", "true", "invalid type: boolean `true`, expected struct Project at line 1 column 4"},
        ReadCase{"array_of_eleven",
                 R"(["a","t","READY","/m",0,"2026-03-01T09:05:07Z","2026-03-01T09:05:07Z",null,null,"k",[]])",
                 "invalid length 11, expected struct Project with 12 elements at line 1 column 87"},
        ReadCase{"array_of_thirteen",
                 R"(["a","t","READY","/m",0,"2026-03-01T09:05:07Z","2026-03-01T09:05:07Z",null,null,"k",[],null,1])",
                 "trailing characters at line 1 column 93"},
        ReadCase{"array_trailing_comma",
                 R"(["a","t","READY","/m",0,"2026-03-01T09:05:07Z","2026-03-01T09:05:07Z",null,null,"k",[],null,])",
                 "trailing comma at line 1 column 93"},
        ReadCase{"too_deep_in_skipped_member", "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
                 "recursion limit exceeded at line 1 column 133"}),
    [](const auto& info) { return std::string(info.param.name); });

// A status may also be an object with the variant as its one key and null as its value. The second
// text puts blanks in every gap, which must not matter; the table covers a comma or a second
// member after the null.
TEST(ProjectRecord, ObjectFormOfTheStatusReads) {
    EXPECT_EQ(read_project_file(file_with({{"status", R"({"READY":null})"}})).value().status, ProjectStatus::READY);
    EXPECT_EQ(read_project_file(file_with({{"status", R"( { "FAILED" : null } )"}})).value().status,
              ProjectStatus::FAILED);
}

// Members may also come by position, in the order the writer uses: the two nulls' places are
// uploadSessionId and recordingId, so "r" in the ninth place is the recording id. The nested part
// is an array too. Eleven or thirteen values are refused in the table.
TEST(ProjectRecord, TwelveValueArrayReads) {
    const auto p = read_project_file(
                       R"(["a","t","READY","/m",0,"2026-03-01T09:05:07Z","2026-03-01T09:05:07Z",null,"r","k",[[1,"e","c"]],"why"])")
                       .value();
    EXPECT_EQ(p.recordingId, "r");
    EXPECT_EQ(p.uploadedParts, (std::vector<UploadedPart>{{1, "e", "c"}}));
    EXPECT_EQ(p.failure, "why");
}

// 10:00 at +02:00 is 08:00 UTC. The offset is not kept, so saving writes the Z form, and a blank
// is accepted in place of the T.
TEST(ProjectRecord, OffsetTimesAreConvertedToUtc) {
    const auto p = read_project_file(file_with({{"createdAt", R"("2026-03-01 10:00:00+02:00")"}})).value();
    EXPECT_EQ(support::format_rfc3339(p.createdAt), "2026-03-01T08:00:00Z");
    EXPECT_NE(write_project_file(p).value().find(R"("createdAt": "2026-03-01T08:00:00Z")"), std::string::npos);
}

TEST(ProjectRecord, WhitespaceAfterTheObjectIsAllowed) {
    // Blanks, tabs and both kinds of line ending may surround the object; anything else after it
    // is an error, as the trailing_characters row shows.
    EXPECT_TRUE(read_project_file(" \t" + file_with({}) + "\r\n   \n").has_value());
}
