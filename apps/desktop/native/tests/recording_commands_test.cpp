// The recording commands with real FFmpeg recording the Xvfb screen and the private PulseAudio
// (scripts/with-test-services); the title and id checks use a stand-in recorder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "lib/recording_commands.hpp"
#include "media_playback.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "testing/services.hpp"

using namespace std::chrono_literals;
using projects::ProjectStatus;

namespace {

// Gives each test its own folder and a RecordingEnv whose events and reveals are only noted down.
// env_.spawn keeps its default, the real FFmpeg, unless a test replaces it.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Asking a dead recorder to finish writes to a broken pipe; without this the signal would
        // end the test program instead of giving an error.
        support::ignore_sigpipe();
        // mkdtemp writes the chosen name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/tarnel-rec-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        env_.projects_dir = [this] { return projects::projects_dir(root_); };
        env_.emit = [this](std::string_view event, support::json::Value v) -> std::expected<void, std::string> {
            events_.emplace_back(std::string(event), std::move(v));
            return {};
        };
        env_.reveal = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
            revealed_.push_back(p);
            return {};
        };
    }
    void TearDown() override {
        // A test that fails halfway leaves its recording active, so the recorder is killed before
        // its folder is removed. The guard is tested first because the lock can fail.
        if (auto g = state_.active.lock(); g && **g) (**g)->recorder.ffmpeg.kill();
        std::filesystem::remove_all(root_);
    }

    // A stand-in for FFmpeg that ends once its standard input closes.
    void use_cat() {
        env_.spawn = [](const lib::CaptureOptions&, const std::filesystem::path&)
            -> std::expected<lib::RecorderProcess, std::string> {
            support::SpawnOptions o;
            o.in = support::Stdio::pipe;
            auto child = support::spawn({"cat"}, o);
            if (!child) return std::unexpected(child.error());
            lib::RecorderProcess process{};
            process.ffmpeg = std::move(*child);
            return process;
        };
    }

    // A stand-in that behaves like FFmpeg at its ends: it writes the media file, finishes on "q" and, like
    // FFmpeg, does not end when its standard input closes.
    void use_ffmpeg_like() {
        env_.spawn = [](const lib::CaptureOptions&, const std::filesystem::path& media)
            -> std::expected<lib::RecorderProcess, std::string> {
            support::SpawnOptions o;
            o.in = support::Stdio::pipe;
            // The path arrives as "$0", which spares it from shell quoting. FFmpeg reads /dev/null
            // so that it cannot swallow the "q" meant for the loop. When the input closes without
            // a "q", exec puts sleep in the shell's place under the same pid, so a kill of that
            // pid leaves no child behind.
            auto child = support::spawn({"sh", "-c",
                                         "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 2 -c:v libx264 -g 1 "
                                         "-movflags +frag_keyframe+empty_moov -f mp4 \"$0\" </dev/null; while read -r l; do [ \"$l\" = q ] && exit 0; done; "
                                         "exec sleep 600",
                                         media.string()},
                                        o);
            if (!child) return std::unexpected(child.error());
            lib::RecorderProcess process{};
            process.ffmpeg = std::move(*child);
            return process;
        };
    }

    // Options for a 640x480 screen without sound or region; tests that need these add them.
    static lib::CaptureOptions screen(std::string title = "Demo") {
        lib::CaptureOptions o;
        o.title = std::move(title);
        o.videoSourceId = "monitor:1:0:0:640:480";
        o.width = 640;
        o.height = 480;
        o.frameRate = 15;
        o.quality = 30;
        o.cursor = true;
        return o;
    }

    static void need_services() {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            TARNEL_SERVICE_MISSING() << "needs Xvfb and PulseAudio (run inside scripts/with-test-services)";
    }

    // Gives one line for each stream, such as "video\naudio\n". A failure comes back as text too,
    // so that a comparison prints the reason.
    static std::string streams(const std::filesystem::path& file) {
        auto out = support::run_and_capture(
            {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
        return out && out->status.success() ? out->out : "ffprobe failed: " + (out ? out->out : out.error());
    }

    std::filesystem::path root_;
    lib::RecordingEnv env_;
    lib::DesktopState state_;
    std::vector<std::pair<std::string, support::json::Value>> events_;
    std::vector<std::filesystem::path> revealed_;
};

TEST_F(RecordingTest, TitleRules) {
    use_cat();
    const std::string t160(160, 'a');
    struct Case {
        std::string title;
        bool ok;
        std::string stored;
    };
    // The limit counts the title as given, while emptiness is judged after trimming: 158 letters
    // between two spaces are 160 characters and pass, but 160 letters and one space are 161 and
    // fail. The last title is trimmed of an ideographic space and a no-break space, so trimming
    // goes beyond ASCII.
    const std::vector<Case> cases = {
        {t160, true, t160},
        {t160 + "a", false, ""},
        {" " + std::string(158, 'b') + " ", true, std::string(158, 'b')},
        {t160 + " ", false, ""},
        {"   ", false, ""},
        {"", false, ""},
        {"\xE3\x80\x80 Caf\xC3\xA9 \xC2\xA0", true, "Caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.size());
        auto started = lib::start_recording(env_, state_, screen(c.title));
        if (!c.ok) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), "A recording title between 1 and 160 characters is required");
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->title, c.stored);
        // Only one recording can be active, so each accepted title is stopped before the next
        // start.
        ASSERT_TRUE(lib::stop_recording(env_, state_));
    }
    // 160 two-byte characters are 160 characters.
    std::string accents;
    // Each accented letter takes two bytes, so this title has 320 bytes; a limit counted in bytes
    // would refuse it.
    for (int i = 0; i < 160; ++i) accents += "\xC3\xA9";
    auto started = lib::start_recording(env_, state_, screen(accents));
    ASSERT_TRUE(started);
    EXPECT_EQ(lib::start_recording(env_, state_, screen()).error(), "A recording is already active");
    // cat ends with 0 but wrote no media file: FAILED with exit code 0.
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, ProjectStatus::FAILED);
    EXPECT_EQ(stopped->failure, "Recorder exited with exit code: 0");
    EXPECT_EQ(lib::stop_recording(env_, state_).error(), "No active recording");
    EXPECT_EQ(lib::pause_recording(state_).error(), "No active recording");
}

TEST_F(RecordingTest, DeleteAndRevealCheckIds) {
    use_cat();
    auto started = lib::start_recording(env_, state_, screen());
    ASSERT_TRUE(started);
    // The same project in capitals: a plain text comparison with the active id would let the
    // delete through.
    std::string upper = started->id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string stop_first = "Stop the recording before deleting it";
    EXPECT_EQ(lib::delete_project(env_, state_, started->id).error(), stop_first);
    EXPECT_EQ(lib::delete_project(env_, state_, upper).error(), stop_first);
    EXPECT_EQ(lib::delete_project(env_, state_, "{" + started->id + "}").error(), stop_first);
    EXPECT_TRUE(std::filesystem::exists(root_ / "projects" / started->id));

    // A listing during the recording leaves the live record alone.
    auto list = lib::list_projects(env_, state_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, ProjectStatus::RECORDING);
    EXPECT_FALSE((*list)[0].failure);

    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(lib::delete_project(env_, state_, "abc").error(), "Invalid project ID");
    // The id becomes part of a path, so text that would climb out of the projects folder must be
    // refused before any file is touched.
    EXPECT_EQ(lib::delete_project(env_, state_, "../../etc").error(), "Invalid project ID");
    EXPECT_TRUE(lib::delete_project(env_, state_, "{" + started->id + "}"));  // names the same project
    EXPECT_FALSE(std::filesystem::exists(root_ / "projects" / started->id));
    EXPECT_TRUE(lib::delete_project(env_, state_, started->id)) << "already gone counts as removed";

    EXPECT_EQ(lib::reveal_project(env_, "nope").error(), "Invalid project ID");
    // The folder is already gone, yet the reveal succeeds: this environment only notes the path
    // down.
    ASSERT_TRUE(lib::reveal_project(env_, started->id));
    EXPECT_EQ(revealed_.back(), root_ / "projects" / started->id);
}

TEST_F(RecordingTest, ARecordingRunningAtExitIsFinishedAndSaved) {
    use_ffmpeg_like();
    lib::stop_recording_at_exit(state_);  // nothing active: nothing happens
    auto started = lib::start_recording(env_, state_, screen());
    ASSERT_TRUE(started) << started.error();
    // Stopping clears the active recording, so the pid has to be noted while it is still there.
    pid_t pid;
    {
        auto g = state_.active.lock();
        pid = (**g)->recorder.ffmpeg.pid();
    }
    // Until the stand-in has written its file (the limit only ends a hang).
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !lib::media_has_video_frame(started->mediaPath) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    // This call takes no environment, so it has no way to send an event.
    lib::stop_recording_at_exit(state_);

    EXPECT_FALSE(*state_.active.lock().value());
    // Signal 0 sends nothing and only asks whether the pid exists. An ended process that was not
    // yet reaped would still count, so this also shows that it was waited for.
    EXPECT_NE(::kill(pid, 0), 0) << "the recorder was left running";
    // Nothing is returned at exit, so the result is read from the saved record.
    auto saved = projects::read_project_file(*support::read_file(root_ / "projects" / started->id / "project.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->status, ProjectStatus::READY) << saved->failure.value_or("");
    // The one event is from the start.
    EXPECT_EQ(events_.size(), 1u) << "no event once the page is gone";
}

TEST_F(RecordingTest, AStopThatCannotAskTheRecorderToFinishEndsIt) {
    use_ffmpeg_like();
    auto started = lib::start_recording(env_, state_, screen());
    ASSERT_TRUE(started) << started.error();
    // Waits up to 100 x 50 ms = 5 s for the media file, so that the stop meets a recorder that has
    // begun to write.
    for (int i = 0; i < 100 && !std::filesystem::exists(started->mediaPath); ++i) std::this_thread::sleep_for(50ms);
    pid_t pid;
    {
        auto g = state_.active.lock();
        pid = (**g)->recorder.ffmpeg.pid();
        (**g)->recorder.ffmpeg.close_stdin();  // the "q" cannot be written
    }
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_FALSE(stopped);
    // The pipe was closed on this side, which gives error 9. A recorder that died by itself gives
    // a broken pipe instead, and that stop succeeds with a FAILED project.
    EXPECT_EQ(stopped.error(), "Bad file descriptor (os error 9)");
    EXPECT_NE(::kill(pid, 0), 0) << "the recorder was released still recording";
    auto list = lib::list_projects(env_, state_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    // Although the stop failed, the next listing offers the project as recoverable: the record is
    // not lost and not left as RECORDING.
    EXPECT_EQ((*list)[0].status, ProjectStatus::RECOVERABLE);
}

// A start refused after its record was saved leaves nothing behind: no folder, and no FAILED recording in the
// next listing that the user never made.
TEST_F(RecordingTest, RefusedStartLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(lib::CaptureOptions&, lib::RecordingEnv&)> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"frame rate 0", [](lib::CaptureOptions& o, lib::RecordingEnv&) { o.frameRate = 0; },
         "Frame rate or quality is outside its safe range"},
        {"bad source id", [](lib::CaptureOptions& o, lib::RecordingEnv&) { o.videoSourceId = "monitor:x"; }, ""},
        {"recorder fails to start",
         [](lib::CaptureOptions&, lib::RecordingEnv& env) {
             env.spawn = [](const lib::CaptureOptions&, const std::filesystem::path&)
                 -> std::expected<lib::RecorderProcess, std::string> { return std::unexpected("no recorder"); };
         },
         "no recorder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = screen();
        // The change is made to a copy, so a spawn replaced by one case does not reach the next.
        lib::RecordingEnv env = env_;
        c.setup(o, env);
        auto started = lib::start_recording(env, state_, o);
        ASSERT_FALSE(started);
        if (!c.error.empty()) {
            EXPECT_EQ(started.error(), c.error);
        }
        // The listing could hide a leftover folder without a readable record, so the folder itself
        // is checked as well.
        auto list = lib::list_projects(env, state_);
        ASSERT_TRUE(list) << list.error();
        EXPECT_TRUE(list->empty());
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "projects"));
    }
}

// Start-up's listing answers the page's first list_projects only: not a second time, not after the folder
// changed, not after a command that changes it, and not for another folder.
TEST_F(RecordingTest, StartListingAnswersTheFirstListOnlyWhileTheFolderIsUnchanged) {
    use_cat();
    struct Case {
        const char* name;
        std::function<void()> after_keep;
        bool kept_answers;
    };
    // Each change runs between keeping the listing and asking for it. The refused start and the
    // invalid delete change nothing on disk, yet they drop the kept listing too: the command
    // itself is enough.
    const std::vector<Case> cases = {
        {"unchanged", [] {}, true},
        {"a folder added", [this] { std::filesystem::create_directory(root_ / "projects" / "new"); }, false},
        {"a folder removed", [this] { std::filesystem::remove(root_ / "projects" / "old"); }, false},
        {"a start refused", [this] { (void)lib::start_recording(env_, state_, screen("")); }, false},
        {"a delete", [this] { (void)lib::delete_project(env_, state_, "abc"); }, false},
        {"another folder", [this] { state_.start_listing.lock_ignoring_poison()->value().root /= "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = *projects::projects_dir(root_);
        // Each case starts from the same content, one folder without a record, so a listing read
        // from disk is empty.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "old");
        // An old modification time, so that a change in the same clock tick as the listing still shows.
        const timespec long_ago[2] = {{1, 0}, {1, 0}};
        // Must come after "old" is created, since adding an entry renews the folder's modification
        // time, and before the stamp is taken, since the stamp has to match the folder as it
        // stands.
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), long_ago, 0), 0);
        auto stamp = lib::folder_stamp(folder);
        ASSERT_TRUE(stamp);
        // No such project exists on disk, so the id "kept" can only come from the kept listing.
        projects::Project marker;
        marker.id = "kept";
        *state_.start_listing.lock_ignoring_poison() = lib::StartListing{folder, *stamp, {marker}};
        c.after_keep();

        auto first = lib::list_projects(env_, state_);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->size() == 1 && first->front().id == "kept", c.kept_answers);
        // Empty in every case: the kept listing was either used up by the first call or dropped
        // before it.
        auto second = lib::list_projects(env_, state_);
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(second->empty()) << "the folders hold no records";
    }
}

TEST_F(RecordingTest, RecordsScreenWithComputerSoundThroughPauseAndResume) {
    need_services();
    auto o = screen();
    o.systemAudio = true;
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "recording-started");
    EXPECT_EQ(events_[0].second["id"], started->id);

    // FFmpeg needs time to open its inputs; waiting for media on disk makes sure that the pauses
    // fall inside a running recording.
    ASSERT_TRUE(tarnel_test::wait_for_first_fragment(started->mediaPath));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(lib::pause_recording(state_));
    ASSERT_TRUE(lib::pause_recording(state_)) << "pausing twice is harmless";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(lib::resume_recording(state_));
    ASSERT_TRUE(lib::resume_recording(state_));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(lib::pause_recording(state_));  // stopping a paused recording resumes it first

    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status, ProjectStatus::READY) << stopped->failure.value_or("");
    // The sleeps alone make 2500 + 500 + 2500 = 5500 ms, with the wait for the first fragment on
    // top, so the bound also fits a duration that counts the pause.
    EXPECT_GE(stopped->durationMs, 5500u);
    // The video is mapped before the sound, which fixes the order of the streams.
    EXPECT_EQ(streams(stopped->mediaPath), "video\naudio\n");
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].first, "recording-stopped");
    EXPECT_EQ(events_[1].second["status"], "READY");
    auto saved = projects::read_project_file(*support::read_file(root_ / "projects" / started->id / "project.json"));
    // What the caller gets and what is on disk must be the same record, or the page and the next
    // listing would disagree.
    EXPECT_EQ(*saved, *stopped);
}

TEST_F(RecordingTest, RecordsScreenWithMicrophone) {
    need_services();
    auto o = screen();
    o.microphoneId = "virtmic";
    o.systemAudio = true;  // the microphone wins
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_TRUE(started) << started.error();
    {
        auto g = state_.active.lock();
        // Both sounds were asked for; a second capture would run without anything reading it.
        EXPECT_FALSE((**g)->recorder.system_audio) << "no system-audio capture with a microphone";
    }
    ASSERT_TRUE(tarnel_test::wait_for_first_fragment(started->mediaPath));
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status, ProjectStatus::READY) << stopped->failure.value_or("");
    EXPECT_EQ(streams(stopped->mediaPath), "video\naudio\n");
}

// The processes this one has started and that still run (or wait to be reaped).
std::vector<pid_t> our_children() {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) pids.push_back(pid);
    }
    return pids;
}

// A microphone the program cannot open is never left to FFmpeg's own input, whose sound of a pause would reach
// the file: the start fails, naming the device, and nothing of it is left.
TEST_F(RecordingTest, AMicrophoneThatCannotBeOpenedFailsTheStart) {
    need_services();
    // Compared with the list after each failed start, so children that were there before do not
    // count as leftovers.
    const auto before = our_children();
    for (std::string name : {"no-such-microphone", "spk"}) {  // a sink is not a source either
        SCOPED_TRACE(name);
        auto o = screen();
        // The name is a real device in the second case, but one that plays sound, so finding a
        // device by that name is not enough.
        o.microphoneId = name;
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "Could not open the microphone \"" + name + "\"");
        EXPECT_FALSE(*state_.active.lock().value());
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "projects"));
        EXPECT_EQ(our_children(), before) << "something was left running";
        EXPECT_TRUE(events_.empty());
    }
}

TEST_F(RecordingTest, KilledRecorderLeavesAPlayableFile) {
    need_services();
    auto started = lib::start_recording(env_, state_, screen());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(tarnel_test::wait_for_first_fragment(started->mediaPath));
    {
        auto g = state_.active.lock();
        // SIGKILL gives FFmpeg no chance to finish the file, so what plays afterwards is what the
        // fragments had already put on disk.
        ASSERT_EQ(::kill((**g)->recorder.ffmpeg.pid(), SIGKILL), 0);
        (**g)->recorder.ffmpeg.wait();
    }
    EXPECT_EQ(streams(started->mediaPath), "video\n");

    // The program "crashes": the recording vanishes from memory without a stop.
    {
        // Emptying the slot removes the live recording while its record on disk still says
        // RECORDING, the same state that a new run of the program would find.
        auto g = state_.active.lock();
        (**g).reset();
    }
    auto list = lib::list_projects(env_, state_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, ProjectStatus::RECOVERABLE);
}

TEST_F(RecordingTest, StoppingARecorderThatAlreadyDiedRecordsTheFailure) {
    need_services();
    struct Case {
        std::string name;
        std::function<void(lib::CaptureOptions&)> change;
        bool kill;
        std::string failure;
    };
    // In the first case FFmpeg starts and then ends by itself, because the rectangle lies outside
    // the 640x480 screen. The start therefore succeeds and the failure shows only at the stop.
    const std::vector<Case> cases = {
        {"rectangle off screen", [](auto& o) { o.videoSourceId = "monitor:1:5000:5000:640:480"; }, false,
         "Recorder exited with exit code: 1"},
        {"killed", [](auto&) {}, true, "Recorder exited with signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = screen();
        c.change(o);
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        {
            // FFmpeg ends (killed, or by itself); the "q" then meets a broken pipe. The limit only ends a hang.
            auto g = state_.active.lock();
            if (c.kill) ::kill((**g)->recorder.ffmpeg.pid(), SIGKILL);
            // Without this wait the "q" could still reach a living recorder, and the test would no
            // longer show a stop after its death.
            ASSERT_TRUE((**g)->recorder.ffmpeg.wait_for(30s));
        }
        auto stopped = lib::stop_recording(env_, state_);
        // A dead recorder is not an error of the stop: the call succeeds and the project carries
        // the failure.
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->status, ProjectStatus::FAILED);
        EXPECT_EQ(stopped->failure, c.failure);
        auto saved = projects::read_project_file(*support::read_file(root_ / "projects" / started->id / "project.json"));
        EXPECT_EQ(saved->status, ProjectStatus::FAILED);
    }
}

// Stop keeps its bound on how long the recorder may take, paused or not, even for one that ignores "q": a slow
// frame rate (which once made a pause last seconds longer) changes nothing.
TEST_F(RecordingTest, AStopIsBoundedEvenWhenTheRecorderIgnoresQ) {
    env_.spawn = [](const lib::CaptureOptions&, const std::filesystem::path&)
        -> std::expected<lib::RecorderProcess, std::string> {
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        // sleep does not read its input, so neither a "q" nor a closed pipe ends it, and the stop
        // has to kill it.
        auto child = support::spawn({"sh", "-c", "exec sleep 600"}, o);
        if (!child) return std::unexpected(child.error());
        lib::RecorderProcess recorder;
        recorder.ffmpeg = std::move(*child);
        return recorder;
    };
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        auto o = screen();
        o.frameRate = 1;
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        // A suspended process cannot act on a "q" at all, so the paused case checks that resuming
        // first does not stretch the bound.
        if (paused) {
            ASSERT_TRUE(lib::pause_recording(state_));
        }
        // The steady clock does not jump when the system time is set, which would spoil the
        // measured time.
        const auto asked = std::chrono::steady_clock::now();
        auto stopped = lib::stop_recording(env_, state_);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(stopped) << stopped.error();
        // The signal shows that the recorder was killed and did not end by itself within the
        // limit.
        EXPECT_EQ(stopped->failure, "Recorder exited with signal: 9 (SIGKILL)");
        EXPECT_LT(took, 3500ms);
    }
}

// Pause and Resume suspend and continue FFmpeg and mark the timeline: they answer at once (once, a resume
// waited seconds on the event loop at a slow frame rate), and the recording they mark is a good one.
TEST_F(RecordingTest, PauseAndResumeAnswerAtOnce) {
    need_services();
    auto o = screen();
    o.frameRate = 1;
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_TRUE(started) << started.error();
    std::chrono::steady_clock::duration longest{0};
    for (int i = 0; i < 3; ++i) {
        // Both commands take only the state, so one loop can time them in turn; each pass ends
        // resumed and the next pause has something to suspend.
        for (auto command : {lib::pause_recording, lib::resume_recording}) {
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(command(state_));
            // The longest answer is kept, not the average, so a single slow one cannot hide among
            // quick ones.
            longest = std::max(longest, std::chrono::steady_clock::now() - asked);
        }
    }
    std::cout << "[measure] longest pause or resume answer: "
              << std::chrono::duration<double, std::milli>(longest).count() << " ms\n";
    // Far under the seconds the old wait took; the limit only absorbs a loaded machine.
    EXPECT_LT(longest, 1s);
    // At one frame a second the media comes slowly; a stop before the first fragment could find no
    // picture and give FAILED.
    ASSERT_TRUE(tarnel_test::wait_for_first_fragment(started->mediaPath));
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status, ProjectStatus::READY) << stopped->failure.value_or("");
}

TEST_F(RecordingTest, MissingFfmpegIsReported) {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", root_.c_str(), 1);
    // The search path now names only the test's folder, which holds no ffmpeg. It is put back
    // before the checks, since a failed ASSERT returns at once and would leave later tests without
    // their programs.
    auto started = lib::start_recording(env_, state_, screen());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "Could not launch FFmpeg: No such file or directory (os error 2). Install the bundled Tarnel media runtime.");
    // The launch failed after the options were accepted, so this also shows that the new project's
    // folder was removed again.
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "projects"));
}

}  // namespace
