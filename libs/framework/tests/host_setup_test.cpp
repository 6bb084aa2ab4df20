// The real window host under X: a setup hook that fails, whatever it throws, ends start-up with exit code 101;
// the font configuration reaches the web process and no other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "framework/host.hpp"
#include "support/files.hpp"
#include "testing/services.hpp"

using namespace framework;

namespace {

// Does not derive from std::exception, so a handler for standard exceptions misses it and there is
// no text to report but "unknown exception".
struct Odd {};

int run_host_with_setup(std::function<std::expected<void, std::string>(Host&)> setup, int round) {
    // Static, so the table stays valid for as long as a host holds the pointer to it, in each run.
    static const AssetEntry entries[] = {{"/index.html", {}, 0}};
    static const AssetTable table{entries, {}, {}};
    auto loop = make_glib_event_loop();
    // No runtime is given: the command table below is empty, so no command needs a worker.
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
        // A new round number gives each case its own application id within this process.
        int code = run_host_with_setup(c.setup, round++);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 101);
        // The newline in the search makes sure that nothing follows the message on its line.
        EXPECT_NE(err.find(c.message + "\n"), std::string::npos) << err;
    }
}

namespace {

// FONTCONFIG_FILE in the environment of each child of this process, by the child's name; "" when unset.
std::map<std::string, std::string> children_fontconfig() {
    std::map<std::string, std::string> out;
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        auto stat = support::read_file(proc.path() / "stat");
        if (!stat) continue;
        // The file reads: process id, name in parentheses, state, parent id. A name may itself
        // hold blanks and parentheses, so it is taken from the first opening to the last closing
        // one.
        const auto open = stat->find('('), close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) continue;
        // The state stands two past the closing parenthesis, and the parent's id follows the next
        // blank. In "42 (a b) S 7" the parenthesis is at 7, the state at 9 and the parent's id at
        // 11, which gives 7.
        if (std::atol(stat->c_str() + stat->find(' ', close + 2) + 1) != ::getpid()) continue;
        auto environ = support::read_file(proc.path() / "environ");
        if (!environ) continue;
        std::string value;
        // Entries are separated by zero bytes. The prefix is 16 characters long, and the text
        // after it is read up to the next zero byte. When none is left, find gives npos, and npos
        // + 1 would start again at 0, so the break below is what ends the loop.
        for (std::size_t at = 0; at < environ->size(); at = environ->find('\0', at) + 1) {
            if (environ->compare(at, 16, "FONTCONFIG_FILE=") == 0) value = environ->c_str() + at + 16;
            if (environ->find('\0', at) == std::string::npos) break;
        }
        // The kernel cuts these names to 15 characters, which is why the test looks for
        // "WebKitWebProces". A later child of the same name replaces an earlier one.
        out[stat->substr(open + 1, close - open - 1)] = value;
    }
    return out;
}

}  // namespace

TEST(HostSetup, TheFontConfigurationReachesTheWebProcessOnly) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        TARNEL_SERVICE_MISSING() << "needs an X display and a session bus (run under scripts/with-test-services)";
    const char* saved = std::getenv("FONTCONFIG_FILE");
    // Copied now, because the text getenv points to may not survive the setenv below.
    const std::string before = saved ? saved : "";
    char tmpl[] = "/tmp/tarnel-host-fonts-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto users = (dir / "users.conf").string();
    std::ofstream(users) << "<?xml version=\"1.0\"?>\n<fontconfig><include>fonts.conf</include></fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", users.c_str(), 1);

    // The setup hook runs once the window's first load has started the web process.
    std::map<std::string, std::string> seen;
    std::string own;
    // Kept apart from rounds 0 to 2 of the test above, so the two share no application id.
    const int round = 100;
    // Must be built the same way as in run_host_with_setup, since the expected file path is made
    // from it.
    const std::string identifier = "dev.example.hostsetup.p" + std::to_string(::getpid()) + "r" + std::to_string(round);
    run_host_with_setup(
        [&](Host&) -> std::expected<void, std::string> {
            // Read inside the hook, while the child processes are running. The error returned
            // below then ends the host.
            seen = children_fontconfig();
            own = std::getenv("FONTCONFIG_FILE") ? std::getenv("FONTCONFIG_FILE") : "";
            return std::unexpected(std::string("seen"));
        },
        round);
    // A process that was not found yields an empty text here, which fails the comparison.
    EXPECT_EQ(seen["WebKitWebProces"], (std::filesystem::path(g_get_user_cache_dir()) / identifier / "web-fonts.conf").string());
    ASSERT_TRUE(seen.contains("WebKitNetworkPr"));
    EXPECT_EQ(seen["WebKitNetworkPr"], users);
    EXPECT_EQ(own, users);

    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(std::filesystem::path(g_get_user_cache_dir()) / identifier);
    if (saved) ::setenv("FONTCONFIG_FILE", before.c_str(), 1);
    else ::unsetenv("FONTCONFIG_FILE");
}
