/*
 * Pins the exact text the JSON writer produces for strings, containers and floats, in compact and
 * pretty layout. Floats have two forms: format_float gives short text that may use an exponent,
 * and format_float_plain spells out the digits. Output is also fed back through parse, to show
 * that floats keep their value and that text repaired from bad bytes is still valid JSON.
 */
#include <gtest/gtest.h>

#include "support/json.hpp"

namespace {

using support::json::format_float;
using support::json::Layout;
using support::json::Value;
using support::json::write;

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    const Value v = std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xc3\xa9");
    EXPECT_EQ(write(v), R"("q\" b\\ /\b\f\n\r\t\u0001\u001f)" "\x7f \xc3\xa9\"");
}

TEST(JsonWriter, PrettyLayoutNestsWithTwoSpacesAndNoFinalLineBreak) {
    Value v = Value::object();
    v["a"] = 1;
    v["list"] = Value::array({Value::object({{"x", nullptr}}), 2});
    // Empty containers stay closed on one line even in the pretty layout.
    v["empty"] = Value::array();
    v["none"] = Value::object();
    EXPECT_EQ(write(v, Layout::pretty), "{\n  \"a\": 1,\n  \"list\": [\n    {\n      \"x\": null\n    },\n    2\n  ],\n"
                                        "  \"empty\": [],\n  \"none\": {}\n}");
    EXPECT_EQ(write(v), R"({"a":1,"list":[{"x":null},2],"empty":[],"none":{}})");
}

struct FloatCase {
    double value;
    std::string text;
};

TEST(JsonWriter, FloatsAreShortestAndAlwaysLookLikeFloats) {
    // The rows around the switch to an exponent matter most: 1e15 and 0.00001 are still plain,
    // 1e16 and 0.000001 are not.
    const FloatCase cases[] = {
        {1.0, "1.0"},           {0.5, "0.5"},
        {-0.0, "-0.0"},         {0.1, "0.1"},
        {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {1e20, "1e20"},         {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},   {0.000001, "1e-6"},
        {123.456, "123.456"},   {18446744073709551616.0, "1.8446744073709552e19"},
        {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text);
    // JSON has no notation for NaN, so it is written as null and does not read back as a number.
    EXPECT_EQ(write(Value(std::nan(""))), "null");
}

// In messages a float is written in plain decimal digits, never with an exponent, with ".0" when integral.
TEST(JsonWriter, FloatsInMessagesArePlainDecimalDigits) {
    // Only the shortest identifying digits are kept and zeros fill the rest: 2^64 is shown as
    // 18446744073709552000.0, not with its exact digits. The largest double is 17 digits and 292
    // zeros.
    const FloatCase cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {1e20, "100000000000000000000.0"},
        {18446744073709551616.0, "18446744073709552000.0"},
        {1.5e-7, "0.00000015"},
        {123.456, "123.456"},
        {1.2345678901234568e-5, "0.000012345678901234568"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
    };
    for (const auto& c : cases) EXPECT_EQ(support::json::format_float_plain(c.value), c.text) << c.text;
}

TEST(JsonWriter, WrittenFloatsReadBackExactly) {
    for (double d : {0.1, 1.0 / 3, 2.5e-300, 6.02214076e23, 123456789.125}) {
        // Exact equality is intended; a last digit lost in writing would fail here.
        EXPECT_EQ(support::json::parse(format_float(d)).value().get<double>(), d);
    }
}

TEST(JsonWriter, NeverEmitsTextThatIsNotUtf8) {
    // Strings and member names alike; each ill-formed sequence becomes one U+FFFD, valid text is untouched.
    Value v = Value::object();
    // E2 82 is the start of a three-byte character cut short and counts as one sequence. C0 can
    // start nothing, and ED cannot be followed by A0, so in those strings every byte is replaced
    // on its own, giving two and three marks.
    v["title"] = "Caf\xE9 \xE2\x82 \xF0\x9F\x8E\xA5";
    v["Caf\xE9"] = Value::array({"\xC0\xAF", "\xED\xA0\x80", "ok \xC3\xA9"});
    const std::string written = write(v);
    EXPECT_EQ(written,
              "{\"title\":\"Caf\xEF\xBF\xBD \xEF\xBF\xBD \xF0\x9F\x8E\xA5\",\"Caf\xEF\xBF\xBD\":"
              "[\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok \xC3\xA9\"]}");
    EXPECT_TRUE(support::json::is_valid_utf8(written));
    EXPECT_TRUE(support::json::parse(write(v, support::json::Layout::pretty)).has_value());
}

}  // namespace
