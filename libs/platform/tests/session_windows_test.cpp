// The session-wide window listing, against a private Xvfb per test: the test plays the window manager by setting
// the root's EWMH properties itself, which must not leak into the shared X server other tests use.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_sources.hpp"
#include "support/process.hpp"
#include "testing/services.hpp"

namespace {

class SessionWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        support::SpawnOptions options;
        options.out = support::Stdio::pipe;
        options.err = support::Stdio::null;
        auto xvfb = support::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                                   options);
        if (!xvfb) TARNEL_SERVICE_MISSING() << "no Xvfb: " << xvfb.error();
        xvfb_.emplace(std::move(*xvfb));
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{xvfb_->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) TARNEL_SERVICE_MISSING() << "Xvfb did not report its display";
            char buf[32];
            const ssize_t n = ::read(xvfb_->stdout_fd(), buf, sizeof buf);
            if (n <= 0) TARNEL_SERVICE_MISSING() << "Xvfb ended before reporting its display";
            line.append(buf, static_cast<std::size_t>(n));
        }
        // Each test runs in a process of its own, so the listing's connection follows DISPLAY here.
        const std::string display = ":" + line.substr(0, line.find('\n'));
        ::setenv("DISPLAY", display.c_str(), 1);
        c_ = xcb_connect(display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c_), 0);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    void TearDown() override {
        if (c_) xcb_disconnect(c_);
        if (xvfb_) {
            xvfb_->kill();
            xvfb_->wait();
        }
    }

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    }
    void cardinal(xcb_window_t w, const char* name, xcb_atom_t type, std::vector<std::uint32_t> values) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(name), type, 32, values.size(), values.data());
    }
    // A top-level window (or a child of `parent`); an empty title sets none.
    xcb_window_t window(const std::string& title, bool map, bool override_redirect = false,
                        xcb_window_t parent = 0) {
        xcb_window_t w = xcb_generate_id(c_);
        const std::uint32_t values[] = {override_redirect ? 1u : 0u};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent ? parent : screen_->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
        if (!title.empty())
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                                title.size(), title.data());
        if (map) xcb_map_window(c_, w);
        return w;
    }
    void wm_state(xcb_window_t w, std::uint32_t state) {
        cardinal(w, "WM_STATE", atom("WM_STATE"), {state, 0});
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    static bool has(const std::vector<std::string>& titles, const std::string& title) {
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    }

    std::optional<support::Child> xvfb_;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// A window manager unmaps the windows of the desktops not shown; they are still open, and a meeting window moved
// there must still be found.
TEST_F(SessionWindowsTest, WithAWindowManagerEveryManagedWindowOnEveryDesktopCounts) {
    auto here = window("Standup - Meet", true);
    auto elsewhere = window("Planning - Zoom", false);
    auto minimized = window("Retro - Teams", false);
    auto unmanaged = window("A menu", true);
    cardinal(here, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0});
    cardinal(elsewhere, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {1});
    cardinal(minimized, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0});
    wm_state(elsewhere, 1);
    wm_state(minimized, 3);
    cardinal(minimized, "_NET_WM_STATE", XCB_ATOM_ATOM, {atom("_NET_WM_STATE_HIDDEN")});
    cardinal(screen_->root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {0});
    cardinal(screen_->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, {here, elsewhere, minimized});
    (void)unmanaged;
    sync();

    auto titles = platform::list_session_window_titles();
    ASSERT_TRUE(titles) << titles.error();
    EXPECT_EQ(*titles, (std::vector<std::string>{"Standup - Meet", "Planning - Zoom", "Retro - Teams"}));

    // The screen recorder's listing shows the current desktop only: the reason for a listing of its own.
    auto shown = platform::list_windows();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_FALSE(std::any_of(shown->begin(), shown->end(), [](auto& w) { return w.title == "Planning - Zoom"; }));
}

TEST_F(SessionWindowsTest, WithoutAWindowManagerShownAndIconifiedWindowsCount) {
    window("Shown", true);
    window("Withdrawn", false);
    wm_state(window("Iconified", false), 3);
    window("Tooltip", true, /*override_redirect=*/true);
    window("", true);  // no title: nothing to match
    // A frame of a reparenting window manager without EWMH: the title is on the client inside.
    auto frame = window("", false);
    auto client = window("Framed client", true, false, frame);
    wm_state(client, 3);
    sync();

    auto titles = platform::list_session_window_titles();
    ASSERT_TRUE(titles) << titles.error();
    EXPECT_TRUE(has(*titles, "Shown"));
    EXPECT_TRUE(has(*titles, "Iconified"));
    EXPECT_TRUE(has(*titles, "Framed client"));
    EXPECT_FALSE(has(*titles, "Withdrawn"));
    EXPECT_FALSE(has(*titles, "Tooltip"));
    EXPECT_EQ(titles->size(), 3u);
}

TEST(SessionWindowsNoDisplay, FailsWithClearText) {
    ::setenv("DISPLAY", ":9998", 1);
    auto titles = platform::list_session_window_titles();
    ASSERT_FALSE(titles);
    EXPECT_EQ(titles.error(), "Cannot open the X display :9998");
}

}  // namespace
