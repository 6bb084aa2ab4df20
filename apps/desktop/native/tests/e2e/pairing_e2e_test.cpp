// Pairing through the real window: a code redeemed at the fake meetings service, which stands at the build's
// service address, pairs the program until Disconnect, across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "e2e_session.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

namespace {

using support::json::Value;

// The keyring daemon is not in this list: the one test here that needs it looks for it by itself.
#define REQUIRE_TOOLS() E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver")

// The page's side of a command call: {ok, value} or {ok:false, error}.
std::string call(const std::string& cmd, const std::string& args) {
    // WebDriver passes its completion callback as the last script argument. Both strings are
    // pasted into the script unescaped, so args has to be a JavaScript expression such as {code:
    // 'ABCD-2345'}. A refused command also ends in done, so the test gets it as a value to compare
    // instead of waiting for a script timeout.
    return "const done = arguments[arguments.length - 1];"
           "window.__TARNEL_INTERNALS__.invoke('" + cmd + "', " + args + ")"
           ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));";
}

// WebDriver hands objects back without their key order: compare as unordered JSON.
::testing::AssertionResult same(const Value& actual, const Value& expected) {
    // Reparsing as plain nlohmann::json sorts the object keys, so {"value":null,"ok":true} equals
    // {"ok":true,"value":null}. The order inside arrays still counts.
    if (nlohmann::json::parse(actual.dump()) == nlohmann::json::parse(expected.dump())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual.dump() << " is not " << expected.dump();
}

}  // namespace

// Two sessions run one after the other on one environment, so what the second one knows of the
// pairing has to come from what the first left in that home folder and keyring.
TEST(PairingE2e, APairingMadeInTheWindowSurvivesARestartAndDisconnectRemovesIt) {
    REQUIRE_TOOLS();
    if (std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) {
        TARNEL_SERVICE_MISSING() << "gnome-keyring-daemon is missing";
    }
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();

    // The environment's bus gets a keyring of its own, unlocked.
    support::SpawnOptions keyring_options;
    keyring_options.in = support::Stdio::pipe;
    // With the environment's own variables the daemon joins the test's bus and keeps its files
    // under the test's HOME, apart from the desktop of whoever runs the test.
    keyring_options.env = env->env();
    auto keyring = support::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                  keyring_options);
    ASSERT_TRUE(keyring.has_value()) << keyring.error();
    (void)keyring->write_stdin("e2e-keyring");
    // The daemon reads the unlock password up to the end of its input, so the pipe has to be
    // closed before it can go on.
    keyring->close_stdin();
    std::filesystem::path home;
    for (const auto& e : env->env()) {
        // "HOME=" is five characters long, so "HOME=/tmp/x" gives "/tmp/x".
        if (e.starts_with("HOME=")) home = e.substr(5);
    }
    // The keyring file shows that the daemon has taken the password and made its login keyring;
    // the program is started only after that.
    ASSERT_TRUE(e2e::eventually([&] { return std::filesystem::exists(home / ".local/share/keyrings/login.keyring"); }));

    // The build's service address is the fake service's; the other tests that listen there wait meanwhile.
    tarnel_test::Turn port_turn(tarnel_test::port_turn(TARNEL_E2E_SERVICE_PORT));
    // The port is bound only once the turn is held. Locals are destroyed in reverse order, so the
    // turn also outlasts this object.
    auto fake = e2e::start_fake_service_on(TARNEL_E2E_SERVICE_PORT, TARNEL_FAKE_MEETINGS_SERVICE,
                                           {"--pairing-code", "ABCD-2345"});
    if (!fake) {
        // FAIL returns from the test at once, so the daemon is ended and reaped first.
        keyring->kill();
        keyring->wait();
        FAIL() << fake.error() << ": the fake meetings service cannot listen on the build's service address";
    }

    const std::string record = (home / ".local/share/dev.ombrel.tarnel/meeting-device.json").string();
    // Declared outside both blocks, so that the second session's answer can be compared with what
    // the first one was given.
    Value paired;
    {
        auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
        ASSERT_TRUE(session.has_value()) << session.error();
        // Starting from no pairing shows that the device seen later comes from the code redeemed
        // below.
        EXPECT_TRUE(same(*session->execute_async(call("meeting_device", "{}")), Value{{"ok", true}, {"value", nullptr}}));
        // The fake was given only ABCD-2345, so this code is refused. Trying it first also shows
        // that a failed attempt does not stop the right code from pairing afterwards.
        auto wrong = session->execute_async(call("meeting_pair", "{code: 'ZZZZ-9999'}"));
        ASSERT_TRUE(wrong.has_value()) << wrong.error();
        EXPECT_TRUE(same(*wrong, Value{{"ok", false}, {"error", "That code is wrong, already used or expired."}}));
        auto pair = session->execute_async(call("meeting_pair", "{code: 'ABCD-2345'}"));
        ASSERT_TRUE(pair.has_value()) << pair.error();
        ASSERT_TRUE((*pair)["ok"].get<bool>()) << *pair;
        paired = (*pair)["value"];
        EXPECT_EQ(paired["serverUrl"], TARNEL_E2E_SERVICE_URL);
        EXPECT_EQ(paired["pairingKind"], "staff_client");
        EXPECT_TRUE(std::filesystem::exists(record));
    }
    {
        auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
        ASSERT_TRUE(session.has_value()) << session.error();
        // The whole device value has to match, not just the fact that there is one.
        EXPECT_TRUE(same(*session->execute_async(call("meeting_device", "{}")), Value{{"ok", true}, {"value", paired}}));
        EXPECT_TRUE(same(*session->execute_async(call("meeting_unpair", "{}")), Value{{"ok", true}, {"value", nullptr}}));
        // Asking again checks what the running program now answers; the file check after it covers
        // what a later start would find.
        EXPECT_TRUE(same(*session->execute_async(call("meeting_device", "{}")), Value{{"ok", true}, {"value", nullptr}}));
        EXPECT_FALSE(std::filesystem::exists(record));
    }
    // The token went with the pairing.
    auto lookup = env->run({"secret-tool", "lookup", "service", "tarnel-desktop", "username", "meeting-device-token"});
    // The lookup counts only if secret-tool could be run. It exits with a failure when no entry
    // matches, which is the result wanted here.
    if (lookup.has_value()) {
        EXPECT_FALSE(lookup->status.success()) << lookup->out;
    }
    fake->close_stdin();
    fake->wait_for(std::chrono::seconds(5));
    // The daemon is ended last because the lookup above still needed it to answer.
    keyring->kill();
    keyring->wait();
}
