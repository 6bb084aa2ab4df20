// The update check and the install_update command, against the loopback HTTPS update server. Installs go to a
// copy of a program in a temporary folder, and the hand-over (the restart) only records what it would start.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "../../../../libs/framework/tests/update_fixture.hpp"
#include "../../../../libs/framework/tests/test_loop.hpp"
#include "framework/app.hpp"
#include "framework/dispatcher.hpp"
#include "lib/recording_commands.hpp"
#include "lib/update.hpp"

using namespace update_test;
namespace updater = framework::updater;

namespace {

// The throw unwinds while the guard is still held, so the guard's destructor leaves the lock
// poisoned, and the catch keeps the exception out of the test. From then on a lock attempt on this
// state answers an error, which is why a poisoned state can't be shared between cases.
void poison(lib::DesktopState& desktop) {
    try {
        auto guard = desktop.active.lock();
        throw std::runtime_error("a task failed");
    } catch (const std::runtime_error&) {
    }
}

// Puts an active recording straight into the state, with no recorder process behind it. It needs
// the same lock that install_update takes, so a call made while an install holds it blocks until
// the install lets go.
void start_recording(lib::DesktopState& desktop, bool paused) {
    auto guard = desktop.active.lock();
    lib::ActiveRecording recording;
    recording.paused = paused;
    guard.value()->emplace(std::move(recording));
}

class InstallUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server.port, 0);
        key = MinisignKey::make(dir.path, "release");
        // The release is a copy of echo and the installed program a copy of true. Their bytes
        // differ, so comparing contents is enough to tell whether the target was replaced.
        release = dir.path / "tarnel-0.3.0";
        write_file(release, read("/bin/echo"));
        server.put("/files/tarnel-0.3.0", read(release));
        target = dir.path / "installed" / "tarnel";
        fs::create_directories(target.parent_path());
        fs::copy_file("/bin/true", target);
        old_program = read(target);
    }

    // Announced and signed versions are separate so that a test can make them disagree:
    // publish("0.3.0", "0.2.9") gives a good signature over the right file whose signed comment
    // names another release. Publishing again replaces the manifest.
    void publish(const std::string& version, const std::string& signed_version) {
        server.put("/downloads/latest.json",
                   UpdateServer::manifest(version, {{updater::current_platform_key(),
                                                     {server.url("/files/tarnel-0.3.0"),
                                                      key.sign(release, "timestamp:1\tversion:" + signed_version)}}}));
    }

    // Builds a fresh environment on each call, so a test can change one part without touching the
    // others. The callbacks capture the fixture and read its fields when called: a meeting_running
    // set after env() still counts.
    lib::UpdateEnv env() {
        lib::UpdateEnv e;
        e.settings.endpoints = {server.endpoint()};
        e.settings.public_key = key.public_key_b64;
        e.settings.fallbacks = {updater::current_platform_key()};
        e.settings.transport.ca_file = server.ca_file;
        e.settings.transport.connect_timeout = std::chrono::seconds(5);
        e.settings.transport.stall_timeout = std::chrono::seconds(2);
        e.current_version = "0.2.0-beta.7";
        e.meeting_recording = [this] {
            ++meeting_asked;
            return meeting_running;
        };
        e.install_target = [this] { return std::expected<fs::path, std::string>(target); };
        // Reports success without starting anything. A set `restarted` therefore means the install
        // got as far as the hand-over, and an empty one that it stopped earlier.
        e.hand_over = [this](const fs::path& program) -> std::expected<void, std::string> {
            restarted = program;
            return {};
        };
        return e;
    }

    // Must stay above the server, which is built from its path: members are initialised in
    // declaration order and destroyed in reverse, so the server also goes before the folder it was
    // given.
    TempDir dir;
    UpdateServer server{dir.path};
    MinisignKey key;
    fs::path release, target;
    std::string old_program;
    lib::DesktopState desktop;
    bool meeting_running = false;
    int meeting_asked = 0;
    std::optional<fs::path> restarted;
};

}  // namespace

TEST_F(InstallUpdate, RefusesWhileRecordingInTheFixedOrder) {
    publish("0.3.0", "0.3.0");
    struct Case {
        const char* name;
        std::function<void(lib::DesktopState&)> arrange;
        bool meeting;
        std::string text;
        int meeting_asked;
    };
    const std::string stop = "Stop the recording before updating Tarnel.";
    // The last column proves the order. A poisoned lock answers its own error even though a
    // meeting runs, and a recording, paused or not, refuses with 0 questions about the meeting.
    // With no recording the meeting is asked about once.
    const Case cases[] = {
        {"poisoned recorder lock", poison, true, "poisoned lock: another task failed inside", 0},
        {"running recording", [](auto& d) { start_recording(d, false); }, false, stop, 0},
        {"paused recording", [](auto& d) { start_recording(d, true); }, false, stop, 0},
        {"recording and meeting", [](auto& d) { start_recording(d, false); }, true, stop, 0},
        {"meeting only", [](auto&) {}, true, stop, 1},
    };
    for (const auto& c : cases) {
        // Each case gets its own state because a poisoned lock or an active recording would carry
        // over into the next one.
        lib::DesktopState fresh;
        c.arrange(fresh);
        meeting_running = c.meeting;
        meeting_asked = 0;
        auto r = lib::install_update(env(), fresh);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        EXPECT_EQ(meeting_asked, c.meeting_asked) << c.name << ": the meeting is not consulted during a recording";
    }
    EXPECT_EQ(read(target), old_program);
    EXPECT_FALSE(restarted);
}

TEST_F(InstallUpdate, InstallsAVerifiedReleaseAndRestartsIt) {
    // The manifest says "v0.3.0" and the signature "0.3.0": the leading v must be dropped before
    // the two are compared, or this install would be refused.
    publish("v0.3.0", "0.3.0");
    auto r = lib::install_update(env(), desktop);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(target), read(release));
    ASSERT_TRUE(restarted);
    EXPECT_EQ(*restarted, target);
}

TEST_F(InstallUpdate, RefusalsAndFailuresLeaveTheOldProgramIntact) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"withdrawn: 204", [&] { server.answer_status("/downloads/latest.json", 204); },
         "Tarnel is already up to date."},
        {"withdrawn: not newer", [&] { publish("0.2.0-beta.7", "0.2.0-beta.7"); }, "Tarnel is already up to date."},
        {"download 404",
         [&] {
             publish("0.3.0", "0.3.0");
             server.answer_status("/files/tarnel-0.3.0", 404);
         },
         "Download request failed with status: 404 Not Found"},
        {"signed for another version", [&] { publish("0.3.0", "0.2.9"); },
         "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"no endpoint answer", [&] { server.answer_status("/downloads/latest.json", 500); },
         "Could not fetch a valid release JSON from the remote"},
    };
    // Both paths are reset before each case, since the 404 set for the program file would
    // otherwise spoil the cases after it. The release is served again first, so that arrange can
    // override it.
    for (const auto& c : cases) {
        server.remove("/downloads/latest.json");
        server.remove("/files/tarnel-0.3.0");
        server.put("/files/tarnel-0.3.0", read(release));
        c.arrange();
        auto r = lib::install_update(env(), desktop);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        EXPECT_EQ(read(target), old_program) << c.name;
        EXPECT_FALSE(restarted) << c.name;
    }
}

TEST_F(InstallUpdate, ARecordingStartedDuringTheDownloadStopsTheInstall) {
    publish("0.3.0", "0.3.0");
    auto e = env();
    // The first look finds nothing; by the second (after the download) a meeting runs.
    e.meeting_recording = [this] { return ++meeting_asked > 1; };
    auto r = lib::install_update(e, desktop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Stop the recording before updating Tarnel.");
    // Exactly two looks: at the first, 1 > 1 is false and the download goes ahead; at the second,
    // 2 > 1 is true and the install is refused with the target untouched.
    EXPECT_EQ(meeting_asked, 2);
    EXPECT_EQ(read(target), old_program);
    EXPECT_FALSE(restarted);
}

TEST_F(InstallUpdate, NoRecordingCanStartBetweenTheLastLookAndTheRestart) {
    publish("0.3.0", "0.3.0");
    auto e = env();
    std::thread starter;
    std::atomic<bool> started_before_restart{false};
    std::atomic<bool> started{false};
    // Keeps the fixture's recording hand-over, because the replacement below still has to set
    // `restarted`.
    auto restart = e.hand_over;
    e.hand_over = [&](const std::filesystem::path& program) {
        // The page asks for a recording just as the install finishes.
        starter = std::thread([&] {
            start_recording(desktop, false);
            started = true;
        });
        // Gives the other thread ample time to finish if nothing held it back. Joining it here
        // instead would deadlock: it waits for the lock that install_update holds during this
        // call.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        started_before_restart = started.load();
        return restart(program);
    };
    auto r = lib::install_update(e, desktop);
    // The lock is free once install_update has returned, so the thread can finish. The join comes
    // before the ASSERT, which returns on failure: destroying a thread that is still joinable ends
    // the whole test program.
    starter.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(started_before_restart) << "a recording started while the program was being replaced";
    EXPECT_TRUE(started);
}

TEST_F(InstallUpdate, AnUpdaterConfigurationErrorAnswersItsText) {
    auto e = env();
    e.settings.endpoints = {};
    auto r = lib::install_update(e, desktop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Updater does not have any endpoints set.");
}

TEST_F(InstallUpdate, TheCheckAnnouncesTheNormalizedVersionOrNothing) {
    publish("v0.3.0", "0.3.0");
    EXPECT_EQ(lib::find_update(env()), "0.3.0");
    publish("0.2.0-beta.7", "0.2.0-beta.7");
    EXPECT_EQ(lib::find_update(env()), std::nullopt);
    server.answer_status("/downloads/latest.json", 204);
    EXPECT_EQ(lib::find_update(env()), std::nullopt);
    // Nothing is expected to listen on port 1, so the connection fails. The check answers that
    // with no update, where install_update would return an error text.
    auto offline = env();
    offline.settings.endpoints = {"https://127.0.0.1:1/downloads/latest.json"};
    EXPECT_EQ(lib::find_update(offline), std::nullopt);
}

namespace {

// A page that records the events it receives.
struct RecordingPage : framework::PageSink {
    // Keeps the JSON text of each event and ignores the callback number. The mutex lets the test
    // read the records while another thread delivers one.
    void run_callback(std::uint64_t, const support::json::Value& record) override {
        std::lock_guard l(mutex);
        records.push_back(support::json::write(record));
    }
    std::vector<std::string> get() {
        std::lock_guard l(mutex);
        return records;
    }
    std::mutex mutex;
    std::vector<std::string> records;
};

}  // namespace

// The check may find the update before the page has subscribed (a manifest that answers at once); the page still
// hears of it when it subscribes, once.
TEST_F(InstallUpdate, APageThatSubscribesAfterTheCheckStillHearsOfTheUpdate) {
    publish("0.3.0", "0.3.0");
    auto loop = std::make_shared<framework::testing::TestLoop>();
    // One worker runs tasks in order: once the marker behind the check has run, the check has ended.
    auto runtime = std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 1});
    auto app = framework::App::create(framework::AppOptions{"dev.example.test", loop, runtime});
    framework::Dispatcher dispatcher(app, framework::CommandTable{}, framework::Permissions::build({}));
    auto page = std::make_shared<RecordingPage>();
    const auto id = loop->call([&] { return app.events().attach_page(page); });

    lib::check_for_update(app, [this] { return env(); });
    std::promise<void> ended;
    app.spawn([&] { ended.set_value(); });
    ended.get_future().wait();
    // Runs whatever the check has queued on the loop. Without this, an empty list could just mean
    // that an event had not been delivered yet.
    loop->drain();
    ASSERT_TRUE(page->get().empty());

    // Subscribes through the dispatcher as a page would, on the loop's thread, then drains the
    // loop so that an announcement set off by the subscription has arrived when this returns.
    auto listen = [&](std::uint32_t handler) {
        loop->call([&] {
            dispatcher.invoke(framework::Invocation{
                "plugin:event|listen",
                support::json::Value{{"event", "update-available"}, {"target", {{"kind", "Any"}}}, {"handler", handler}},
                framework::Caller{"main", framework::Content::local}, id,
                [](std::expected<support::json::Value, std::string>) {}});
        });
        loop->drain();
    };
    listen(1);
    EXPECT_EQ(page->get(), (std::vector<std::string>{R"({"event":"update-available","id":1,"payload":"0.3.0"})"}));
    // A page loaded again (a reload) subscribes anew and is told again.
    listen(2);
    // One record for each subscription. A third would mean that the second subscription had also
    // repeated the news to the first handler.
    EXPECT_EQ(page->get().size(), 2u);
}
