// Start-up's repair listing, on a thread of its own while the page loads: the commands that use the projects
// folder wait for it, and a recording started meanwhile keeps its recorder.
#include "recording_safety_fixture.hpp"

namespace {

using namespace tarnel_test::safety;

// Start-up's repair listing runs on a thread of its own while the page loads and sends its first calls.
class StartRepairTest : public LeftRecorderTest {
protected:
    using LeftRecorderTest::crashed;

    // A record that a crash left in RECORDING, with its media file.
    fs::path crashed() {
        const auto folder = root_ / support::Uuid::new_v4().hyphenated();
        EXPECT_TRUE(projects::save_project(folder, recording(folder.filename().string(), folder)));
        std::ofstream(folder / "source.mp4") << "x";
        return folder;
    }

    // A stand-in recorder that, like FFmpeg, holds its folder's lock with the program.
    void use_locking_recorder() { env_.spawn = tarnel_test::locking_stand_in({"cat"}); }

    // Starts the repair listing of the projects folder held back at its start, runs `command` on a thread of its
    // own (standing in for the event loop) and, once the command waits for the listing or has ended without
    // waiting, lets the listing run. Answers whether the command waited.
    bool waited_for_repair(lib::DesktopState& state, const std::function<void()>& command) {
        std::promise<void> go;
        std::shared_future<void> held = go.get_future().share();
        state.start_repair.start(root_, [this, held](const fs::path& root) {
            held.wait();
            return lib::list_at_start_up(root, ending_, {300ms, 300ms});
        });
        std::atomic<bool> done{false};
        std::thread caller([&] {
            command();
            done = true;
        });
        while (state.start_repair.waiting() == 0 && !done) std::this_thread::yield();
        const bool waited = !done;
        go.set_value();
        caller.join();
        return waited;
    }

    lib::StartRepair ending_;  // the end of recorders left behind, which the listings above may start
};

// Each command that uses the projects folder waits for the listing, and so finds the interrupted recording
// already repaired when it first looks at the folder.
TEST_F(StartRepairTest, ProjectsCommandsWaitForTheListingAndSeeItsRepairs) {
    use_locking_recorder();
    struct Case {
        const char* name;
        std::function<void(lib::DesktopState&, const std::string& crashed_id)> command;
    };
    const std::vector<Case> cases = {
        {"list_projects",
         [this](lib::DesktopState& s, const std::string& id) {
             auto list = lib::list_projects(env_, s);
             ASSERT_TRUE(list) << list.error();
             auto it = std::find_if(list->begin(), list->end(), [&](const Project& p) { return p.id == id; });
             ASSERT_NE(it, list->end());
             EXPECT_EQ(it->status, ProjectStatus::RECOVERABLE);
         }},
        {"start_recording",
         [this](lib::DesktopState& s, const std::string&) {
             ASSERT_TRUE(lib::start_recording(env_, s, screen("New")));
             ASSERT_TRUE(lib::stop_recording(env_, s));
         }},
        {"delete_project",
         [this](lib::DesktopState& s, const std::string& id) { EXPECT_TRUE(lib::delete_project(env_, s, id)); }},
        {"reveal_project",
         [this](lib::DesktopState& s, const std::string& id) { EXPECT_TRUE(lib::reveal_project(env_, s, id)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = crashed();
        // What the interrupted record said when the command first asked for the projects folder.
        std::optional<ProjectStatus> seen;
        env_.projects_dir = [&] {
            if (!seen) seen = on_disk(folder);
            return projects::projects_dir(base_);
        };
        lib::DesktopState state;
        EXPECT_TRUE(waited_for_repair(state, [&] { c.command(state, folder.filename().string()); }));
        EXPECT_EQ(seen, ProjectStatus::RECOVERABLE);
        env_.projects_dir = [this] { return projects::projects_dir(base_); };
        fs::remove_all(folder);
    }
}

// A recording started while the listing runs is not taken for one that a crash left behind: its recorder is
// neither asked to end nor killed, and its record stays RECORDING.
TEST_F(StartRepairTest, ARecordingStartedDuringTheListingKeepsItsRecorder) {
    use_locking_recorder();
    const auto old = crashed();
    std::expected<Project, std::string> started = std::unexpected(std::string("not started"));
    EXPECT_TRUE(waited_for_repair(state_, [&] { started = lib::start_recording(env_, state_, screen("New")); }));
    ASSERT_TRUE(started) << started.error();
    const auto folder = root_ / started->id;
    pid_t pid = 0;
    {
        auto active = state_.active.lock();
        ASSERT_TRUE(active && **active);
        pid = (**active)->recorder.ffmpeg.pid();
    }
    // The listing has ended, and so has any end it started; anything they would do to the new recording is done.
    (void)state_.start_repair.wait();
    (void)ending_.wait();
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(on_disk(folder), ProjectStatus::RECORDING);
    EXPECT_FALSE(projects::lock_recording_folder(folder)) << "the recorder's lock was let go";
    EXPECT_EQ(on_disk(old), ProjectStatus::RECOVERABLE);
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_NE(stopped->failure, std::optional<std::string>(projects::interrupted_recording_text));
}

// The listing answers the page's first list_projects when it succeeded and the folder is unchanged; a listing
// that failed is dropped and list_projects lists the folder itself.
TEST_F(StartRepairTest, TheFirstListReusesTheListingUnlessItFailed) {
    const auto own = root_ / "own";
    auto record = recording("own", own);
    record.status = ProjectStatus::READY;
    ASSERT_TRUE(projects::save_project(own, record));
    Project marker = record;
    marker.id = "from-the-start-up-listing";
    struct Case {
        const char* name;
        lib::StartRepair::Listing listing;
        const char* first_id;
    };
    const std::vector<Case> cases = {
        {"listed", [&](const fs::path&) { return std::vector<Project>{marker}; }, "from-the-start-up-listing"},
        {"failed",
         [](const fs::path&) -> std::expected<std::vector<Project>, std::string> {
             return std::unexpected(std::string("unreadable"));
         },
         "own"},
        {"threw",
         [](const fs::path&) -> std::expected<std::vector<Project>, std::string> {
             throw std::runtime_error("out of memory");
         },
         "own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib::DesktopState state;
        state.start_repair.start(root_, c.listing);
        for (const char* expected : {c.first_id, "own"}) {
            auto list = lib::list_projects(env_, state);
            ASSERT_TRUE(list) << list.error();
            ASSERT_EQ(list->size(), 1u);
            EXPECT_EQ(list->front().id, expected);
        }
    }
}

// The page's first calls wait for the listing, never for the end of a recorder that the previous run left: that
// goes on apart, and its record is repaired once the recorder has let go.
TEST_F(StartRepairTest, ThePageIsNotHeldUpWhileARecorderLeftBehindIsEnded) {
    const auto fifo = base_ / "silent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = crashed("left");
    const pid_t pid = left_ffmpeg(folder, waiting_into(fifo, folder / "source.mp4"), [] { return true; });
    lib::StartRepair ending;
    state_.start_repair.start(root_, [&](const fs::path& root) {
        // Long enough that only the page's call can end first.
        return lib::list_at_start_up(root, ending, {10min, 10min});
    });
    auto list = lib::list_projects(env_, state_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().status, ProjectStatus::RECORDING);
    EXPECT_FALSE(ending.finish(0ms)) << "the recorder's end was over before the page was answered";
    EXPECT_TRUE(alive(pid));

    // Once it has let go (here it is killed), its record is judged.
    ::kill(pid, SIGKILL);
    (void)ending.wait();
    EXPECT_EQ(on_disk(folder), ProjectStatus::FAILED);
}

// A window closed while the listing still runs: the exit waits for it only so long, then lets its thread go.
TEST_F(StartRepairTest, TheExitLetsAListingStillRunningGo) {
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    lib::StartRepair repair;
    repair.start(root_, [held](const fs::path& root) {
        held.wait();
        return projects::load_projects(root);
    });
    EXPECT_FALSE(repair.finish(0ms));
    go.set_value();
    EXPECT_TRUE(repair.wait());
    EXPECT_TRUE(repair.finish(0ms));
}


}  // namespace
