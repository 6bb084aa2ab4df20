// The recording commands on Windows with the system's own pieces: the folder lock, the recorder's
// suspension and its standard input. Support's test child stands in for FFmpeg (none is installed for wine);
// the real recorder start runs as far as looking for FFmpeg.
#include <gtest/gtest.h>

#include <filesystem>

#include "../locking_stand_in.hpp"
#include "lib/recording_commands.hpp"
#include "projects/store.hpp"
#include "support/uuid.hpp"
#include "testing/remove_tree.hpp"

namespace fs = std::filesystem;
using projects::ProjectStatus;

namespace {

class WindowsRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tarnel-rec-" + support::Uuid::new_v4().hyphenated());
        fs::create_directories(root_);
        env_.projects_dir = [this] { return projects::projects_dir(root_); };
        env_.emit = [this](std::string_view event, support::json::Value) -> std::expected<void, std::string> {
            events_.emplace_back(event);
            return {};
        };
    }
    void TearDown() override {
        if (auto g = state_.active.lock(); g && **g) (**g)->recorder.ffmpeg.kill();
        tarnel_test::remove_tree(root_);
    }

    // FFmpeg's stand-in copies its input until that closes, holding the folder's lock as FFmpeg does.
    void use_stand_in() { env_.spawn = tarnel_test::locking_stand_in({TARNEL_TEST_CHILD, "echo"}); }

    static lib::CaptureOptions screen() {
        lib::CaptureOptions o;
        o.title = "Demo";
        o.videoSourceId = "monitor:1:0:0:640:480";
        o.width = 640;
        o.height = 480;
        o.frameRate = 15;
        o.quality = 30;
        return o;
    }

    fs::path root_;
    lib::RecordingEnv env_;
    lib::DesktopState state_;
    std::vector<std::string> events_;
};

TEST_F(WindowsRecordingTest, StartPauseResumeAndAStopWhilePaused) {
    use_stand_in();
    auto started = lib::start_recording(env_, state_, screen());
    ASSERT_TRUE(started) << started.error();
    // The running recording's folder is locked: a listing without the state leaves its record alone.
    auto listed = projects::load_projects(root_ / "projects");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().status, ProjectStatus::RECORDING);

    ASSERT_TRUE(lib::pause_recording(state_));
    ASSERT_TRUE(lib::resume_recording(state_));
    ASSERT_TRUE(lib::pause_recording(state_));
    // The stop resumes the recorder first, or it could not read its "q".
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    // The stand-in wrote no media file: the recording failed, with the recorder's clean exit in the text.
    EXPECT_EQ(stopped->status, ProjectStatus::FAILED);
    EXPECT_EQ(stopped->failure, "Recorder exited with exit code: 0");
    EXPECT_EQ(events_, (std::vector<std::string>{"recording-started", "recording-stopped"}));
    EXPECT_EQ(lib::pause_recording(state_).error(), lib::no_active_text);
}

TEST_F(WindowsRecordingTest, MissingFfmpegIsReportedAndLeavesNothingBehind) {
    // wine's search path holds no FFmpeg, and none lies beside the test program.
    auto started = lib::start_recording(env_, state_, screen());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Could not launch FFmpeg: ")) << started.error();
    EXPECT_TRUE(started.error().ends_with(". Install the bundled Tarnel media runtime.")) << started.error();
    EXPECT_TRUE(fs::is_empty(root_ / "projects"));
    EXPECT_TRUE(events_.empty());
}

}  // namespace
