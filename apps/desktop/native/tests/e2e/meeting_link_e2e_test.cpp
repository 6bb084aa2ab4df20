// Pairing through the real window: a tarnel://pair link given to a second start reaches the running page, and
// a code redeemed at the fake meetings service pairs the program until Disconnect, across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
    ASSERT_TRUE(e2e::eventually([&] { return count() == 1; }, std::chrono::seconds(5)));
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

    // A link with a mode the program does not know is dropped without a trace.
    auto bad = env->run({TARNEL_PROGRAM, "tarnel://pair?code=WXYZ6789&mode=screen"});
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status.code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(same(*session->execute_async(call("meeting_pending_link", "{}")), Value{{"ok", true}, {"value", nullptr}}));
}

TEST(MeetingLinkE2e, APairingMadeInTheWindowSurvivesARestartAndDisconnectRemovesIt) {
    REQUIRE_TOOLS();
    if (std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) {
        TARNEL_SERVICE_MISSING() << "gnome-keyring-daemon is missing";
    }
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();

    // The environment's bus gets a keyring of its own, unlocked.
    support::SpawnOptions keyring_options;
    keyring_options.in = support::Stdio::pipe;
    keyring_options.env = env->env();
    auto keyring = support::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                  keyring_options);
    ASSERT_TRUE(keyring.has_value()) << keyring.error();
    (void)keyring->write_stdin("e2e-keyring");
    keyring->close_stdin();
    std::filesystem::path home;
    for (const auto& e : env->env()) {
        if (e.starts_with("HOME=")) home = e.substr(5);
    }
    ASSERT_TRUE(e2e::eventually([&] { return std::filesystem::exists(home / ".local/share/keyrings/login.keyring"); }));

    // The test build's service address is the fake service on its fixed port.
    support::SpawnOptions fake_options;
    fake_options.in = support::Stdio::pipe;
    fake_options.out = support::Stdio::pipe;
    auto fake = support::spawn({TARNEL_FAKE_MEETINGS_SERVICE, "--exit-on-stdin-eof", "--port", "47462",
                                "--pairing-code", "ABCD-2345"},
                               fake_options);
    ASSERT_TRUE(fake.has_value()) << fake.error();
    char port[16] = {};
    if (::read(fake->stdout_fd(), port, sizeof port - 1) <= 0) {
        keyring->kill();
        keyring->wait();
        FAIL() << "port 47462 is taken: the fake meetings service cannot listen on the test build's address";
    }

    const std::string record = (home / ".local/share/dev.ombrel.tarnel/meeting-device.json").string();
    Value paired;
    {
        auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_TRUE(same(*session->execute_async(call("meeting_device", "{}")), Value{{"ok", true}, {"value", nullptr}}));
        auto wrong = session->execute_async(call("meeting_pair", "{code: 'ZZZZ-9999'}"));
        ASSERT_TRUE(wrong.has_value()) << wrong.error();
        EXPECT_TRUE(same(*wrong, Value{{"ok", false}, {"error", "That code is wrong, already used or expired."}}));
        auto pair = session->execute_async(call("meeting_pair", "{code: 'ABCD-2345'}"));
        ASSERT_TRUE(pair.has_value()) << pair.error();
        ASSERT_TRUE((*pair)["ok"].get<bool>()) << *pair;
        paired = (*pair)["value"];
        EXPECT_EQ(paired["serverUrl"], "http://127.0.0.1:47462");
        EXPECT_EQ(paired["pairingKind"], "staff_client");
        EXPECT_TRUE(std::filesystem::exists(record));
    }
    {
        auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_TRUE(same(*session->execute_async(call("meeting_device", "{}")), Value{{"ok", true}, {"value", paired}}));
        EXPECT_TRUE(same(*session->execute_async(call("meeting_unpair", "{}")), Value{{"ok", true}, {"value", nullptr}}));
        EXPECT_TRUE(same(*session->execute_async(call("meeting_device", "{}")), Value{{"ok", true}, {"value", nullptr}}));
        EXPECT_FALSE(std::filesystem::exists(record));
    }
    // The token went with the pairing.
    auto lookup = env->run({"secret-tool", "lookup", "service", "tarnel-desktop", "username", "meeting-device-token"});
    if (lookup.has_value()) EXPECT_FALSE(lookup->status.success()) << lookup->out;
    fake->close_stdin();
    fake->wait_for(std::chrono::seconds(5));
    keyring->kill();
    keyring->wait();
}
