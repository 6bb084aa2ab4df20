#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

#include "meeting_recorder/system_audio.hpp"
#include "support/process.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

using namespace std::chrono_literals;
using meeting_recorder::AudioClock;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// A fake clock that only moves when the loop sleeps (or a test says so), and a scripted sound device.
struct Harness {
    TimePoint t0{};
    TimePoint t{};
    std::atomic<bool> stop{false};
    std::chrono::milliseconds run_for{0};
    std::function<void()> on_sleep;

    struct Write {
        std::chrono::milliseconds at;
        std::uint64_t frames;
        bool silent;
    };
    std::vector<Write> writes;
    std::vector<std::chrono::milliseconds> opens;
    // Frames the source delivers in each cycle (front first); empty means nothing arrives.
    std::deque<std::uint64_t> packets;
    bool source_available = false;
    std::function<bool(std::size_t)> sink_hook;  // may advance the clock or fail

    std::chrono::milliseconds now_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0); }

    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (auto& w : writes) n += w.frames;
        return n;
    }

    struct Source : platform::SoundStream {
        Harness* h;
        explicit Source(Harness* h) : h(h) {}
        bool read_available(std::string& out) override {
            if (h->packets.empty()) return true;
            out.append(h->packets.front() * 8, '\x01');
            h->packets.pop_front();
            return true;
        }
    };

    void run() {
        AudioClock clock{[this] { return t; },
                         [this](std::chrono::milliseconds d) {
                             t += d;
                             if (on_sleep) on_sleep();
                             if (now_ms() >= run_for) stop = true;
                         }};
        auto open = [this]() -> std::unique_ptr<platform::SoundStream> {
            opens.push_back(now_ms());
            if (!source_available) return nullptr;
            return std::make_unique<Source>(this);
        };
        auto sink = [this](const char* data, std::size_t n) {
            EXPECT_EQ(n % 8, 0u);
            if (sink_hook && !sink_hook(n)) return false;
            writes.push_back({now_ms(), n / 8, data[0] == 0});
            return true;
        };
        meeting_recorder::run_paced_stream(open, sink, stop, clock);
    }
};

std::uint64_t due_at(std::chrono::milliseconds ms) { return static_cast<std::uint64_t>(ms.count()) * 48; }

TEST(PacedStream, SilenceStartsAfter60msAndFollowsTheClock) {
    Harness h;
    h.run_for = 5000ms;
    h.run();
    ASSERT_FALSE(h.writes.empty());
    EXPECT_EQ(h.writes.front().at, 60ms);
    EXPECT_EQ(h.writes.front().frames, due_at(60ms));
    std::uint64_t sum = 0;
    for (auto& w : h.writes) {
        EXPECT_TRUE(w.silent);
        sum += w.frames;
        EXPECT_EQ(sum, due_at(w.at)) << "at " << w.at.count() << " ms";
        EXPECT_LE(w.frames * 8, 38400u) << "silence comes in pieces of at most 100 ms";
    }
    // No device: a new attempt at most once every 2 s.
    EXPECT_EQ(h.opens, (std::vector<std::chrono::milliseconds>{0ms, 2000ms, 4000ms}));
}

TEST(PacedStream, CapturedAudioIsCappedHalfASecondAhead) {
    Harness h;
    h.source_available = true;
    h.packets = {48000};  // one second arrives at once
    h.run_for = 200ms;
    h.run();
    ASSERT_FALSE(h.writes.empty());
    EXPECT_EQ(h.writes.front().at, 0ms);
    EXPECT_EQ(h.writes.front().frames, 24000u);
    // Nothing else is due before the clock catches up with the 24,000 frames written.
    EXPECT_EQ(h.total(), 24000u);
}

TEST(PacedStream, SteadySoundGetsNoSilenceAndStaysWithinTheLead) {
    Harness h;
    h.source_available = true;
    for (int i = 0; i < 300; ++i) h.packets.push_back(480 + (i % 3 == 0 ? 200 : 0));  // a little faster than real time
    h.run_for = 3000ms;
    h.run();
    std::uint64_t sum = 0;
    for (auto& w : h.writes) {
        EXPECT_FALSE(w.silent) << "at " << w.at.count() << " ms";
        sum += w.frames;
        EXPECT_LE(sum, due_at(w.at) + 24000);
    }
    EXPECT_GT(sum, due_at(2900ms));
}

TEST(PacedStream, ALagOverTwoSecondsIsSkippedNotFilled) {
    Harness h;
    h.run_for = 4000ms;
    bool stalled = false;
    h.sink_hook = [&](std::size_t) {
        if (!stalled && h.now_ms() >= 500ms) {
            stalled = true;
            h.t += 3000ms;  // the reader stops reading for 3 s
        }
        return true;
    };
    h.run();
    // After the stall the stream resumes at the present: the 3 s are not written.
    std::uint64_t after = 0;
    for (auto& w : h.writes)
        if (w.at > 3500ms + 60ms) after += w.frames;
    EXPECT_LT(after, due_at(4000ms - 3500ms) + 48 * 80);
    EXPECT_LT(h.total(), due_at(4000ms) - due_at(2500ms));
}

TEST(PacedStream, AShortLagIsFilled) {
    Harness h;
    h.run_for = 3000ms;
    bool stalled = false;
    h.sink_hook = [&](std::size_t) {
        if (!stalled && h.now_ms() >= 500ms) {
            stalled = true;
            h.t += 1500ms;
        }
        return true;
    };
    h.run();
    EXPECT_EQ(h.total(), due_at(h.writes.back().at));
}

TEST(PacedStream, AFailedWriteEndsTheLoop) {
    Harness h;
    h.run_for = 10000ms;
    h.sink_hook = [](std::size_t) { return false; };
    h.run();
    EXPECT_FALSE(h.stop.load());
    EXPECT_TRUE(h.writes.empty());
}

TEST(WindowsPipe, NameAndSecurityDescriptor) {
    auto id = support::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
    ASSERT_TRUE(id);
    EXPECT_EQ(meeting_recorder::windows_pipe_name(meeting_recorder::system_audio_name, *id),
              "\\\\.\\pipe\\tarnel-loopback-67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(meeting_recorder::windows_pipe_security_descriptor("S-1-5-21-1-2-3-1001"),
              "D:P(A;;GA;;;S-1-5-21-1-2-3-1001)(A;;GA;;;SY)");
    EXPECT_STREQ(meeting_recorder::windows_no_speaker_text,
                 "Windows has no speaker or headphone device, so other people's audio cannot be recorded. Connect "
                 "one, or turn off \"Include other people's audio\".");
}

// A capture on the real FIFO and clock, without a device: it streams silence.
std::expected<meeting_recorder::SoundCapture, std::string> start_silent_capture() {
    const meeting_recorder::SoundOpener no_device = [] { return std::unique_ptr<platform::SoundStream>(); };
    return meeting_recorder::start_sound_capture(meeting_recorder::system_audio_name, no_device, AudioClock::real());
}

TEST(SystemAudioFifo, PrivateFifoStreamsSilenceToAReader) {
    auto capture = start_silent_capture();
    ASSERT_TRUE(capture) << capture.error();
    const std::filesystem::path fifo = capture->pipe_name();
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fifo.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < 48000 && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_GE(got.size(), 48000u);
    EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(::fcntl(fd, F_GETPIPE_SZ), 1 << 20);

    const auto before = std::chrono::steady_clock::now();
    meeting_recorder::stop_sound_capture(*capture);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    // The thread closed its end: the reader sees the end of the stream once the buffer is drained.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(fifo.parent_path()));
    meeting_recorder::stop_sound_capture(*capture);  // twice is harmless
}

TEST(SystemAudioFifo, StopWithoutReaderIsQuickAndCleansUp) {
    auto a = start_silent_capture();
    auto b = start_silent_capture();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->pipe_name(), b->pipe_name());
    const std::filesystem::path folder = std::filesystem::path(a->pipe_name()).parent_path();
    // The stop gives up on a thread it cannot release after 2 s; one waiting for a reader is released at once, so
    // anything under the give-up, however busy the machine, shows the release worked.
    const auto before = std::chrono::steady_clock::now();
    meeting_recorder::stop_sound_capture(*a);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(SystemAudioFifo, ReaderThatGoesAwayEndsTheThread) {
    auto capture = start_silent_capture();
    ASSERT_TRUE(capture);
    int fd = ::open(capture->pipe_name().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[4096];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    ::close(fd);  // FFmpeg has gone
    const std::filesystem::path folder = std::filesystem::path(capture->pipe_name()).parent_path();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The computer's sound from the private PulseAudio: a tone played into the default sink comes out of the FIFO.
// The tone plays until the test ends, and the test waits for it as long as a busy machine may need: FFmpeg's
// start and the server's first delivery each take seconds there.
TEST(SystemAudioPulse, DefaultMonitorReachesTheFifo) {
    if (!std::getenv("PULSE_SERVER")) TARNEL_SERVICE_MISSING() << "no PulseAudio (run inside scripts/with-test-services)";
    support::ignore_sigpipe();
    tarnel_test::Turn sinks(tarnel_test::sound_sinks_turn());
    auto player = support::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000", "-f", "pulse", "-device", "spk",
                                  "tarnel-test-tone"});
    ASSERT_TRUE(player) << player.error();
    auto capture = meeting_recorder::start_system_audio();
    ASSERT_TRUE(capture) << capture.error();
    int fd = ::open(capture->pipe_name().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    float loudest = 0;
    std::string got;
    char buf[16384];
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + 60s;
    while (loudest < 0.1f && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        std::size_t used = 0;
        for (; used + 4 <= got.size(); used += 4) {
            float f;
            std::memcpy(&f, got.data() + used, 4);
            loudest = std::max(loudest, std::fabs(f));
        }
        got.erase(0, used);
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    meeting_recorder::stop_system_audio(*capture);
    ::close(fd);
    const auto player_ended = player->try_wait();
    player->kill();
    player->wait();
    EXPECT_GT(loudest, 0.1f) << "the tone never arrived (loudest " << loudest << " after " << waited << " s; the player "
                             << (player_ended ? "had ended with " + std::to_string(player_ended->code) : std::string("still played"))
                             << ")";
}

}  // namespace
