// Runs against the X server in $DISPLAY (Xvfb under scripts/with-test-services), with no window manager: the
// windows come from the root's children.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "platform/desktop_sources.hpp"
#include "support/json.hpp"
#include "testing/services.hpp"

namespace {

// Checks how windows and monitors are listed by creating real X windows on the test's own xcb
// connection and then asking the platform functions what they see. The fixture opens the
// connection and finds the first screen, and its helpers build windows with chosen titles, process
// ids and states. Requests on that connection are only queued or sent, so a test calls sync()
// after its last change and before listing. Results are matched by window handle, since the server
// may hold other windows too. The last test needs no server and checks the error text for a
// display that cannot be opened.
class DesktopSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) TARNEL_SERVICE_MISSING() << "no X display (run inside scripts/with-test-services)";
        c_ = xcb_connect(nullptr, nullptr);
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for separately; TearDown still disconnects it, which also frees a failed one.
        if (int e = xcb_connection_has_error(c_)) TARNEL_SERVICE_MISSING() << "cannot connect to the X display (xcb error " << e << ")";
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    // Closing the connection makes the server destroy the windows this client created, so one
    // test's windows do not stay for the next. c_ is still null if SetUp stopped before
    // connecting.
    void TearDown() override {
        if (c_) xcb_disconnect(c_);
    }

    // The 0 asks the server to create the atom if it does not exist yet, so the result does not
    // depend on what other clients interned before. Each call waits for a reply, which xcb
    // allocates and the caller frees.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    }

    // A mapped top-level window with a UTF-8 title; `pid` 0 leaves _NET_WM_PID unset.
    xcb_window_t make_window(const std::string& title, int x, int y, int w, int h, std::uint32_t pid = 0,
                             bool hidden = false, bool map = true) {
        xcb_window_t win = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, 0, nullptr);
        // With format 8 the length counts bytes, so the title goes in exactly as given, even when
        // it is not valid UTF-8.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            title.size(), title.data());
        if (pid) xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        if (hidden) {
            xcb_atom_t state = atom("_NET_WM_STATE_HIDDEN");
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
        }
        if (map) xcb_map_window(c_, win);
        // Flushing sends the requests but does not wait until the server has handled them; sync()
        // does that.
        xcb_flush(c_);
        windows_.push_back(win);
        return win;
    }

    // The server handles one connection's requests in order, so once this reply arrives every
    // earlier window and property change has been carried out. Without it a listing could run
    // before the windows exist.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::vector<xcb_window_t> windows_;
};

// The pointer refers into the list itself, so it is good only while that list lives unchanged, and
// it can be subtracted from list.data() to get a position. A window that is not listed gives null.
const platform::WindowInfo* find(const std::vector<platform::WindowInfo>& list, xcb_window_t w) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& i) { return i.handle == w; });
    return it == list.end() ? nullptr : &*it;
}

TEST_F(DesktopSourcesTest, MonitorsCoverTheScreen) {
    auto monitors = platform::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_FALSE(monitors->empty());
    const auto& m = monitors->front();
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.y, 0);
    EXPECT_EQ(m.width, screen_->width_in_pixels);
    EXPECT_EQ(m.height, screen_->height_in_pixels);
    EXPECT_FALSE(m.name.empty());
}

TEST_F(DesktopSourcesTest, ListsOtherProgramsWindowsTopmostFirst) {
    // Any number other than our own will do to make a window look like another program's; the
    // process need not exist.
    const std::uint32_t other_pid = static_cast<std::uint32_t>(::getpid()) + 1;
    auto lower = make_window("Lower \xC3\xA9", 10, 20, 300, 200, other_pid);
    // The spaces at both ends must survive in the title, and with no process id set the window
    // must still be listed. It is created after the lower one, so it is stacked above it.
    auto upper = make_window(" Notes ", 50, 60, 320, 240);
    auto ours = make_window("Our own window", 0, 0, 100, 100, static_cast<std::uint32_t>(::getpid()));
    auto hidden = make_window("Minimized", 0, 0, 100, 100, 0, true);
    auto unmapped = make_window("Withdrawn", 0, 0, 100, 100, 0, false, false);
    // Panels and the desktop itself are no application windows.
    auto dock = make_window("Panel", 0, 0, 1280, 30);
    auto desktop = make_window("Desktop", 0, 0, 1280, 800);
    for (auto [win, type] : {std::pair{dock, "_NET_WM_WINDOW_TYPE_DOCK"}, std::pair{desktop, "_NET_WM_WINDOW_TYPE_DESKTOP"}}) {
        xcb_atom_t a = atom(type);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &a);
    }
    sync();

    auto list = platform::list_windows();
    ASSERT_TRUE(list) << list.error();
    auto* lo = find(*list, lower);
    auto* up = find(*list, upper);
    ASSERT_TRUE(lo && up);
    EXPECT_EQ(lo->title, "Lower \xC3\xA9");
    EXPECT_EQ(up->title, " Notes ");
    EXPECT_EQ(lo->x, 10);
    EXPECT_EQ(lo->y, 20);
    EXPECT_EQ(lo->width, 300u);
    EXPECT_EQ(lo->height, 200u);
    // Both differences are positions in the list, and the window stacked higher must have the
    // smaller one, for example 0 against 1.
    EXPECT_LT(up - list->data(), lo - list->data()) << "topmost first";
    EXPECT_EQ(find(*list, ours), nullptr);
    EXPECT_EQ(find(*list, unmapped), nullptr);
    EXPECT_EQ(find(*list, dock), nullptr);
    EXPECT_EQ(find(*list, desktop), nullptr);
    // Hidden but mapped: reported as minimized, for the caller to leave out.
    auto* hid = find(*list, hidden);
    ASSERT_NE(hid, nullptr);
    EXPECT_TRUE(hid->minimized);
}

TEST_F(DesktopSourcesTest, TitlesThatAreNotUtf8ReachTheListAsUtf8) {
    const std::uint32_t other_pid = static_cast<std::uint32_t>(::getpid()) + 1;
    // _NET_WM_NAME claims UTF-8 but holds Latin-1 bytes.
    auto mislabelled = make_window("Caf\xE9 au lait", 0, 0, 100, 100, other_pid);
    // Only WM_NAME: typed STRING (Latin-1), and typed UTF8_STRING with bytes that are not.
    auto latin1 = make_window("", 0, 0, 100, 100, other_pid);
    // The empty titles still set an empty _NET_WM_NAME, which the loop deletes so that WM_NAME is
    // the only title these two windows have.
    auto broken = make_window("", 0, 0, 100, 100, other_pid);
    for (auto [win, type, bytes] : {std::tuple{latin1, xcb_atom_t{XCB_ATOM_STRING}, std::string("Caf\xE9")},
                                    std::tuple{broken, atom("UTF8_STRING"), std::string("\xFF\xFE ok \xE2\x82")}}) {
        xcb_delete_property(c_, win, atom("_NET_WM_NAME"));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, type, 8, bytes.size(), bytes.data());
    }
    sync();

    auto list = platform::list_windows();
    ASSERT_TRUE(list) << list.error();
    // The byte E9 opens a three-byte UTF-8 sequence, but a space follows, so it alone becomes one
    // U+FFFD (EF BF BD). Read as Latin-1 it is a real letter and becomes C3 A9. In the last title
    // FF and FE give one replacement each, and the cut-off pair E2 82 gives a single one.
    for (auto [win, title] : {std::pair{mislabelled, "Caf\xEF\xBF\xBD au lait"}, std::pair{latin1, "Caf\xC3\xA9"},
                              std::pair{broken, "\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD"}}) {
        auto* w = find(*list, win);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->title, title);
    }
    auto titles = platform::list_session_window_titles();
    ASSERT_TRUE(titles) << titles.error();
    for (const auto& t : *titles) EXPECT_TRUE(support::json::is_valid_utf8(t)) << t;
}

TEST(DesktopSourcesNoDisplay, FailsWithClearText) {
    const char* old = std::getenv("DISPLAY");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("DISPLAY", ":9999", 1);
    auto monitors = platform::list_monitors();
    // The variable is restored before the assertions, because a failing ASSERT returns at once and
    // would leave the wrong display set.
    if (old) ::setenv("DISPLAY", saved.c_str(), 1);
    else ::unsetenv("DISPLAY");
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error(), "Cannot open the X display :9999");
}

}  // namespace
