// What a screen recording's file holds, played back and measured: real FFmpeg records the Xvfb screen, on which
// the test keeps changing colour, and a tone played into the private PulseAudio (scripts/with-test-services),
// as a microphone or as the computer's sound. A second tone plays only while the recording is paused. The
// measurements are printed, so that a run shows how sound and picture line up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <numbers>
#include <thread>

#include "lib/recording_commands.hpp"
#include "platform/system_sound.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

using namespace std::chrono_literals;

namespace {

constexpr double heard_tone = 440;   // plays throughout
constexpr double paused_tone = 2500;  // plays only while paused
constexpr int sound_rate = 16000;
constexpr double window_seconds = 0.1;

// A tone played into a PulseAudio sink until dropped. The sink paces the player, which keeps 200 ms queued
// there: a player paced by its own clock ("-re") with less falls silent for moments on a loaded machine.
class Tone {
public:
    Tone(double hz, const std::string& sink) {
        support::SpawnOptions o;
        o.in = support::Stdio::null;
        auto child = support::spawn({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "sine=f=" + std::to_string(static_cast<int>(hz)) + ":r=48000", "-f", "pulse",
                                     "-buffer_duration", "200", "-device", sink, "tone"},
                                    o);
        if (child) child_.emplace(std::move(*child));
    }
    ~Tone() { stop(); }
    bool running() const { return child_.has_value(); }
    // Until the sink's monitor carries sound: the player has started playing. The limit only ends a hang.
    static bool heard_in(const std::string& sink) {
        auto monitor = platform::open_named_source(sink + ".monitor");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (monitor && std::chrono::steady_clock::now() < deadline) {
            std::string got;
            if (!monitor->read_available(got)) return false;
            if (got.find_first_not_of('\0') != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void stop() {
        if (!child_) return;
        child_->kill();
        child_->wait();
        child_.reset();
    }

private:
    std::optional<support::Child> child_;
};

// Paints the top-left of the X screen a new colour every 40 ms, so that every recorded frame differs from the
// one before unless the picture stands still.
class ChangingScreen {
public:
    ChangingScreen() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) return;
        thread_ = std::thread([this] { run(); });
    }
    ~ChangingScreen() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(connection_);
    }
    bool running() const { return thread_.joinable(); }

private:
    void run() {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_gcontext_t gc = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc, screen->root, 0, nullptr);
        const xcb_rectangle_t all{0, 0, 640, 480};
        for (std::uint32_t i = 1; !stop_; ++i) {
            const std::uint32_t colour = (i * 0x3b1d5u) & 0xffffffu;
            xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &colour);
            xcb_poly_fill_rectangle(connection_, screen->root, gc, 1, &all);
            xcb_flush(connection_);
            std::this_thread::sleep_for(40ms);
        }
        xcb_free_gc(connection_, gc);
        xcb_flush(connection_);
    }
    xcb_connection_t* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Playback {
    double video_seconds = 0;     // frames × frame interval
    double audio_seconds = 0;     // samples ÷ rate
    double longest_still = 0;     // seconds of identical frames in a row
    double paused_tone_seconds = 0;
    double first_heard = -1, last_heard = -1;  // where the steady tone starts and ends in the sound
    std::string heard;  // a mark per window: '#' the steady tone, 'p' the paused one, '.' neither
    std::string error;
};

// Goertzel power of `hz` in `x`, as a share of the window's energy (1 for a pure tone at `hz`).
double tone_share(const std::vector<double>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / sound_rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (double v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += v * v;
    }
    if (energy < 1e-6 * x.size()) return 0;  // silence
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * power / (x.size() * energy);
}

Playback play_back(const std::filesystem::path& media, std::uint32_t frame_rate) {
    Playback p;
    auto frames = support::run_and_capture({"ffmpeg", "-v", "error", "-i", media.string(), "-map", "0:v:0", "-vf",
                                            "scale=16:12,format=gray", "-f", "rawvideo", "-"});
    auto sound = support::run_and_capture({"ffmpeg", "-v", "error", "-i", media.string(), "-map", "0:a:0", "-ac",
                                           "1", "-ar", std::to_string(sound_rate), "-f", "s16le", "-"});
    if (!frames || !frames->status.success() || !sound || !sound->status.success()) {
        p.error = "could not decode " + media.string();
        return p;
    }
    constexpr std::size_t frame_bytes = 16 * 12;
    const std::size_t count = frames->out.size() / frame_bytes;
    p.video_seconds = static_cast<double>(count) / frame_rate;
    std::size_t run = 1, longest = 1;
    for (std::size_t i = 1; i < count; ++i) {
        int diff = 0;
        for (std::size_t b = 0; b < frame_bytes; ++b)
            diff = std::max(diff, std::abs(frames->out[i * frame_bytes + b] - frames->out[(i - 1) * frame_bytes + b]));
        run = diff <= 2 ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    p.longest_still = static_cast<double>(longest) / frame_rate;

    const auto* samples = reinterpret_cast<const std::int16_t*>(sound->out.data());
    const std::size_t n = sound->out.size() / 2;
    p.audio_seconds = static_cast<double>(n) / sound_rate;
    const std::size_t window = static_cast<std::size_t>(window_seconds * sound_rate);
    for (std::size_t at = 0; at + window <= n; at += window) {
        std::vector<double> x(samples + at, samples + at + window);
        const double t = static_cast<double>(at) / sound_rate;
        char mark = '.';
        if (tone_share(x, paused_tone) > 0.3) {
            p.paused_tone_seconds += window_seconds;
            mark = 'p';
        }
        if (tone_share(x, heard_tone) > 0.3) {
            if (p.first_heard < 0) p.first_heard = t;
            p.last_heard = t + window_seconds;
            mark = '#';
        }
        p.heard += mark;
    }
    return p;
}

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

    // Until the file holds its first fragment: FFmpeg records. The limit only ends a hang.
    static bool wait_for_first_fragment(const std::filesystem::path& media) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto bytes = support::read_file(media);
            if (bytes && bytes->find("moof") != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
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

TEST_F(RecordingMediaTest, APauseLeavesNothingInTheFile) {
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
        ASSERT_TRUE(wait_for_first_fragment(started->mediaPath));
        std::this_thread::sleep_for(1500ms);

        ASSERT_TRUE(lib::pause_recording(state_));
        const auto paused = std::chrono::steady_clock::now();
        {
            Tone during_pause(paused_tone, c.sink);
            ASSERT_TRUE(during_pause.running());
            std::this_thread::sleep_for(4s);
        }
        ASSERT_TRUE(lib::resume_recording(state_));
        const double pause_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
        std::this_thread::sleep_for(2s);
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_EQ(stopped->status, projects::ProjectStatus::READY) << stopped->failure.value_or("");

        const Playback p = play_back(stopped->mediaPath, o.frameRate);
        ASSERT_TRUE(p.error.empty()) << p.error;
        const double recorded = stopped->durationMs / 1000.0 - pause_seconds;
        std::cout << "[measure] " << c.name << ": recorded " << recorded << " s (pause " << pause_seconds
                  << " s), video " << p.video_seconds << " s, sound " << p.audio_seconds << " s, tone heard "
                  << p.first_heard << ".." << p.last_heard << " s, paused tone " << p.paused_tone_seconds
                  << " s, longest still " << p.longest_still << " s\n  heard " << p.heard << "\n";

        // Nothing of the pause: neither its sound nor a still picture standing for it.
        EXPECT_LE(p.paused_tone_seconds, 2 * window_seconds);
        EXPECT_LT(p.longest_still, 1.0);
        // The file lasts the recorded time without the pause: FFmpeg's start-up only shortens it.
        EXPECT_LE(p.video_seconds, recorded + 0.3);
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
        std::this_thread::sleep_for(3s);
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_EQ(stopped->status, projects::ProjectStatus::READY) << stopped->failure.value_or("");

        const Playback p = play_back(stopped->mediaPath, o.frameRate);
        ASSERT_TRUE(p.error.empty()) << p.error;
        std::cout << "[measure] " << c.name << " ends: recorded " << stopped->durationMs / 1000.0 << " s, video "
                  << p.video_seconds << " s, sound " << p.audio_seconds << " s, tone heard " << p.first_heard
                  << ".." << p.last_heard << " s\n  heard " << p.heard << "\n";

        // The tone plays throughout, so it is heard from the file's first window to its last.
        EXPECT_NEAR(p.audio_seconds, p.video_seconds, 0.25);
        EXPECT_GE(p.first_heard, 0);
        EXPECT_LE(p.first_heard, 0.25);
        EXPECT_GE(p.last_heard, p.video_seconds - 0.25);
    }
}

}  // namespace
