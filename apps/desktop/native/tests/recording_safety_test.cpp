// What a crash, a planted link or an odd argument must not do to recordings: a record judged while its file is
// still written, a write through a link, a READY recording without a frame, an id spelling that does nothing,
// a NUL that cuts a device name short.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "lib/recording_commands.hpp"
#include "locking_stand_in.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "testing/services.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using projects::Project;
using projects::ProjectStatus;

namespace {

std::string slurp(const fs::path& p) {
    auto bytes = support::read_file(p);
    return bytes ? *bytes : "<" + bytes.error() + ">";
}

bool alive(pid_t pid) {
    // A zombie nobody reaps still answers kill(0); it no longer runs.
    auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class SafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        support::ignore_sigpipe();
        char tmpl[] = "/tmp/tarnel-safety-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        root_ = base_ / "projects";
        outside_ = base_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        env_.projects_dir = [this] { return projects::projects_dir(base_); };
        env_.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
        env_.reveal = [this](const fs::path& p) -> std::expected<void, std::string> {
            revealed_.push_back(p);
            return {};
        };
    }
    void TearDown() override {
        for (auto& c : children_) {
            ::kill(c.pid(), SIGCONT);
            c.kill();
            c.wait();
        }
        if (auto g = state_.active.lock(); g && **g) {
            (**g)->recorder.ffmpeg.kill();
            (**g)->recorder.ffmpeg.wait();
        }
        fs::remove_all(base_);
    }

    Project recording(const std::string& id, const fs::path& folder) {
        Project p;
        p.id = id;
        p.title = "T";
        p.status = ProjectStatus::RECORDING;
        p.mediaPath = folder / "source.mp4";
        p.createdAt = {1700000000, 0};
        p.updatedAt = p.createdAt;
        p.completionKey = "k";
        return p;
    }

    static lib::CaptureOptions screen(std::string title, std::uint32_t width = 640, std::uint32_t height = 480) {
        lib::CaptureOptions o;
        o.title = std::move(title);
        o.videoSourceId = "monitor:1:0:0:" + std::to_string(width) + ":" + std::to_string(height);
        o.width = width;
        o.height = height;
        o.frameRate = 15;
        o.quality = 30;
        return o;
    }

    // A stand-in for a recorder left behind by a run that ended: it holds the folder's lock, as FFmpeg does,
    // and runs `script` (with the media path as $0).
    pid_t writer(const fs::path& folder, const std::string& script) {
        auto lock = projects::lock_recording_folder(folder);
        EXPECT_TRUE(lock) << lock.error();
        support::SpawnOptions o;
        o.hold_fd = lock->fd();
        o.out = support::Stdio::pipe;
        auto child = support::spawn({"sh", "-c", script, (folder / "source.mp4").string()}, o);
        EXPECT_TRUE(child) << child.error();
        char c;
        EXPECT_EQ(::read(child->stdout_fd(), &c, 1), 1) << "the writer never got ready";
        children_.push_back(std::move(*child));
        return children_.back().pid();
    }

    fs::path base_, root_, outside_;
    lib::RecordingEnv env_;
    lib::DesktopState state_;
    std::vector<fs::path> revealed_;
    std::vector<support::Child> children_;
};

// Finishes its file on SIGTERM, as FFmpeg does, after it was told so: the file does not exist before.
constexpr const char* finishing_writer =
    "trap 'printf finished > \"$0\"; exit 0' TERM; echo ready; while :; do sleep 0.05; done";

TEST_F(SafetyTest, StartUpRepairWaitsForARecorderStillWritingAndJudgesTheFinishedFile) {
    const auto folder = root_ / "a";
    ASSERT_TRUE(projects::save_project(folder, recording("a", folder)));
    const pid_t pid = writer(folder, finishing_writer);

    // A listing while the program runs leaves a folder that is still written alone.
    auto live = projects::load_projects(root_);
    ASSERT_TRUE(live) << live.error();
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ((*live)[0].status, ProjectStatus::RECORDING);
    EXPECT_TRUE(alive(pid));

    // At start-up it is asked to finish, and the record is judged from its final file.
    auto list = projects::load_projects(root_, std::nullopt, 10s);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, ProjectStatus::RECOVERABLE) << (*list)[0].failure.value_or("");
    EXPECT_EQ(slurp(folder / "source.mp4"), "finished");
    EXPECT_FALSE(alive(pid));
}

TEST_F(SafetyTest, StartUpRepairContinuesAPausedRecorderAndKillsOneThatWillNotEnd) {
    struct Case {
        const char* name;
        std::string script;
        bool pause;
        ProjectStatus status;
    };
    const std::vector<Case> cases = {
        {"paused", finishing_writer, true, ProjectStatus::RECOVERABLE},
        {"deaf to SIGTERM", "trap '' TERM; echo ready; while :; do sleep 0.05; done", false, ProjectStatus::FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = root_ / c.name;
        ASSERT_TRUE(projects::save_project(folder, recording(c.name, folder)));
        const pid_t pid = writer(folder, c.script);
        if (c.pause) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        auto list = projects::load_projects(root_, std::nullopt, 300ms);
        ASSERT_TRUE(list) << list.error();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].status, c.status);
        EXPECT_FALSE(alive(pid));
        fs::remove_all(folder);
    }
}

TEST_F(SafetyTest, NothingUnderTheProjectsFolderIsReachedThroughALink) {
    // An outside folder with a RECORDING record, reached through a linked project folder and a linked record.
    const auto elsewhere = outside_ / "victim";
    ASSERT_TRUE(projects::save_project(elsewhere, recording("victim", elsewhere)));
    std::ofstream(elsewhere / "source.mp4") << "x";
    const std::string before = slurp(elsewhere / "project.json");
    fs::create_directory_symlink(elsewhere, root_ / "linked-folder");
    fs::create_directories(root_ / "linked-record");
    fs::create_symlink(elsewhere / "project.json", root_ / "linked-record" / "project.json");

    // Records whose media path leaves their folder, or whose media file is a link, are judged without it.
    const auto away = root_ / "media-away";
    auto p = recording("media-away", away);
    p.mediaPath = elsewhere / "source.mp4";
    ASSERT_TRUE(projects::save_project(away, p));
    const auto linked_media = root_ / "media-linked";
    ASSERT_TRUE(projects::save_project(linked_media, recording("media-linked", linked_media)));
    fs::create_symlink(elsewhere / "source.mp4", linked_media / "source.mp4");

    auto list = projects::load_projects(root_, std::nullopt, 1s);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(slurp(elsewhere / "project.json"), before) << "a record outside was rewritten";
    ASSERT_EQ(list->size(), 2u) << "linked entries are left out";
    for (const auto& listed : *list) {
        SCOPED_TRACE(listed.id);
        EXPECT_EQ(listed.status, ProjectStatus::FAILED);
    }

    // Saving into a linked folder is refused and writes nothing there.
    auto saved = projects::save_project(root_ / "linked-folder", recording("victim", elsewhere));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(slurp(elsewhere / "project.json"), before);
    EXPECT_FALSE(projects::lock_recording_folder(root_ / "linked-folder"));

    // A linked projects folder is refused as a whole.
    const auto other_base = base_ / "other";
    fs::create_directories(other_base);
    fs::create_directory_symlink(outside_, other_base / "projects");
    auto dir = projects::projects_dir(other_base);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(projects::load_projects(other_base / "projects"));
}

// Fragmented MP4 files as FFmpeg writes them: a whole one and the header alone that an early stop leaves.
class FrameTest : public SafetyTest {
protected:
    void SetUp() override {
        SafetyTest::SetUp();
        full_ = base_ / "full.mp4";
        auto made = support::run_and_capture(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-frames:v", "3",
             "-c:v", "libx264", "-g", "1", "-pix_fmt", "yuv420p", "-movflags",
             "+frag_keyframe+empty_moov+default_base_moof", full_.string()});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error());
        bytes_ = slurp(full_);
        header_end_ = bytes_.find("moof");
        ASSERT_NE(header_end_, std::string::npos);
        header_end_ -= 4;
    }
    fs::path write(const std::string& name, const std::string& content) {
        const auto p = base_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path full_;
    std::string bytes_;
    std::size_t header_end_ = 0;
};

TEST_F(FrameTest, AFileHoldsAFrameOnlyWithAWholeVideoFragment) {
    const std::size_t first_mdat = bytes_.find("mdat");
    struct Case {
        const char* name;
        std::string content;
        bool frame;
    };
    const std::vector<Case> cases = {
        {"whole file", bytes_, true},
        {"header only", bytes_.substr(0, header_end_), false},
        {"cut inside the first media data", bytes_.substr(0, first_mdat + 40), false},
        {"whole first fragment, the next cut short", bytes_.substr(0, bytes_.find("moof", first_mdat) + 16), true},
        {"empty", "", false},
        {"not MP4", "media", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::media_has_video_frame(write("case.mp4", c.content)), c.frame);
    }
    EXPECT_FALSE(lib::media_has_video_frame(base_ / "missing.mp4"));
}

// FFmpeg asked to finish before its first frame ends with 0 and a header: that recording failed.
TEST_F(FrameTest, AStopBeforeTheFirstFrameIsAFailureNeverReady) {
    struct Case {
        const char* name;
        std::string media;
        ProjectStatus status;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"header only", bytes_.substr(0, header_end_), ProjectStatus::FAILED,
         "The recording stopped before any video was captured"},
        {"frames", bytes_, ProjectStatus::READY, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = write("recorded.mp4", c.media);
        env_.spawn = [source](const lib::CaptureOptions&, const fs::path& media)
            -> std::expected<lib::RecorderProcess, std::string> {
            support::SpawnOptions o;
            o.in = support::Stdio::pipe;
            auto child = support::spawn({"sh", "-c", "cp \"$0\" \"$1\"; while read -r l; do [ \"$l\" = q ] && exit 0; done",
                                         source.string(), media.string()},
                                        o);
            if (!child) return std::unexpected(child.error());
            return lib::RecorderProcess{std::move(*child), std::nullopt, {}};
        };
        const auto o = screen("Quick");
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        // The stand-in copies the file before it reads the "q".
        auto copied = [&] {
            std::error_code ec;
            return fs::file_size(started->mediaPath, ec) == c.media.size();
        };
        for (int i = 0; i < 500 && !copied(); ++i) std::this_thread::sleep_for(10ms);
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->status, c.status);
        EXPECT_EQ(stopped->failure, c.failure);
    }
}

// With the real recorder a stop right after the start is READY only with a frame in the file.
TEST_F(SafetyTest, FastStartStopWithTheRealRecorderIsNeverAnEmptyReady) {
    if (!std::getenv("DISPLAY")) TARNEL_SERVICE_MISSING() << "needs Xvfb (run inside scripts/with-test-services)";
    const auto o = screen("Quick", 320, 240);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        if (stopped->status == ProjectStatus::READY) {
            EXPECT_TRUE(lib::media_has_video_frame(stopped->mediaPath)) << fs::file_size(stopped->mediaPath);
        } else {
            EXPECT_EQ(stopped->status, ProjectStatus::FAILED);
            EXPECT_TRUE(stopped->failure) << "a failure without its text";
        }
    }
}

TEST_F(SafetyTest, EverySpellingOfAnIdNamesItsProject) {
    env_.spawn = [](const lib::CaptureOptions&, const fs::path&) -> std::expected<lib::RecorderProcess, std::string> {
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        auto child = support::spawn({"cat"}, o);
        if (!child) return std::unexpected(child.error());
        return lib::RecorderProcess{std::move(*child), std::nullopt, {}};
    };
    const auto o = screen("Spelled");

    auto spellings = [](const std::string& id) {
        std::string upper = id, simple;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char ch : id) {
            if (ch != '-') simple += ch;
        }
        return std::vector<std::string>{upper, "{" + id + "}", "urn:uuid:" + id, simple, "{" + upper + "}"};
    };

    // The running recording is protected under every spelling.
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_TRUE(started) << started.error();
    for (const auto& id : spellings(started->id)) {
        SCOPED_TRACE(id);
        EXPECT_EQ(lib::delete_project(env_, state_, id).error(), "Stop the recording before deleting it");
        ASSERT_TRUE(lib::reveal_project(env_, id));
        EXPECT_EQ(revealed_.back(), root_ / started->id);
    }
    ASSERT_TRUE(lib::stop_recording(env_, state_));

    // Once stopped, each spelling deletes that project.
    for (const auto& pick : {0, 1, 2, 3, 4}) {
        auto made = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(lib::stop_recording(env_, state_));
        const std::string id = spellings(made->id)[static_cast<std::size_t>(pick)];
        SCOPED_TRACE(id);
        ASSERT_TRUE(fs::exists(root_ / made->id));
        ASSERT_TRUE(lib::delete_project(env_, state_, id));
        EXPECT_FALSE(fs::exists(root_ / made->id)) << "answered done and deleted nothing";
    }
    EXPECT_EQ(lib::delete_project(env_, state_, "{" + started->id).error(), "Invalid project ID");
    EXPECT_EQ(lib::reveal_project(env_, "urn:uuid:xyz").error(), "Invalid project ID");
}

// Start-up's repair listing runs on a thread of its own while the page loads and sends its first calls.
class StartRepairTest : public SafetyTest {
protected:
    // A record that a crash left in RECORDING, with its media file.
    fs::path crashed() {
        const auto folder = root_ / support::Uuid::new_v4().hyphenated();
        EXPECT_TRUE(projects::save_project(folder, recording(folder.filename().string(), folder)));
        std::ofstream(folder / "source.mp4") << "x";
        return folder;
    }

    static std::optional<ProjectStatus> status_on_disk(const fs::path& folder) {
        auto record = projects::read_project_file(slurp(folder / "project.json"));
        if (!record) return std::nullopt;
        return record->status;
    }

    // A stand-in recorder that, like FFmpeg, holds its folder's lock with the program.
    void use_locking_recorder() { env_.spawn = tarnel_test::locking_stand_in({"cat"}); }

    // Starts the repair listing of the projects folder held back at its start, runs `command` on a thread of its
    // own (standing in for the event loop) and, once the command waits for the listing or has ended without
    // waiting, lets the listing run. Answers whether the command waited.
    bool waited_for_repair(lib::DesktopState& state, const std::function<void()>& command,
                           std::chrono::milliseconds writers_limit = 10s) {
        std::promise<void> go;
        std::shared_future<void> held = go.get_future().share();
        state.start_repair.start(root_, [held, writers_limit](const fs::path& root) {
            held.wait();
            return projects::load_projects(root, std::nullopt, writers_limit);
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
            if (!seen) seen = status_on_disk(folder);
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
    // A short limit: a regression then kills the recorder within a second rather than ten.
    EXPECT_TRUE(waited_for_repair(state_, [&] { started = lib::start_recording(env_, state_, screen("New")); }, 300ms));
    ASSERT_TRUE(started) << started.error();
    const auto folder = root_ / started->id;
    pid_t pid = 0;
    {
        auto active = state_.active.lock();
        ASSERT_TRUE(active && **active);
        pid = (**active)->recorder.ffmpeg.pid();
    }
    // The listing has ended; anything it would do to the new recording is done.
    (void)state_.start_repair.wait();
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(status_on_disk(folder), ProjectStatus::RECORDING);
    EXPECT_FALSE(projects::lock_recording_folder(folder)) << "the recorder's lock was let go";
    EXPECT_EQ(status_on_disk(old), ProjectStatus::RECOVERABLE);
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

TEST_F(SafetyTest, ANulInTheMicrophoneNameIsRefused) {
    auto o = screen("Mic");
    o.microphoneId = std::string("virtmic\0-i /etc/passwd", 22);
    auto plan = lib::plan_recording(o);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "The microphone name holds a NUL character");
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The microphone name holds a NUL character");
    EXPECT_FALSE(*state_.active.lock().value());
}

}  // namespace
