// The real window host under X: a setup hook that fails, whatever it throws, ends start-up with exit code 101.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "framework/host.hpp"
#include "testing/services.hpp"

using namespace framework;

namespace {

struct Odd {};

int run_host_with_setup(std::function<std::expected<void, std::string>(Host&)> setup, int round) {
    static const AssetEntry entries[] = {{"/index.html", {}, 0}};
    static const AssetTable table{entries, {}, {}};
    auto loop = make_glib_event_loop();
    App app = App::create(AppOptions{"dev.example.hostsetup", loop, nullptr});
    auto dispatcher = std::make_shared<Dispatcher>(app, CommandTable{}, Permissions::build({}));
    HostSettings s;
    // Our own application id per run: another test process must not be taken for a first instance.
    s.identifier = "dev.example.hostsetup.p" + std::to_string(::getpid()) + "r" + std::to_string(round);
    s.product_name = "Host setup test";
    s.window.title = "Host setup test";
    s.asset_scheme = "tarnel-test";
    s.assets = &table;
    HostHooks hooks;
    hooks.setup = std::move(setup);
    Host host(std::move(s), app, dispatcher, std::move(hooks));
    char arg0[] = "host_setup_test";
    char* argv[] = {arg0, nullptr};
    return host.run(1, argv);
}

}  // namespace

TEST(HostSetup, AFailingSetupHookEndsStartUpWithItsText) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        TARNEL_SERVICE_MISSING() << "needs an X display and a session bus (run under scripts/with-test-services)";
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>(Host&)> setup;
        std::string message;
    };
    const Case cases[] = {
        {"error value", [](Host&) -> std::expected<void, std::string> { return std::unexpected(std::string("no shortcut")); },
         "Failed to setup app: no shortcut"},
        {"standard exception", [](Host&) -> std::expected<void, std::string> { throw std::runtime_error("broken"); },
         "Failed to setup app: broken"},
        {"other exception", [](Host&) -> std::expected<void, std::string> { throw Odd{}; },
         "Failed to setup app: unknown exception"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        int code = run_host_with_setup(c.setup, round++);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 101);
        EXPECT_NE(err.find(c.message + "\n"), std::string::npos) << err;
    }
}
