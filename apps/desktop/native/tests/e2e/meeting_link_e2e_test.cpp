// Pairing links through the real window: a tarnel://pair link given to a first or a second start reaches the page.
#include <gtest/gtest.h>
#include <thread>

#include "e2e_session.hpp"
#include "testing/services.hpp"

namespace {

using support::json::Value;

#define REQUIRE_TOOLS() E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver", "xdotool", "xwininfo")

// The page's side of a command call: {ok, value} or {ok:false, error}.
std::string call(const std::string& cmd, const std::string& args) {
    return "const done = arguments[arguments.length - 1];"
           "window.__TARNEL_INTERNALS__.invoke('" + cmd + "', " + args + ")"
           ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));";
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// WebDriver hands objects back without their key order: compare as unordered JSON.
::testing::AssertionResult same(const Value& actual, const Value& expected) {
    if (nlohmann::json::parse(actual.dump()) == nlohmann::json::parse(expected.dump())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual.dump() << " is not " << expected.dump();
}

}  // namespace

TEST(MeetingLinkE2e, ASecondStartsPairingLinkReachesThePageOnceAndTheWindowComesForward) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();

    auto subscribed = session->listen("note-taker-request", "requests");
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error();

    // Focus elsewhere (the root window), so "forward" is something the link has to do.
    auto window = env->run({"xdotool", "search", "--name", "^Tarnel for Tovani$"});
    ASSERT_TRUE(window && window->status.success()) << (window ? window->out : window.error());
    const std::string window_id = first_line(window->out);
    auto root = env->run({"xdotool", "search", "--maxdepth", "0", "--name", ""});
    if (root && root->status.success() && !root->out.empty()) {
        (void)env->run({"xdotool", "windowfocus", first_line(root->out)});
    }

    auto second = env->run({TARNEL_PROGRAM, "tarnel://pair?code=abcd+23-45&mode=video&title=Weekly%20sync"});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->status.code, 0) << second->out;
    auto count = [&] {
        auto v = session->execute("return window.requests.length;");
        return v ? v->get<int>() : -1;
    };
    ASSERT_TRUE(e2e::eventually([&] { return count() == 1; }));
    const Value expected = {{"code", "ABCD-2345"}, {"mode", "video"}, {"title", "Weekly sync"}};
    // The page sees the payload with its keys in order.
    EXPECT_EQ(*session->execute("return JSON.stringify(window.requests[0]);"),
              R"({"code":"ABCD-2345","mode":"video","title":"Weekly sync"})");

    auto focused = env->run({"xdotool", "getwindowfocus"});
    ASSERT_TRUE(focused && focused->status.success());
    EXPECT_EQ(std::stoul(first_line(focused->out)), std::stoul(window_id)) << "window \"main\" has the focus";
    auto map = env->run({"xwininfo", "-id", window_id});
    ASSERT_TRUE(map.has_value());
    EXPECT_NE(map->out.find("Map State: IsViewable"), std::string::npos) << map->out;

    // The page takes the request once.
    auto taken = session->execute_async(call("meeting_pending_link", "{}"));
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_TRUE(same(*taken, Value{{"ok", true}, {"value", expected}}));
    auto again = session->execute_async(call("meeting_pending_link", "{}"));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(same(*again, Value{{"ok", true}, {"value", nullptr}}));

    // A link with a mode the program does not know is dropped without a trace: the next request the page
    // sees is the next good link's (a request for the bad one would have come first).
    auto bad = env->run({TARNEL_PROGRAM, "tarnel://pair?code=WXYZ6789&mode=screen"});
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status.code, 0);

    // Launchers and shells pass a link as written: blanks inside it and a line break after it.
    auto raw = env->run({TARNEL_PROGRAM, "tarnel://pair?code=wxyz 6789&title=Weekly sync\n"});
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_EQ(raw->status.code, 0) << raw->out;
    ASSERT_TRUE(e2e::eventually([&] { return count() >= 2; }));
    EXPECT_EQ(*session->execute("return JSON.stringify(window.requests[1]);"),
              R"({"code":"WXYZ-6789","mode":"audio","title":"Weekly sync"})");
    EXPECT_EQ(count(), 2);
}

TEST(MeetingLinkE2e, AFirstStartsPairingLinkAsALauncherPassesItIsOfferedOnThePage) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    // The program is started with the link as its only argument (the harness adds its own --automation),
    // blanks inside the link as a launcher passes them. The page is not listening yet when the start-up
    // hands the link on: it takes the request when it mounts and offers it.
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM, {"tarnel://pair?code=abcd 2345&mode=video&title=Weekly sync"});
    ASSERT_TRUE(session.has_value()) << session.error();
    auto text = [&] {
        auto v = session->execute("return document.body.innerText;");
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    ASSERT_TRUE(e2e::eventually([&] { return text().find("Add note taker?") != std::string::npos; }))
        << text();
    EXPECT_NE(text().find("(video + transcript)"), std::string::npos) << text();
    // The page took the one request there was.
    EXPECT_TRUE(same(*session->execute_async(call("meeting_pending_link", "{}")), Value{{"ok", true}, {"value", nullptr}}));
}
