// The watched-window probe: its matching rules, and the session's real windows on the private Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "meeting/start.hpp"
#include "testing/services.hpp"

namespace {

using Titles = std::expected<std::vector<std::string>, std::string>;

meeting::WindowTitles titles(Titles answer) {
    return [answer] { return answer; };
}

TEST(WatchedWindowProbe, MatchesLowerCasedTitlesAsTheyAreWatched) {
    const std::vector<std::string> open = {"Editor", "Weekly STANDUP - Meet", "\xC3\x89QUIPE produit"};
    struct Case {
        const char* watched;  // as the probe holds it: lower-cased, white space kept
        bool open;
    } cases[] = {
        {"standup", true},
        {" standup ", true},    // spaces around it are part of what is watched
        {"  standup", false},   // ... and must be in the title too
        {"\xC3\xA9quipe", true},  // full Unicode lower-casing of the title
        {"retro", false},
        {"", true},             // an empty text matches any window
    };
    for (const auto& c : cases) EXPECT_EQ(meeting::watched_window_open(c.watched, titles(open)), c.open) << c.watched;
    EXPECT_FALSE(meeting::watched_window_open("", titles(std::vector<std::string>{})));
    // Not knowing which windows are open keeps the meeting going.
    EXPECT_TRUE(meeting::watched_window_open("standup", titles(std::unexpected(std::string("no display")))));
}

TEST(WatchedWindowProbe, LowerCasingIsFullUnicodeAndLocaleFree) {
    EXPECT_EQ(meeting::lowercase("Zoom MEETING"), "zoom meeting");
    EXPECT_EQ(meeting::lowercase("\xC3\x89QUIPE"), "\xC3\xA9quipe");           // É
    EXPECT_EQ(meeting::lowercase("\xC4\xB0stanbul"), "i\xCC\x87stanbul");      // İ becomes i and a combining dot
    EXPECT_EQ(meeting::lowercase("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1");
}

// With no lister given, the probe looks at the session's windows: one that appears and goes is seen doing so.
TEST(WatchedWindowProbe, SeesTheSessionsWindows) {
    if (!std::getenv("DISPLAY")) TARNEL_SERVICE_MISSING() << "no X display (run inside scripts/with-test-services)";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::string title = "Planning call " + std::to_string(::getpid());
    const std::string watched = "planning call " + std::to_string(::getpid());
    EXPECT_FALSE(meeting::watched_window_open(watched));
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    auto* name = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 12, "_NET_WM_NAME"), nullptr);
    auto* utf8 = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "UTF8_STRING"), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name->atom, utf8->atom, 8, title.size(), title.data());
    std::free(name);
    std::free(utf8);
    xcb_map_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_TRUE(meeting::watched_window_open(watched));
    xcb_destroy_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_FALSE(meeting::watched_window_open(watched));
    xcb_disconnect(c);
}

}  // namespace
