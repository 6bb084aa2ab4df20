// The real program under a private X server and session bus, driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>
#include <thread>

#include "e2e_session.hpp"
#include "support/process.hpp"
#include "testing/services.hpp"

namespace {

#define REQUIRE_TOOLS() E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver", "xdotool", "xprop")

// The page's side of a command call: {ok, value} or {ok:false, error, kind} (kind: typeof the rejection).
std::string call(const std::string& cmd, const std::string& args) {
    return "const done = arguments[arguments.length - 1];"
           "window.__TARNEL_INTERNALS__.invoke(" + cmd + ", " + args + ")"
           ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e, kind: typeof e}));";
}

}  // namespace

TEST(WindowE2e, WindowShowsThePageUnderItsPolicyAndAnswersCommands) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();

    // Window "main": its title, size and minimum size as the X server sees them.
    auto id = env->run({"xdotool", "search", "--name", "^Tarnel for Tovani$"});
    ASSERT_TRUE(id && id->status.success()) << (id ? id->out : id.error());
    std::string window = id->out.substr(0, id->out.find('\n'));
    auto props = env->run({"xprop", "-id", window, "WM_NAME", "WM_WINDOW_ROLE", "WM_NORMAL_HINTS",
                           "_GTK_APPLICATION_ID"});
    ASSERT_TRUE(props.has_value());
    // The application id, with which a desktop shell matches the window to the program's desktop entry.
    EXPECT_NE(props->out.find("_GTK_APPLICATION_ID(UTF8_STRING) = \"dev.ombrel.tarnel\""), std::string::npos)
        << props->out;
    EXPECT_NE(props->out.find("WM_NAME(STRING) = \"Tarnel for Tovani\""), std::string::npos) << props->out;
    EXPECT_NE(props->out.find("WM_WINDOW_ROLE(STRING) = \"main\""), std::string::npos) << props->out;
    EXPECT_NE(props->out.find("minimum size: 760 by 600"), std::string::npos) << props->out;
    auto geometry = env->run({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry->out.find("Geometry: 1180x820"), std::string::npos) << geometry->out;

    // The page ran its script and styles under the policy, and the policy holds: no eval, no connections.
    auto page = session->execute(
        "let evalBlocked = false; try { eval('1'); } catch (e) { evalBlocked = true; }"
        "return {root: document.getElementById('root').childElementCount, sheets: document.styleSheets.length,"
        " evalBlocked, host: window.__TARNEL_HOST__, hostWritable:"
        " Object.getOwnPropertyDescriptor(window, '__TARNEL_HOST__').writable};");
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_GT((*page)["root"].get<int>(), 0);
    EXPECT_GE((*page)["sheets"].get<int>(), 1);
    EXPECT_TRUE((*page)["evalBlocked"].get<bool>());
    EXPECT_TRUE((*page)["host"].get<bool>());
    EXPECT_FALSE((*page)["hostWritable"].get<bool>());

    // A command round trip through the envelope, and a rejection with the plain sentence (a string, not an Error).
    auto listen = session->execute_async(call("'plugin:event|listen'", "{event: 'x', target: {kind: 'Any'}, handler: 1}"));
    ASSERT_TRUE(listen.has_value()) << listen.error();
    EXPECT_TRUE((*listen)["ok"].get<bool>()) << *listen;
    EXPECT_TRUE((*listen)["value"].is_number_integer()) << *listen;
    auto unknown = session->execute_async(call("'no_such_command'", "{}"));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE((*unknown)["ok"].get<bool>());
    EXPECT_EQ((*unknown)["error"], "command no_such_command not found");
    EXPECT_EQ((*unknown)["kind"], "string");

    // A call that does not come through the main frame's bridge is refused before any command runs.
    auto frame = session->execute_async(
        "const done = arguments[arguments.length - 1];"
        "const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';"
        "f.onload = () => f.contentWindow.webkit.messageHandlers.tarnel"
        "  .postMessage(JSON.stringify({cmd: 'plugin:event|listen', args: {}})).then(done, e => done('threw ' + e));"
        "document.body.appendChild(f);");
    ASSERT_TRUE(frame.has_value()) << frame.error();
    ASSERT_TRUE(frame->is_string()) << *frame;
    EXPECT_EQ(support::json::parse(frame->get<std::string>()).value()["error"],
              "Commands are accepted only from the main frame of the application's page.");

    // Navigating away from our origin is refused: the page stays.
    auto nav = session->execute("location.href = 'https://example.com/'; return true;");
    ASSERT_TRUE(nav.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto where = session->execute("return location.href;");
    ASSERT_TRUE(where.has_value());
    EXPECT_TRUE(where->get<std::string>().starts_with("tarnel-app://localhost/")) << *where;
}

// Each wait is for something to arrive. That nothing else arrives is read once a later event, one that travels
// the same way, has come: an extra event for a press, or one after an unlisten, would have come before it.
TEST(WindowE2e, ShortcutEventsReachListenersAndSecondStartForwardsItsLink) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();

    const auto record_id = session->listen("shortcut-record", "seenRecords");
    ASSERT_TRUE(record_id.has_value()) << record_id.error();
    const auto links_id = session->listen("deep-link://new-url", "seenLinks");
    ASSERT_TRUE(links_id.has_value()) << links_id.error();

    auto count = [&](const char* array) {
        auto v = session->execute(std::string("return window.") + array + ".length;");
        return v ? v->get<int>() : -1;
    };
    // A second start hands its link to the running instance and exits 0 without a window of its own.
    auto forward = [&](const std::string& link, int links_before) {
        auto second = env->run({TARNEL_PROGRAM, link}, e2e::busy_limit);
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(second->status.code, 0) << second->out;
        ASSERT_TRUE(e2e::eventually([&] { return count("seenLinks") == links_before + 1; }, e2e::busy_limit));
        auto seen = session->execute("return window.seenLinks[" + std::to_string(links_before) + "];");
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, support::json::Value::array({link}));
    };

    auto press = env->run({"xdotool", "key", "ctrl+shift+r"});
    ASSERT_TRUE(press && press->status.success());
    ASSERT_TRUE(e2e::eventually([&] { return count("seenRecords") == 1; }, e2e::busy_limit));
    auto payload = session->execute("return window.seenRecords[0];");
    EXPECT_TRUE(payload && payload->is_null());
    forward("tarnel://pair?code=ABCD-EFGH&mode=audio", 0);
    EXPECT_EQ(count("seenRecords"), 1) << "one press, one event";

    // After unlisten, a press reaches nobody who unlistened; a listener added since hears it.
    auto unlisten = session->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TARNEL_INTERNALS__.invoke('plugin:event|unlisten', {event: 'shortcut-record', eventId: " +
        std::to_string(*record_id) + "})"
        ".then(done, e => done('failed ' + e));");
    ASSERT_TRUE(unlisten && unlisten->is_null()) << (unlisten ? unlisten->dump() : unlisten.error());
    const auto later_id = session->listen("shortcut-record", "laterRecords");
    ASSERT_TRUE(later_id.has_value()) << later_id.error();
    press = env->run({"xdotool", "key", "ctrl+shift+r"});
    ASSERT_TRUE(press && press->status.success());
    ASSERT_TRUE(e2e::eventually([&] { return count("laterRecords") == 1; }, e2e::busy_limit));
    EXPECT_EQ(count("seenRecords"), 1);

    // Other argument lists are not links: the next link is the next one seen.
    auto web = env->run({TARNEL_PROGRAM, "https://example.com/"}, e2e::busy_limit);
    ASSERT_TRUE(web.has_value()) << web.error();
    EXPECT_EQ(web->status.code, 0) << web->out;
    forward("tarnel://pair?code=WXYZ-2345&mode=video", 1);
    auto windows = env->run({"xdotool", "search", "--name", "^Tarnel for Tovani$"});
    ASSERT_TRUE(windows.has_value()) << windows.error();
    EXPECT_EQ(std::count(windows->out.begin(), windows->out.end(), '\n'), 1) << windows->out;
}

TEST(WindowE2e, ShortcutHeldByAnotherProgramAbortsStartUp) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    o.out = support::Stdio::pipe;
    o.env = env->env();
    auto holder = support::spawn({TARNEL_GRAB_SHORTCUT}, o);
    ASSERT_TRUE(holder.has_value()) << holder.error();
    char buf[8] = {};
    ASSERT_GT(read(holder->stdout_fd(), buf, sizeof buf - 1), 0);

    auto started = env->run({TARNEL_PROGRAM}, e2e::busy_limit);
    holder->close_stdin();
    holder->wait();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->status.code, 101) << started->out;
    EXPECT_NE(started->out.find("Failed to setup app: Unable to register the shortcut CommandOrControl+Shift+R"),
              std::string::npos)
        << started->out;
}

// Closing the window as a window manager's close button does ends the program, through its own exit steps.
TEST(WindowE2e, ClosingTheWindowEndsTheProgram) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    support::SpawnOptions o;
    o.env = env->env();
    o.out = support::Stdio::pipe;
    o.err_to_out = true;
    auto program = support::spawn({TARNEL_PROGRAM}, o);
    ASSERT_TRUE(program.has_value()) << program.error();
    auto id = env->run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tarnel for Tovani$"},
                       e2e::busy_limit);
    ASSERT_TRUE(id && id->status.success()) << (id ? id->out : id.error());
    const std::string window = id->out.substr(0, id->out.find('\n'));
    auto closed = env->run({TARNEL_CLOSE_WINDOW, window});
    ASSERT_TRUE(closed && closed->status.success()) << (closed ? closed->out : closed.error());
    // Its output is read meanwhile (so a full pipe never holds it up) and shown when the test fails.
    std::string output;
    std::optional<support::ExitStatus> status;
    const auto deadline = std::chrono::steady_clock::now() + e2e::busy_limit;
    while (!(status = program->try_wait()) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{program->stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(program->stdout_fd(), buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    }
    if (!status) {
        program->kill();
        program->wait();
    }
    output += program->read_all_stdout();
    ASSERT_TRUE(status.has_value()) << "the program was still running " << e2e::busy_limit.count() << " s after its window closed:\n" << output;
    EXPECT_EQ(status->code, 0) << output;
}
