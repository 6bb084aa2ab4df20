// Records, enumerations and scalars read through their declarations, from text and from parsed values.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/json.hpp"

namespace demo {

enum class Colour { red, green_blue };

// The range of small comes from its C++ type, so 256 and -1 are refused as not fitting u8. ratio
// is empty both for null and for a missing member.
struct Inner {
    std::uint8_t small = 0;
    std::optional<double> ratio;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Of these members only tags is declared with a default, so a text without name is refused even
// though the C++ member has an initial value.
struct Outer {
    std::string name;
    std::int32_t delta = 0;
    bool flag = false;
    Colour colour = Colour::red;
    std::vector<Inner> items;
    std::vector<std::string> tags;  // may be absent
    friend bool operator==(const Outer&, const Outer&) = default;
};

// A record that gained a member after its first version.
struct Grown {
    std::string id;
    std::optional<Inner> later;  // left out when absent
    friend bool operator==(const Grown&, const Grown&) = default;
};

// Has the plainest possible content, because it serves only to carry a different policy for
// repeated members than Inner.
struct Lenient {
    std::string id;
    friend bool operator==(const Lenient&, const Lenient&) = default;
};

}  // namespace demo

// Names are tied to enumerators by position: green_blue has the value 1 and is names[1].
// Reordering either list without the other would silently swap the meaning of existing texts.
template <>
struct support::json::Enum<demo::Colour> {
    static constexpr std::array<std::string_view, 2> names = {"red", "green_blue"};
};

// The order of fields is the order in which members are written, and also the order of the array
// form, where [1,null] means small 1 and no ratio. The name appears in messages, as in "expected
// struct Inner with 2 elements".
template <>
struct support::json::Record<demo::Inner> {
    using T = demo::Inner;
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::make_tuple(field("small", &T::small), field("ratio", &T::ratio));
};

template <>
struct support::json::Record<demo::Outer> {
    using T = demo::Outer;
    static constexpr std::string_view name = "Outer";
    // defaulted() affects reading only: a missing tags gives an empty list, yet an empty list is
    // still written as "tags":[].
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("delta", &T::delta), field("flag", &T::flag),
                        field("colour", &T::colour), field("items", &T::items), field("tags", &T::tags).defaulted());
};

template <>
struct support::json::Record<demo::Grown> {
    using T = demo::Grown;
    static constexpr std::string_view name = "Grown";
    // Without omitted_when_absent() an empty optional is written as null, as Inner's ratio is.
    // With it the member disappears from the output, and the array form may stop before it.
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("later", &T::later).omitted_when_absent());
};

template <>
struct support::json::Record<demo::Lenient> {
    using T = demo::Lenient;
    static constexpr std::string_view name = "Lenient";
    // Inner declares no such member, and there a repeated name is an error.
    static constexpr auto duplicates = Duplicates::last_wins;
    static constexpr auto fields = std::make_tuple(field("id", &T::id));
};

namespace {

using namespace support::json;

// Leaves out tags on purpose, so reading it also exercises the default. The written form is
// therefore this text plus "tags":[].
const std::string base = R"({"name":"n","delta":-3,"flag":true,"colour":"green_blue","items":[{"small":7,"ratio":0.5}]})";

TEST(JsonRecord, ReadsAndWritesThroughTheDeclaration) {
    const auto o = from_text<demo::Outer>(base).value();
    EXPECT_EQ(o.delta, -3);
    EXPECT_EQ(o.colour, demo::Colour::green_blue);
    ASSERT_EQ(o.items.size(), 1u);
    EXPECT_EQ(o.items[0].ratio, 0.5);
    EXPECT_TRUE(o.tags.empty());
    EXPECT_EQ(to_text(o).value(),
              R"({"name":"n","delta":-3,"flag":true,"colour":"green_blue","items":[{"small":7,"ratio":0.5}],"tags":[]})");
}

// A member left out when absent: a record without it is written as the record before it existed, in both
// layouts; its array form holds the earlier members only; it reads from its absence, null or a value.
TEST(JsonRecord, AMemberOmittedWhenAbsentLeavesTheEarlierFormAsItWas) {
    const demo::Grown without{"a", std::nullopt};
    // The inner record's empty ratio still shows as null in the output, since the omission belongs
    // to the field later and does not reach into its value.
    const demo::Grown with{"a", demo::Inner{7, std::nullopt}};
    EXPECT_EQ(to_text(without).value(), R"({"id":"a"})");
    EXPECT_EQ(to_text(without, Layout::pretty).value(), "{\n  \"id\": \"a\"\n}");
    EXPECT_EQ(to_text(with).value(), R"({"id":"a","later":{"small":7,"ratio":null}})");

    // Each row goes through the text reader; rows that are accepted are read again from a parsed
    // value. In the refused array form, column 6 is the first byte of the second element, and the
    // duplicate is reported at column 30, where the repeated name ends, before its value is read.
    const struct {
        const char* text;
        std::optional<demo::Grown> read;  // none: refused with `error`
        std::string error;
    } cases[] = {
        {R"({"id":"a"})", without, ""},
        {R"({"id":"a","later":null})", without, ""},
        {R"({"later":{"small":7},"id":"a"})", with, ""},
        {R"(["a"])", without, ""},
        {R"(["a",{"small":7}])", std::nullopt, "trailing characters at line 1 column 6"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Grown with 1 element at line 1 column 2"},
        {R"({"id":"a","later":null,"later":null})", std::nullopt, "duplicate field `later` at line 1 column 30"},
    };
    for (const auto& c : cases) {
        const auto got = from_text<demo::Grown>(c.text);
        if (c.read) {
            EXPECT_EQ(got, *c.read) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
        // Refused rows are left out here, because their expected messages carry text positions
        // that a parsed value does not have.
        if (const auto value = parse(c.text); value && c.read) {
            EXPECT_EQ(from_value<demo::Grown>(*value), *c.read) << c.text;
        }
    }
}

struct ValueCase {
    const char* name;
    std::string text;
    // Always includes the position, which the test cuts off when it derives the message expected
    // from a parsed value.
    std::string error;        // from text
    std::string value_error;  // from a parsed value, where it differs from the text's message

    ValueCase(const char* n, std::string t, std::string e, std::string v = {})
        : name(n), text(std::move(t)), error(std::move(e)), value_error(std::move(v)) {}
    friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class JsonRecordErrors : public testing::TestWithParam<ValueCase> {};

// Reads one faulty text twice, directly and by way of a generic value. Text that is not valid JSON
// ends after the first half.
TEST_P(JsonRecordErrors, GiveTheSameMessageFromTextAndFromAValue) {
    const auto from_txt = from_text<demo::Outer>(GetParam().text);
    ASSERT_FALSE(from_txt.has_value());
    EXPECT_EQ(from_txt.error(), GetParam().error);
    const auto value = parse(GetParam().text);
    if (!value) return;  // syntax errors have no value form
    const auto from_val = from_value<demo::Outer>(*value);
    ASSERT_FALSE(from_val.has_value());
    const auto& p = GetParam();
    EXPECT_EQ(from_val.error(), p.value_error.empty() ? p.error.substr(0, p.error.find(" at line ")) : p.value_error);
}

// Rows with a fourth string are those where the two readers notice the fault differently. From
// text, the first fault in reading order wins; from a value, members are checked in name order, so
// with both name and flag wrong the text reports name and the value reports flag. A number is
// reported at its last digit: the 256 spans columns 20 to 22. Missing members are noticed only at
// the closing brace and named in declaration order, hence name at column 11.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecordErrors,
    testing::Values(
        ValueCase{"u8_too_large", R"({"items":[{"small":256}]})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
        ValueCase{"i32_too_small", R"({"delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
        ValueCase{"bool_as_string", R"({"flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 13"},
        ValueCase{"float_as_string", R"({"items":[{"small":1,"ratio":"x"}]})",
                  "invalid type: string \"x\", expected f64 at line 1 column 32"},
        ValueCase{"unknown_variant", R"({"colour":"blue"})",
                  "unknown variant `blue`, expected `red` or `green_blue` at line 1 column 16"},
        ValueCase{"variant_object_two_members", R"({"colour":{"red":null,"x":1}})", "expected value at line 1 column 21",
                  "invalid value: map, expected map with a single key"},
        ValueCase{"variant_of_wrong_kind", R"({"colour":3})", "expected value at line 1 column 11",
                  "invalid type: integer `3`, expected string or map"},
        ValueCase{"array_form_too_long", R"({"items":[[1,null,2]]})", "trailing characters at line 1 column 19",
                  "invalid length 3, expected fewer elements in array"},
        ValueCase{"first_failure_in_name_order_from_a_value", R"({"name":1,"flag":1})",
                  "invalid type: integer `1`, expected a string at line 1 column 9",
                  "invalid type: integer `1`, expected a boolean"},
        ValueCase{"variant_object_not_null", R"({"colour":{"red":1}})",
                  "invalid type: integer `1`, expected unit at line 1 column 18"},
        ValueCase{"big_float_shown_in_plain_digits", R"({"delta":1e20})",
                  "invalid type: floating point `100000000000000000000.0`, expected i32 at line 1 column 13"},
        ValueCase{"small_float_shown_in_plain_digits", R"({"delta":0.0000015})",
                  "invalid type: floating point `0.0000015`, expected i32 at line 1 column 18"},
        ValueCase{"missing_first_required", R"({"delta":1})", "missing field `name` at line 1 column 11"},
        ValueCase{"null_record", "null", "invalid type: null, expected struct Outer at line 1 column 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRecord, ArgumentsFromAValueCarryNoPosition) {
    // A braced list of name and value pairs builds an object, so the error is about the member's
    // type, not about the record.
    Value v = {{"name", 5}};
    EXPECT_EQ(from_value<demo::Outer>(v).error(), "invalid type: integer `5`, expected a string");
    Value small = {{"small", -1}};
    EXPECT_EQ(from_value<demo::Inner>(small).error(), "invalid value: integer `-1`, expected u8");
    // 255 is the largest value small can hold, and the integer 2 is accepted where a double is
    // wanted.
    Value ok = {{"small", 255}, {"ratio", 2}};
    EXPECT_EQ(from_value<demo::Inner>(ok).value(), (demo::Inner{255, 2.0}));
}

TEST(JsonRecord, EnumNamesInMessages) {
    // One name, two names, more names.
    EXPECT_EQ(from_text<demo::Colour>(R"("x")").error(),
              "unknown variant `x`, expected `red` or `green_blue` at line 1 column 3");
}

// The same kind of input, two outcomes: Lenient keeps the later "b", while Inner stops at column
// 18, the end of the second name.
TEST(JsonRecord, DuplicatePolicyIsPerRecord) {
    EXPECT_EQ(from_text<demo::Lenient>(R"({"id":"a","id":"b"})").value().id, "b");
    EXPECT_EQ(from_text<demo::Inner>(R"({"small":1,"small":2})").error(), "duplicate field `small` at line 1 column 18");
}

// In the object form a missing ratio is simply empty. In the array form position is the only link
// to a field, so [1] is refused at its closing bracket and the null has to be given.
TEST(JsonRecord, OptionalMembersMayBeNullOrAbsentButArrayFormNeedsAll) {
    EXPECT_EQ(from_text<demo::Inner>(R"({"small":1})").value(), (demo::Inner{1, std::nullopt}));
    EXPECT_EQ(from_text<demo::Inner>(R"([1,null])").value(), (demo::Inner{1, std::nullopt}));
    EXPECT_EQ(from_text<demo::Inner>(R"([1])").error(), "invalid length 1, expected struct Inner with 2 elements at line 1 column 3");
}

}  // namespace

namespace {

// A path is its text in JSON on every system (UTF-16 on Windows, bytes elsewhere); one that is not text is
// refused on writing.
TEST(JsonPath, ReadsAndWritesItsTextAndRefusesWhatIsNotText) {
    // Holds characters of one, two, three and four UTF-8 bytes, so each encoded length takes part
    // in the conversion.
    const std::string text = "C:/Users/Zo\xC3\xAB/caf\xC3\xA9 \xE2\x82\xAC/\xF0\x9F\x8E\xA4.json";
    const auto read = support::json::from_text<std::filesystem::path>("\"" + text + "\"");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(support::json::to_text(*read).value(), "\"" + text + "\"");
#ifdef _WIN32
    // The system's own form is compared too, since a wrong conversion that is undone on writing
    // would pass the round trip above. The last character takes two UTF-16 units here.
    EXPECT_EQ(read->native(), std::wstring(L"C:/Users/Zo\u00EB/caf\u00E9 \u20AC/\U0001F3A4.json"));
    const std::filesystem::path not_text(std::wstring(L"lone-\xD800.json"));
#else
    // The byte FF occurs nowhere in valid UTF-8, yet POSIX allows it in a file name.
    const std::filesystem::path not_text(std::string("lone-\xFF.json"));
#endif
    // Ordinary strings get U+FFFD for bad bytes when written; a path is refused, as the replaced
    // text would name a different file.
    EXPECT_EQ(support::json::to_text(not_text).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
