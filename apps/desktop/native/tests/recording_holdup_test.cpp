// A recording keeps exactly the time it ran, from FFmpeg's first picture to the Stop, whatever holds up the
// machine, and a death loses nothing recorded before it: real FFmpeg records the Xvfb screen and the private
// PulseAudio (scripts/with-test-services), and the file is played back and measured. The whole program is
// held up or killed as a process of its own (recording_driver); FFmpeg and the sound reader are held up in
// this one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "lib/recording_commands.hpp"
#include "media_playback.hpp"
#include "projects/store.hpp"
#include "support/json.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

using namespace std::chrono_literals;

namespace {

using namespace tarnel_test;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The recording program, driven through its standard input (see recording_driver.cpp).
class Driver {
public:
    Driver(const std::filesystem::path& root, const lib::CaptureOptions& options) {
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        o.out = support::Stdio::pipe;
        auto child = support::spawn({TARNEL_RECORDING_DRIVER, root.string(), support::json::to_text(options).value()}, o);
        if (child) child_.emplace(std::move(*child));
    }
    ~Driver() {
        if (!child_) return;
        ::kill(child_->pid(), SIGCONT);
        child_->close_stdin();
        if (!child_->wait_for(30s)) {
            child_->kill();
            child_->wait();
        }
    }
    bool running() const { return child_.has_value(); }
    pid_t pid() const { return child_->pid(); }

    // Sends a command and answers its line; the time it answered is in `at`.
    std::string send(const std::string& command, Clock::time_point* at = nullptr) {
        if (!child_->write_stdin(command + "\n")) return "lost";
        std::string reply = line();
        std::istringstream in(reply);
        std::string name, result;
        long long ns = 0;
        in >> name >> result >> ns;
        if (at && result == "ok") *at = Clock::time_point(std::chrono::nanoseconds(ns));
        return reply;
    }
    std::string line() {
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return l;
            }
            char chunk[512];
            const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::optional<support::Child> child_;
    std::string buffer_;
};

// Whether the process has gone (a zombie awaiting its reaping counts as gone).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return true;
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

class HoldUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            TARNEL_SERVICE_MISSING() << "needs Xvfb and PulseAudio (run inside scripts/with-test-services)";
        support::ignore_sigpipe();
        char tmpl[] = "/tmp/tarnel-holdup-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        env_.projects_dir = [this] { return projects::projects_dir(root_); };
        env_.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
    }
    void TearDown() override {
        if (auto g = state_.active.lock(); g && **g) {
            ::kill((**g)->recorder.ffmpeg.pid(), SIGCONT);
            (**g)->recorder.ffmpeg.kill();
        }
        std::filesystem::remove_all(root_);
    }

    static lib::CaptureOptions options(bool computer_sound) {
        lib::CaptureOptions o;
        o.title = "Held";
        o.videoSourceId = "monitor:1:0:0:640:480";
        o.width = 640;
        o.height = 480;
        o.frameRate = 15;
        o.quality = 30;
        o.systemAudio = computer_sound;
        return o;
    }

    // When FFmpeg captured its first picture: where the file begins.
    Clock::time_point first_picture() {
        std::shared_ptr<meeting_recorder::RecordingTimeline> timeline;
        if (auto g = state_.active.lock(); g && **g) timeline = (**g)->recorder.timeline;
        const auto start = timeline ? timeline->wait_for_start(30s).start : std::nullopt;  // the limit ends a hang
        return start.value_or(Clock::time_point{});
    }

    std::filesystem::path media_of_only_project() const {
        for (const auto& e : std::filesystem::directory_iterator(root_ / "projects")) return e.path() / "source.mp4";
        return {};
    }

    Turn sinks_{sound_sinks_turn()};  // the tones played here are the only ones heard
    std::filesystem::path root_;
    lib::RecordingEnv env_;
    lib::DesktopState state_;
};

// The program stopped for 3 s in the middle of a recording (a loaded machine, a debugger): the file still
// lasts from FFmpeg's first picture to the Stop, picture and sound alike.
TEST_F(HoldUpTest, AProgramHeldUpKeepsTheTimeItRecorded) {
    ChangingScreen screen;
    ASSERT_TRUE(screen.running()) << "no X display";
    for (bool sound : {false, true}) {
        SCOPED_TRACE(sound ? "computer sound" : "no sound");
        Driver driver(root_ / (sound ? "with" : "without"), options(sound));
        ASSERT_TRUE(driver.running());
        Clock::time_point started, first, stop_called;
        ASSERT_EQ(driver.send("start", &started).rfind("start ok", 0), 0u);
        driver.line();  // pids
        ASSERT_EQ(driver.send("first", &first).rfind("first ok", 0), 0u);
        std::filesystem::path media;
        for (const auto& e : std::filesystem::directory_iterator(root_ / (sound ? "with" : "without") / "projects"))
            media = e.path() / "source.mp4";
        ASSERT_TRUE(wait_for_first_fragment(media));
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(::kill(driver.pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(3s);
        ASSERT_EQ(::kill(driver.pid(), SIGCONT), 0);
        std::this_thread::sleep_for(2s);
        stop_called = Clock::now();
        const std::string stopped = driver.send("stop");
        ASSERT_EQ(stopped.rfind("stop ok", 0), 0u) << stopped;
        EXPECT_NE(driver.line().find(" READY"), std::string::npos);

        const Playback p = play_back(media, 15, sound);
        ASSERT_TRUE(p.error.empty()) << p.error;
        const double recorded = seconds(stop_called - first);
        std::cout << "[measure] held program, " << (sound ? "computer sound" : "no sound") << ": recorded "
                  << recorded << " s, video " << p.video_seconds << " s, sound " << p.audio_seconds << " s\n";
        EXPECT_NEAR(p.video_seconds, recorded, video_tolerance(15));
        if (sound) {
            EXPECT_NEAR(p.audio_seconds, recorded, 0.3);
        }
    }
}

// Killed outright while paused, the program leaves nothing running: FFmpeg, continued with its one SIGTERM,
// finishes the file, which holds everything recorded up to the pause and the still standing for it.
TEST_F(HoldUpTest, AProgramKilledWhilePausedKeepsEverythingBeforeThePause) {
    ChangingScreen screen;
    ASSERT_TRUE(screen.running()) << "no X display";
    Driver driver(root_, options(true));
    ASSERT_TRUE(driver.running());
    Clock::time_point started, first, paused;
    ASSERT_EQ(driver.send("start", &started).rfind("start ok", 0), 0u);
    std::istringstream pids(driver.line());
    std::string word;
    pid_t ffmpeg = 0;
    pids >> word >> ffmpeg;
    ASSERT_GT(ffmpeg, 0);
    ASSERT_EQ(driver.send("first", &first).rfind("first ok", 0), 0u);
    const auto media = media_of_only_project();
    ASSERT_TRUE(wait_for_first_fragment(media));
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(driver.send("pause", &paused).rfind("pause ok", 0), 0u);
    std::this_thread::sleep_for(1s);

    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
    const auto killed = Clock::now();
    // The limit only ends a hang; the time taken is what is checked.
    while (!gone(ffmpeg) && Clock::now() - killed < 30s) std::this_thread::sleep_for(10ms);
    const double ended = seconds(Clock::now() - killed);
    EXPECT_LT(ended, 3.0) << "FFmpeg outlived the program";

    const Playback p = play_back(media, 15);
    ASSERT_TRUE(p.error.empty()) << p.error;
    const double before_pause = seconds(paused - first), before_kill = seconds(killed - first);
    std::cout << "[measure] killed while paused: FFmpeg gone after " << ended << " s; recorded " << before_pause
              << " s before the pause, killed at " << before_kill << " s, video " << p.video_seconds << " s, sound "
              << p.audio_seconds << " s\n";
    // The picture runs on to the kill as the still of the pause; the sound reaches the pause at least (what
    // waited for the suspended FFmpeg died with the program).
    EXPECT_GE(p.video_seconds, before_pause - 0.3);
    EXPECT_LE(p.video_seconds, before_kill + 0.5);
    EXPECT_GE(p.audio_seconds, before_pause - 0.5);
    EXPECT_LE(p.audio_seconds, before_kill + 0.5);
}

// FFmpeg itself stopped for 2 s without a pause (a loaded machine): those 2 s stay in the file, picture and
// sound, and the sound waiting for it meanwhile is kept.
TEST_F(HoldUpTest, FfmpegHeldUpKeepsTheTimeItRecorded) {
    ChangingScreen screen;
    ASSERT_TRUE(screen.running()) << "no X display";
    Tone steady(heard_tone, "spk");
    ASSERT_TRUE(steady.running());
    ASSERT_TRUE(Tone::heard_in("spk")) << "the tone does not play";
    auto started = lib::start_recording(env_, state_, options(true));
    ASSERT_TRUE(started) << started.error();
    const auto first = first_picture();
    ASSERT_TRUE(wait_for_first_fragment(started->mediaPath));
    std::this_thread::sleep_for(1s);
    pid_t held = 0;
    {
        auto g = state_.active.lock();
        held = (**g)->recorder.ffmpeg.pid();
    }
    ASSERT_EQ(::kill(held, SIGSTOP), 0);
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(held, SIGCONT), 0);
    std::this_thread::sleep_for(1500ms);
    const auto stop_called = Clock::now();
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ(stopped->status, projects::ProjectStatus::READY) << stopped->failure.value_or("");

    const Playback p = play_back(stopped->mediaPath, 15);
    ASSERT_TRUE(p.error.empty()) << p.error;
    const double recorded = seconds(stop_called - first);
    std::cout << "[measure] held FFmpeg: recorded " << recorded << " s, video " << p.video_seconds << " s, sound "
              << p.audio_seconds << " s, tone heard " << p.first_heard << ".." << p.last_heard << " s\n  heard "
              << p.heard << "\n";
    EXPECT_NEAR(p.video_seconds, recorded, video_tolerance(15));
    EXPECT_NEAR(p.audio_seconds, recorded, 0.3);
    // The tone played throughout, the hold-up included: no silence in its place.
    EXPECT_EQ(p.heard.find('.', 2), std::string::npos) << "silence inside the sound";
}

// A sound source whose reads the test can hold up, standing for a reader thread that falls behind.
struct HeldSource {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int reads_while_held = 0;

    void hold(bool on) {
        std::lock_guard lock(mutex);
        held = on;
        changed.notify_all();
    }
    // Until the reader is stuck in a held read.
    bool reader_stuck() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return reads_while_held > 0; });
    }

    struct HeldStream : platform::SoundStream {
        HeldSource* source;
        std::unique_ptr<platform::SoundStream> device;
        bool read_available(std::string& out) override {
            {
                std::unique_lock lock(source->mutex);
                if (source->held) {
                    ++source->reads_while_held;
                    source->changed.notify_all();
                    source->changed.wait(lock, [this] { return !source->held; });
                }
            }
            return device->read_available(out);
        }
    };
    meeting_recorder::SoundOpener opener(std::string name) {
        return [this, name]() -> std::unique_ptr<platform::SoundStream> {
            auto device = platform::open_named_source(name);
            if (!device) return nullptr;
            auto stream = std::make_unique<HeldStream>();
            stream->source = this;
            stream->device = std::move(device);
            return stream;
        };
    }
};

// What the microphone heard during a pause stays out of the file (silence stands for it) even when the program
// reads it only after the Resume: what is kept is decided by when the sound was captured.
TEST_F(HoldUpTest, SoundOfAPauseReadAfterTheResumeIsDropped) {
    ChangingScreen screen;
    ASSERT_TRUE(screen.running()) << "no X display";
    Tone steady(heard_tone, "micsink");
    ASSERT_TRUE(steady.running());
    ASSERT_TRUE(Tone::heard_in("micsink")) << "the tone does not play";
    HeldSource source;
    env_.spawn = [&source](const lib::CaptureOptions& o, const std::filesystem::path& media) {
        return lib::spawn_screen_recorder(o, media, source.opener("virtmic"));
    };
    auto o = options(false);
    o.microphoneId = "virtmic";
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_TRUE(started) << started.error();
    const auto first = first_picture();
    ASSERT_TRUE(wait_for_first_fragment(started->mediaPath));
    std::this_thread::sleep_for(1500ms);

    // The reader is held from before the pause until after the resume (the sound server keeps 2 s meanwhile).
    source.hold(true);
    ASSERT_TRUE(source.reader_stuck());
    ASSERT_TRUE(lib::pause_recording(state_));
    const auto paused = Clock::now();
    {
        Tone during_pause(paused_tone, "micsink");
        ASSERT_TRUE(during_pause.running());
        std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(lib::resume_recording(state_));
    const double pause_seconds = seconds(Clock::now() - paused);
    const double pause_at = seconds(paused - first);
    std::this_thread::sleep_for(300ms);
    source.hold(false);
    std::this_thread::sleep_for(2s);
    const auto stop_called = Clock::now();
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ(stopped->status, projects::ProjectStatus::READY) << stopped->failure.value_or("");

    const Playback p = play_back(stopped->mediaPath, o.frameRate);
    ASSERT_TRUE(p.error.empty()) << p.error;
    const double recorded = seconds(stop_called - first);
    std::cout << "[measure] pause read late: recorded " << recorded << " s (pause " << pause_seconds << " s), video "
              << p.video_seconds << " s, sound " << p.audio_seconds << " s, paused tone " << p.paused_tone_seconds
              << " s, pause at " << pause_at << " s\n  heard " << p.heard << "\n";
    EXPECT_LE(p.paused_tone_seconds, window_seconds);
    EXPECT_NEAR(p.video_seconds, recorded, video_tolerance(15));
    EXPECT_NEAR(p.audio_seconds, recorded, 0.3);
}

}  // namespace
