// The program that `make run` builds (optimised, not sanitized), started once as a user starts it: its window
// opens and its page answers a command. The test build's own program is not this one: an optimised build can
// fail where the sanitized one compiles and runs, so `make run-check` builds it and points this test at it
// through TARNEL_RUN_BUILD_PROGRAM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_session.hpp"
#include "testing/services.hpp"

namespace {

#define REQUIRE_TOOLS() E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver", "xdotool")

TEST(RunBuildE2e, TheProgramUsersRunOpensItsWindowAndItsPageAnswersACommand) {
    REQUIRE_TOOLS();
    const char* program = std::getenv("TARNEL_RUN_BUILD_PROGRAM");
    ASSERT_TRUE(program && *program) << "TARNEL_RUN_BUILD_PROGRAM names no program (make run-check sets it)";
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, program);
    ASSERT_TRUE(session.has_value()) << session.error();

    auto id = env->run({"xdotool", "search", "--name", "^Tarnel for Tovani$"});
    ASSERT_TRUE(id && id->status.success()) << (id ? id->out : id.error());

    // A command of the program's own, through the page's bridge: a fresh data folder has no recordings.
    auto answer = session->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TARNEL_INTERNALS__.invoke('list_projects', {})"
        ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE((*answer)["ok"].get<bool>()) << *answer;
    EXPECT_TRUE((*answer)["value"].is_array()) << *answer;
}

}  // namespace
