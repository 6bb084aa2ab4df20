/*
 * Checks how capture sources are listed and how their ids are read back. Listing turns monitors
 * and windows into entries whose id holds the kind, a number and the rectangle, and parsing gets
 * the rectangle out of such an id again, so both sides must keep to one format. The text helpers
 * tested last deal with Unicode white space and count characters rather than bytes. The tests pass
 * in their own monitor and window lists, so no display is needed.
 */
#include <gtest/gtest.h>

#include <variant>

#include "lib/capture.hpp"

using lib::CaptureRect;

// An id has exactly six fields: kind, id, x, y, width, height. A wrong kind or field count gives
// the general error; after that the numbers are checked from left to right, so "monitor:1:x:y:w:h"
// reports x alone. The second field may be empty or no number. Positions are signed 32-bit and
// sizes unsigned: width 4294967295 passes, 4294967296 does not. A leading plus is accepted, a
// space is not, and a size of zero is allowed.
TEST(ParseCaptureSource, AcceptsIdsAndReportsTheFirstBadField) {
    struct Case {
        std::string id;
        // Holds the rectangle when the id must parse, or the exact error text when it must be
        // refused.
        std::variant<CaptureRect, std::string> want;
    };
    const std::vector<Case> cases = {
        {"monitor:1:0:0:1920:1080", CaptureRect{0, 0, 1920, 1080}},
        {"window:5:+10:-20:+640:480", CaptureRect{10, -20, 640, 480}},
        {"monitor::0:0:1920:1080", CaptureRect{0, 0, 1920, 1080}},
        {"monitor:99:-1920:0:1920:1080", CaptureRect{-1920, 0, 1920, 1080}},
        {"window:x:-2147483648:2147483647:4294967295:0", CaptureRect{INT32_MIN, INT32_MAX, UINT32_MAX, 0}},
        {"screen:1:0:0:1920:1080", "Invalid capture source"},
        {"Monitor:1:0:0:1920:1080", "Invalid capture source"},
        {"monitor:1:0:0:1920", "Invalid capture source"},
        {"monitor:1:0:0:1920:1080:", "Invalid capture source"},
        {"", "Invalid capture source"},
        {"monitor:1:x:y:w:h", "Invalid monitor x"},
        {"monitor:1: 0:0:1:1", "Invalid monitor x"},
        {"monitor:1::0:1:1", "Invalid monitor x"},
        {"monitor:1:-:0:1:1", "Invalid monitor x"},
        {"monitor:1:0:2147483648:1:1", "Invalid monitor y"},
        {"monitor:1:0:0:-1:480", "Invalid monitor width"},
        {"monitor:1:0:0:4294967296:1", "Invalid monitor width"},
        {"monitor:1:0:0:1:1 ", "Invalid monitor height"},
        {"monitor:1:0:0:1:99999999999999999999", "Invalid monitor height"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto got = lib::parse_capture_source(c.id);
        if (auto* rect = std::get_if<CaptureRect>(&c.want)) {
            // ASSERT leaves the test at the first wrong outcome, because reading `*got` below
            // needs a value.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *rect);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), std::get<std::string>(c.want));
        }
    }
}

// Monitors keep their order and come before the windows, which keep theirs.
TEST(CaptureCapabilities, MonitorsFirstThenListableWindowsWithExactJson) {
    std::vector<platform::MonitorInfo> monitors = {{7, -1920, 0, 1920, 1080, "Left"}, {8, 0, 0, 2560, 1440, "Main"}};
    // Windows 12 and 13 drop out because their titles are only white space, and 14 because its
    // flag is true, though it has a title. Windows 11 and 16 differ in nothing but their number,
    // and both stay.
    std::vector<platform::WindowInfo> windows = {
        {11, " Notes ", false, 10, 20, 300, 200},
        {12, "   ", false, 0, 0, 10, 10},
        {13, "\xE3\x80\x80\xC2\xA0", false, 0, 0, 10, 10},  // ideographic and no-break spaces only
        {14, "Hidden", true, 0, 0, 10, 10},
        {15, "Notes", false, 5, 5, 40, 30},
        {16, " Notes ", false, 10, 20, 300, 200},  // same title twice: two sources
    };
    auto caps = lib::build_capabilities("linux", monitors, windows);
    ASSERT_TRUE(caps);
    auto text = support::json::to_text(*caps);
    ASSERT_TRUE(text);
    // The text is compared as a whole, so key order counts too. " Notes " keeps its outer spaces:
    // a title is trimmed to see whether it is blank, not for display.
    EXPECT_EQ(*text,
              R"({"platform":"linux","permissionGuidance":[],"sources":[)"
              R"({"id":"monitor:7:-1920:0:1920:1080","name":"Left","kind":"MONITOR"},)"
              R"({"id":"monitor:8:0:0:2560:1440","name":"Main","kind":"MONITOR"},)"
              R"({"id":"window:11:10:20:300:200","name":" Notes ","kind":"WINDOW"},)"
              R"({"id":"window:15:5:5:40:30","name":"Notes","kind":"WINDOW"},)"
              R"({"id":"window:16:10:20:300:200","name":" Notes ","kind":"WINDOW"}]})");
    // The negative x puts a minus sign inside the id, and it must survive the way back through the
    // parser.
    auto back = lib::parse_capture_source(caps->sources[0].id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->x, -1920);
}

TEST(CaptureCapabilities, WindowsAreOptionalMonitorsAreNot) {
    std::vector<platform::MonitorInfo> monitors = {{1, 0, 0, 800, 600, "M"}};
    // A failed window list still gives an answer, with the monitors alone and without the error
    // text "no list".
    auto no_windows = lib::build_capabilities("windows", monitors, std::unexpected(std::string("no list")));
    ASSERT_TRUE(no_windows);
    EXPECT_EQ(no_windows->sources.size(), 1u);
    EXPECT_EQ(no_windows->permissionGuidance,
              std::vector<std::string>{"Allow microphone and camera access in Windows Privacy & security settings."});
    // A failed monitor list fails the whole call, and its error text is passed on unchanged.
    auto failed = lib::build_capabilities("linux", std::unexpected(std::string("Cannot open the X display :9")),
                                          std::vector<platform::WindowInfo>{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Cannot open the X display :9");
}

TEST(TrimWhiteSpace, TrimsUnicodeSpaceAtBothEndsOnly) {
    EXPECT_EQ(lib::trim_white_space("  a b\t\n"), "a b");
    // U+2003 is removed at the start and U+3000 at the end, while the U+2003 between the two
    // letters stays.
    EXPECT_EQ(lib::trim_white_space("\xE2\x80\x83x\xE2\x80\x83y\xE3\x80\x80"), "x\xE2\x80\x83y");
    EXPECT_EQ(lib::trim_white_space("\xC2\xA0"), "");
    // Letters of two bytes at both ends must come through whole.
    EXPECT_EQ(lib::trim_white_space("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    // Seven bytes make three characters here: two for the first, one for "t" and four for the
    // last.
    EXPECT_EQ(lib::count_scalar_values("\xC3\xA9t\xF0\x9F\x98\x80"), 3u);
}
