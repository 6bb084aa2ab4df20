// The level conversion, the voice-activity tracker and the level meter thread on a pipe.
#include "meeting_recorder/level_meter.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mr = meeting_recorder;

namespace {

std::vector<unsigned char> block_of(std::int16_t sample, std::size_t samples = 1600) {
    std::vector<unsigned char> b;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto u = static_cast<std::uint16_t>(sample);
        b.push_back(static_cast<unsigned char>(u & 0xFF));
        b.push_back(static_cast<unsigned char>(u >> 8));
    }
    return b;
}

TEST(LevelFromRms, MatchesTheMeterValues) {
    struct Case {
        float rms;
        float level;
        float tolerance;
    };
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{1.0f, 0.0f, 0.0f}, Case{0.5f, -6.0206f, 0.0001f}, Case{0.001f, -60.0f, 0.02f},
                          Case{0.1f, -20.0f, 0.02f}, Case{0.0f, -100.0f, 0.0f}, Case{-0.5f, -100.0f, 0.0f},
                          Case{nan, -100.0f, 0.0f}, Case{inf, -100.0f, 0.0f}, Case{1e-9f, -100.0f, 0.0f}}) {
        EXPECT_NEAR(mr::level_from_rms(c.rms), c.level, c.tolerance) << c.rms;
    }
    // Exact float steps: powers of two land on multiples of 20·0.30103.
    EXPECT_EQ(mr::level_from_rms(0.25f), (-2.0f * 0.30103f) * 20.0f);
    // Within the stated 0.16 dB of 20·log10 over a whole octave.
    for (float x = 0.01f; x < 0.02f; x += 0.0001f) {
        EXPECT_NEAR(mr::level_from_rms(x), 20.0 * std::log10(static_cast<double>(x)), 0.16) << x;
    }
}

TEST(BlockRms, FullScaleAndSilence) {
    EXPECT_EQ(mr::block_rms(block_of(-32768).data()), 1.0f);
    EXPECT_EQ(mr::block_rms(block_of(0).data()), 0.0f);
    EXPECT_FLOAT_EQ(mr::block_rms(block_of(16384).data()), 0.5f);
    mr::ActivityTracker t;
    mr::record_block_level(t, 0, mr::block_rms(block_of(-32768).data()));
    EXPECT_EQ(t.level_buckets[0], 0.0f);
}

// Feeds one level every 100 ms from `from_ms` (inclusive) to `to_ms` (exclusive).
void feed(mr::ActivityTracker& t, std::uint64_t from_ms, std::uint64_t to_ms, float level) {
    for (std::uint64_t now = from_ms; now < to_ms; now += 100) mr::track_level(t, now, level);
}

TEST(Tracker, SpeechAfterQuietCountsFromTheThirdBlock) {
    mr::ActivityTracker t;
    feed(t, 0, 10000, -70.0f);
    EXPECT_EQ(t.last_activity_ms, 0u);
    mr::track_level(t, 10000, -30.0f);
    mr::track_level(t, 10100, -30.0f);
    EXPECT_EQ(t.last_activity_ms, 0u);
    mr::track_level(t, 10200, -30.0f);
    EXPECT_EQ(t.last_activity_ms, 10200u);
    // A block at the threshold (max(-55, -70 + 10)) ends the run; the next run needs three blocks again.
    mr::track_level(t, 10300, -55.0f);
    EXPECT_FALSE(t.speech_active);
    mr::track_level(t, 10400, -30.0f);
    mr::track_level(t, 10500, -30.0f);
    EXPECT_EQ(t.last_activity_ms, 10200u);
    mr::track_level(t, 10600, -30.0f);
    EXPECT_EQ(t.last_activity_ms, 10600u);
}

TEST(Tracker, QuietSpeechBelowTheAbsoluteThresholdDoesNotCount) {
    mr::ActivityTracker t;
    feed(t, 0, 2000, -100.0f);
    feed(t, 2000, 4000, -60.0f);
    EXPECT_EQ(t.last_activity_ms, 0u);
}

TEST(Tracker, ASteadyToneStopsCountingOnceTheQuietSecondLeavesTheWindow) {
    mr::ActivityTracker t;
    feed(t, 0, 1000, -100.0f);
    feed(t, 1000, 10000, -20.0f);
    EXPECT_EQ(t.last_activity_ms, 9900u);
    feed(t, 10000, 13000, -20.0f);  // second 10 empties slot 0: the floor is the tone itself
    EXPECT_EQ(t.last_activity_ms, 9900u);
}

TEST(Tracker, WindowAdvanceEmptiesPassedSeconds) {
    mr::ActivityTracker t;
    mr::track_level(t, 0, -90.0f);
    mr::track_level(t, 3500, -40.0f);
    EXPECT_EQ(t.current_second, 3u);
    EXPECT_EQ(t.level_buckets[0], -90.0f);
    EXPECT_EQ(t.level_buckets[3], -40.0f);
    // A gap of ten seconds or more empties every bucket.
    mr::track_level(t, 25000, -50.0f);
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == 5) EXPECT_EQ(t.level_buckets[i], -50.0f);
        else EXPECT_TRUE(std::isinf(t.level_buckets[i])) << i;
    }
    // Time going backwards starts the window afresh.
    mr::track_level(t, 24000, -45.0f);
    EXPECT_EQ(t.current_second, 24u);
    EXPECT_EQ(t.level_buckets[4], -45.0f);
    EXPECT_TRUE(std::isinf(t.level_buckets[5]));
    // Within one second the bucket keeps the lowest level.
    mr::track_level(t, 24500, -80.0f);
    mr::track_level(t, 24900, -10.0f);
    EXPECT_EQ(t.level_buckets[4], -80.0f);
}

TEST(Tracker, FirstBlockAfterResumeSetsItsOwnFloor) {
    mr::ActivityTracker t;
    feed(t, 0, 1000, -100.0f);
    t.buckets_started = false;  // what Resume does
    t.speech_active = false;
    mr::track_level(t, 1000, -20.0f);
    EXPECT_FALSE(t.speech_active);  // its own floor puts the threshold 10 dB above it
    EXPECT_EQ(t.level_buckets[0], std::numeric_limits<float>::infinity());
}

TEST(Tracker, PausedOrDecidedChangesNothing) {
    for (int which = 0; which < 2; ++which) {
        mr::ActivityTracker t;
        feed(t, 0, 1000, -100.0f);
        if (which == 0) t.paused = true;
        else t.decided_reason = mr::StopReason::hard_limit;
        const auto before = t.level_buckets;
        feed(t, 1000, 5000, -10.0f);
        EXPECT_EQ(t.level_buckets, before);
        EXPECT_EQ(t.last_activity_ms, 0u);
        EXPECT_FALSE(t.speech_active);
    }
}

TEST(Tracker, ZeroMinimumSpeechCountsAtOnce) {
    mr::ActivityTracker t;
    t.limits.min_speech_ms = 0;
    feed(t, 0, 1000, -100.0f);
    mr::track_level(t, 1000, -20.0f);
    EXPECT_EQ(t.last_activity_ms, 1000u);
}

// ---- the meter thread ------------------------------------------------------------------------------------

struct MeterRun {
    mr::TrackerShare tracker = std::make_shared<support::Guarded<mr::ActivityTracker>>();
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<int>> clock_calls = std::make_shared<std::atomic<int>>(0);
    std::future<void> first_audio;
    std::thread thread;
    int write_fd = -1;

    mr::LevelProgressShare progress;  // given to the meter when asked for

    explicit MeterRun(bool with_progress = false) {
        if (with_progress) progress = std::make_shared<mr::LevelProgress>();
        int fds[2];
#ifdef _WIN32
        // Room for every block a test writes before the meter reads.
        if (::_pipe(fds, 1 << 16, _O_BINARY) != 0) throw std::runtime_error("pipe");
#else
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
#endif
        write_fd = fds[1];
        std::promise<void> p;
        first_audio = p.get_future();
        auto calls = clock_calls;
        mr::CaptureClock clock = [calls] { return static_cast<std::uint64_t>(calls->fetch_add(1)) * 100; };
        thread = std::thread(mr::run_level_meter, fds[0], tracker, clock, alive, std::optional(std::move(p)), progress);
    }
    void write(const std::vector<unsigned char>& bytes) {
#ifdef _WIN32
        ASSERT_EQ(::_write(write_fd, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
#else
        ASSERT_EQ(::write(write_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
#endif
    }
    void finish() {
#ifdef _WIN32
        ::_close(write_fd);
#else
        ::close(write_fd);
#endif
        thread.join();
    }
};

TEST(LevelMeter, MeasuresFullBlocksAndEndsWithTheStream) {
    MeterRun run;
    for (int i = 0; i < 10; ++i) run.write(block_of(0));
    for (int i = 0; i < 3; ++i) run.write(block_of(8000));
    run.write(std::vector<unsigned char>(1000, 0x7F));  // a partial block is never measured
    EXPECT_EQ(run.first_audio.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    run.finish();
    EXPECT_FALSE(run.alive->load());
    EXPECT_EQ(run.clock_calls->load(), 13);
    auto t = run.tracker->lock();
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->last_activity_ms, 1200u);  // third loud block, 100 ms apart on the injected clock
}

// The stop reads how far FFmpeg's sound has come from here, also while the tracker cannot be used: 100 ms a
// block, and the least lag of a block's arrival behind its media time (here the injected clock reads 100 ms
// per block, starting at 0, so each block arrives 100 ms "early").
TEST(LevelMeter, CountsTheMediaTimeOfEveryBlockAndTheLeastLag) {
    for (const bool poisoned : {false, true}) {
        MeterRun run(true);
        if (poisoned) {
            try {
                auto g = run.tracker->lock();
                throw std::runtime_error("holder failed");
            } catch (const std::runtime_error&) {
            }
        }
        EXPECT_EQ(run.progress->least_lag_ms.load(), mr::LevelProgress::no_lag_yet);
        for (int i = 0; i < 13; ++i) run.write(block_of(8000));
        run.write(std::vector<unsigned char>(1000, 0x7F));
        run.finish();
        EXPECT_EQ(run.progress->media_ms.load(), 1300u);
        EXPECT_EQ(run.progress->least_lag_ms.load(), -100);
        EXPECT_EQ(run.clock_calls->load(), 13);
    }
}

TEST(LevelMeter, AStreamEndingBeforeOneBlockBreaksTheFirstAudioPromise) {
    MeterRun run;
    run.write(std::vector<unsigned char>(3199, 0));
    run.finish();
    EXPECT_FALSE(run.alive->load());
    EXPECT_THROW(run.first_audio.get(), std::future_error);
    EXPECT_EQ(run.clock_calls->load(), 0);
}

TEST(LevelMeter, APoisonedTrackerSkipsBlocksButDrainsTheStream) {
    MeterRun run;
    try {
        auto g = run.tracker->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 20; ++i) run.write(block_of(8000));
    run.finish();
    EXPECT_FALSE(run.alive->load());
    EXPECT_EQ(run.clock_calls->load(), 0);
}

}  // namespace
