// The reader's syntax diagnostics and positions, read as a generic value.
#include <gtest/gtest.h>

#include "support/json.hpp"

using support::json::parse;
using support::json::Value;

namespace {

struct SyntaxCase {
    const char* name;
    std::string text;
    std::string error;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name, not its raw
    // text, which may hold control characters or bytes that are not UTF-8.
    friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }
};

class JsonSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntax, ReportsTheExactTextAndPosition) {
    const auto r = parse(GetParam().text);
    // The streamed write(*r) is evaluated only when the assertion fails, which is when r does hold
    // a value to dereference.
    ASSERT_FALSE(r.has_value()) << support::json::write(*r);
    EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntax,
    testing::Values(
        SyntaxCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"only_whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"open_list", "[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"open_list_no_comma", "[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"open_object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"open_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"missing_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"list_separator", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"object_separator", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"bad_ident", "nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"wrong_ident", "trUe", "expected ident at line 1 column 3"},
        SyntaxCase{"not_a_value", "[1,?]", "expected value at line 1 column 4"},
        SyntaxCase{"invalid_escape", R"("\x")", "invalid escape at line 1 column 3"},
        SyntaxCase{"bad_hex", R"("\u12G4")", "invalid escape at line 1 column 6"},
        SyntaxCase{"bad_first_hex", R"("\uG234")", "invalid escape at line 1 column 4"},
        SyntaxCase{"short_hex", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"leading_zero", "01", "invalid number at line 1 column 2"},
        SyntaxCase{"dot_without_digits", "1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"minus_alone", "-x", "invalid number at line 1 column 2"},
        SyntaxCase{"bad_exponent", "1ex", "invalid number at line 1 column 3"},
        SyntaxCase{"out_of_range", "1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"lone_trailing_surrogate", R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"leading_without_pair", R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"leading_with_wrong_pair", R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"raw_control", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"invalid_utf8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"trailing_comma_object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"trailing_comma_list", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"trailing_characters", "{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"second_line", "{\n\"a\":\n?}", "expected value at line 3 column 1"},
        SyntaxCase{"too_deep", std::string(129, '['), "recursion limit exceeded at line 1 column 129"}),
    [](const auto& info) { return std::string(info.param.name); });

// Together with the too_deep row this fixes the limit from both sides: the 128th open bracket is
// accepted and the 129th is refused at its own column.
TEST(JsonReader, NestingOf128LevelsIsAllowed) {
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(JsonReader, KeepsIntegerKindsApartFromFloats) {
    // The first two numbers are the largest unsigned and the smallest signed 64-bit integers. The
    // last is one above the unsigned maximum, so it no longer fits an integer and becomes a float
    // instead of an error.
    const auto v = parse(R"([18446744073709551615,-9223372036854775808,1.0,-0,1e2,18446744073709551616])").value();
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_EQ(v[0].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
    EXPECT_EQ(v[1].get<std::int64_t>(), INT64_MIN);
    for (int i : {2, 3, 4, 5}) EXPECT_TRUE(v[i].is_number_float()) << i;
    // An integer zero has no sign, so "-0" has to be read as a float for its minus to survive.
    EXPECT_TRUE(std::signbit(v[3].get<double>()));
}

TEST(JsonReader, DecodesEscapesAndSurrogatePairs) {
    const auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\uD83D\uDE00", "é"])").value();
    EXPECT_EQ(v[0].get<std::string>(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(v[1].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(v[2].get<std::string>(), "\xc3\xa9");
}

TEST(JsonReader, RepeatedMemberOfAGenericValueKeepsTheLastValueInItsFirstPlace) {
    // The second "a" overwrites 1 with 3 but does not move behind "b".
    const auto v = parse(R"({"a":1,"b":2,"a":3})").value();
    EXPECT_EQ(support::json::write(v), R"({"a":3,"b":2})");
}

TEST(JsonReader, LargeObjectKeepsMemberOrderAndSettlesEveryRepeatedName) {
    // 20,000 names in descending order, each of the first 100 given again (twice for the first 10) further on.
    std::string text = "{";
    std::string expected = "{";
    // The name comes with its quotes, ready to paste into the text: 0 gives "k20000" and 19999
    // gives "k1".
    const auto name = [](int i) { return "\"k" + std::to_string(20000 - i) + "\""; };
    for (int i = 0; i < 20000; ++i) {
        text += (i ? "," : "") + name(i) + ":" + std::to_string(i);
        // The value of the last occurrence, matching the two loops that append repeats below: 5
        // ends as 2000005, 50 as 1000050, and 500 keeps its 500.
        const int last = i < 10 ? i + 2000000 : i < 100 ? i + 1000000 : i;
        expected += (i ? "," : "") + name(i) + ":" + std::to_string(last);
    }
    for (int i = 0; i < 100; ++i) text += "," + name(i) + ":" + std::to_string(i + 1000000);
    for (int i = 0; i < 10; ++i) text += "," + name(i) + ":" + std::to_string(i + 2000000);
    text += "}";
    expected += "}";
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    // The text holds 20,000 + 100 + 10 members; the 110 repeats must add none.
    EXPECT_EQ(v->size(), 20000u);
    EXPECT_EQ(support::json::write(*v), expected);
    // Nested objects settle their own names only.
    EXPECT_EQ(support::json::write(parse(R"({"a":{"a":1,"b":2,"a":3},"b":[{"x":1,"x":[]}],"a":{"c":4}})").value()),
              R"({"a":{"c":4},"b":[{"x":[]}]})");
}

}  // namespace
