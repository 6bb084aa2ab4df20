// What a screen recording's file holds, played back and measured: real FFmpeg records the Xvfb screen, on which
// the test keeps changing colour, and a tone played into the private PulseAudio (scripts/with-test-services),
// as a microphone or as the computer's sound. A second tone plays only while the recording is paused. The
// measurements are printed, so that a run shows how sound and picture line up.
#include <gtest/gtest.h>

#include <iostream>

#include "lib/recording_commands.hpp"
#include "media_playback.hpp"
#include "projects/store.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

using namespace std::chrono_literals;

namespace {

using namespace tarnel_test;

class RecordingMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            TARNEL_SERVICE_MISSING() << "needs Xvfb and PulseAudio (run inside scripts/with-test-services)";
        support::ignore_sigpipe();
        char tmpl[] = "/tmp/tarnel-media-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        env_.projects_dir = [this] { return projects::projects_dir(root_); };
        env_.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
    }
    void TearDown() override {
        if (auto g = state_.active.lock(); g && **g) (**g)->recorder.ffmpeg.kill();
        std::filesystem::remove_all(root_);
    }

    tarnel_test::Turn sinks_{tarnel_test::sound_sinks_turn()};  // the tones played here are the only ones heard
    std::filesystem::path root_;
    lib::RecordingEnv env_;
    lib::DesktopState state_;
};

// The two sounds the program reads itself, each with the sink its tone is played into.
struct SoundCase {
    std::string name;
    std::string sink;
    std::function<void(lib::CaptureOptions&)> sound;
};
const std::vector<SoundCase> sound_cases = {
    {"microphone", "micsink", [](auto& o) { o.microphoneId = "virtmic"; }},
    {"computer sound", "spk", [](auto& o) { o.systemAudio = true; }},
};

lib::CaptureOptions options_for(const SoundCase& c, std::string title) {
    lib::CaptureOptions o;
    o.title = std::move(title);
    o.videoSourceId = "monitor:1:0:0:640:480";
    o.width = 640;
    o.height = 480;
    o.frameRate = 15;
    o.quality = 30;
    c.sound(o);
    return o;
}

// When FFmpeg captured its first picture: where the file begins.
std::chrono::steady_clock::time_point first_picture(lib::DesktopState& state) {
    std::shared_ptr<meeting_recorder::RecordingTimeline> timeline;
    if (auto g = state.active.lock(); g && **g) timeline = (**g)->recorder.timeline;
    const auto start = timeline ? timeline->wait_for_start(30s).start : std::nullopt;  // the limit ends a hang
    return start.value_or(std::chrono::steady_clock::time_point{});
}

// A pause keeps its time in the file as the last picture before it, in silence: what was shown and heard
// during it is not in the file.
TEST_F(RecordingMediaTest, APauseStaysInTheFileAsAStillInSilence) {
    ChangingScreen screen;
    ASSERT_TRUE(screen.running()) << "no X display";
    for (const auto& c : sound_cases) {
        SCOPED_TRACE(c.name);
        Tone steady(heard_tone, c.sink);
        ASSERT_TRUE(steady.running());
        ASSERT_TRUE(Tone::heard_in(c.sink)) << "the tone does not play";
        const lib::CaptureOptions o = options_for(c, "Pause");

        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        const auto first = first_picture(state_);
        ASSERT_TRUE(wait_for_first_fragment(started->mediaPath));
        std::this_thread::sleep_for(1500ms);

        ASSERT_TRUE(lib::pause_recording(state_));
        const auto paused = std::chrono::steady_clock::now();
        {
            // The tone stops for the pause, so that silence in its place can be told from a tone cut short.
            steady.stop();
            Tone during_pause(paused_tone, c.sink);
            ASSERT_TRUE(during_pause.running());
            std::this_thread::sleep_for(4s);
        }
        Tone after(heard_tone, c.sink);
        ASSERT_TRUE(lib::resume_recording(state_));
        const auto resumed = std::chrono::steady_clock::now();
        const double pause_seconds = std::chrono::duration<double>(resumed - paused).count();
        std::this_thread::sleep_for(2s);
        const auto stop_asked = std::chrono::steady_clock::now();
        auto stopped = lib::stop_recording(env_, state_);
        const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_asked).count();
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_EQ(stopped->status, projects::ProjectStatus::READY) << stopped->failure.value_or("");

        const Playback p = play_back(stopped->mediaPath, o.frameRate);
        ASSERT_TRUE(p.error.empty()) << p.error;
        const double recorded = std::chrono::duration<double>(stop_asked - first).count();
        const double pause_at = std::chrono::duration<double>(paused - first).count();
        std::cout << "[measure] " << c.name << ": recorded " << recorded << " s (pause " << pause_seconds
                  << " s at " << pause_at << " s), video " << p.video_seconds << " s, sound " << p.audio_seconds
                  << " s, tone heard " << p.first_heard << ".." << p.last_heard << " s, paused tone "
                  << p.paused_tone_seconds << " s, longest still " << p.longest_still << " s, stop took "
                  << stop_seconds << " s\n  heard " << p.heard << "\n";

        // The file lasts from the first picture to the Stop, the pause included, picture and sound alike.
        EXPECT_NEAR(p.video_seconds, recorded, video_tolerance(15));
        EXPECT_NEAR(p.audio_seconds, recorded, 0.3);
        // The screen kept changing during the pause: the file shows one still picture for it instead.
        EXPECT_GE(p.longest_still, pause_seconds - 0.3);
        EXPECT_LT(p.longest_still, pause_seconds + 0.5);
        // Nothing heard during the pause: silence where it stands, the tone before and after it.
        EXPECT_LE(p.paused_tone_seconds, window_seconds);
        const auto windows = [](double s) { return static_cast<std::size_t>(s / window_seconds); };
        const std::string in_pause = p.heard.substr(std::min(p.heard.size(), windows(pause_at) + 2),
                                                    windows(pause_seconds) > 4 ? windows(pause_seconds) - 4 : 0);
        EXPECT_EQ(in_pause.find_first_not_of('.'), std::string::npos) << "sound inside the pause: " << in_pause;
        EXPECT_NE(p.heard.find('#', windows(pause_at + pause_seconds)), std::string::npos) << "no sound after it";
    }
}

// What is heard from the first picture to the Stop is in the file: the sound starts with the picture and lasts
// until the picture ends, also when FFmpeg is slow to start reading and the sound device delivers in bursts.
TEST_F(RecordingMediaTest, TheSoundCoversThePictureFromStartToStop) {
    ChangingScreen screen;
    ASSERT_TRUE(screen.running()) << "no X display";
    for (const auto& c : sound_cases) {
        SCOPED_TRACE(c.name);
        Tone steady(heard_tone, c.sink);
        ASSERT_TRUE(steady.running());
        ASSERT_TRUE(Tone::heard_in(c.sink)) << "the tone does not play";
        const lib::CaptureOptions o = options_for(c, "Ends");

        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(wait_for_first_fragment(started->mediaPath));
        const auto first = first_picture(state_);
        std::this_thread::sleep_for(3s);
        const auto stop_asked = std::chrono::steady_clock::now();
        auto stopped = lib::stop_recording(env_, state_);
        const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_asked).count();
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_EQ(stopped->status, projects::ProjectStatus::READY) << stopped->failure.value_or("");

        const Playback p = play_back(stopped->mediaPath, o.frameRate);
        ASSERT_TRUE(p.error.empty()) << p.error;
        std::cout << "[measure] " << c.name << " ends: recorded " << stopped->durationMs / 1000.0 << " s, video "
                  << p.video_seconds << " s, sound " << p.audio_seconds << " s, tone heard " << p.first_heard
                  << ".." << p.last_heard << " s, stop took " << stop_seconds << " s\n  heard " << p.heard << "\n";

        // The file lasts from the first picture to the Stop, and the tone plays throughout, so it is heard from
        // the file's first window to its last.
        EXPECT_NEAR(p.video_seconds, std::chrono::duration<double>(stop_asked - first).count(),
                    video_tolerance(o.frameRate));
        EXPECT_NEAR(p.audio_seconds, p.video_seconds, 0.25);
        EXPECT_GE(p.first_heard, 0);
        EXPECT_LE(p.first_heard, 0.25);
        EXPECT_GE(p.last_heard, p.video_seconds - 0.25);
    }
}

}  // namespace
