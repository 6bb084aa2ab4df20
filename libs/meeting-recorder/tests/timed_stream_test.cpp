// A screen recording's sound stream on a fake clock: a device that delivers 10 ms of sound a cycle, marked with
// what was playing when it was captured, read by a loop that the test can hold up, against a timeline with
// pauses and a stop. What the stream keeps must follow when each frame was captured, not when it was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "meeting_recorder/system_audio.hpp"
#include "meeting_recorder/timeline.hpp"

using namespace std::chrono_literals;
using meeting_recorder::AudioClock;
using meeting_recorder::RecordingTimeline;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr std::uint64_t per_ms = 48;  // frames a millisecond

TEST(RecordingTimeline, PositionsLeaveOutPausesAndEndAtTheStop) {
    const TimePoint s{1000s};
    RecordingTimeline t;
    EXPECT_FALSE(t.pause(s)) << "nothing to pause before the start";
    t.start(s);
    EXPECT_TRUE(t.pause(s + 2s));
    EXPECT_FALSE(t.pause(s + 3s)) << "already paused";
    EXPECT_TRUE(t.resume(s + 5s));
    EXPECT_FALSE(t.resume(s + 6s)) << "already running";
    EXPECT_TRUE(t.pause(s + 7s));
    EXPECT_TRUE(t.stop(s + 9s));  // stopped while paused
    EXPECT_FALSE(t.stop(s + 10s));
    EXPECT_FALSE(t.resume(s + 10s));
    const auto r = t.snapshot();

    struct Case {
        std::chrono::milliseconds at;
        std::optional<std::chrono::milliseconds> position;
        std::chrono::milliseconds length;
    };
    const std::vector<Case> cases = {
        {-1ms, std::nullopt, 0ms},  // before the start
        {0ms, 0ms, 0ms},
        {1999ms, 1999ms, 1999ms},
        {2000ms, std::nullopt, 2000ms},  // the pause has begun
        {4999ms, std::nullopt, 2000ms},
        {5000ms, 2000ms, 2000ms},  // resumed where it stood
        {6500ms, 3500ms, 3500ms},
        {7000ms, std::nullopt, 4000ms},  // the second pause, ended by the stop
        {9000ms, std::nullopt, 4000ms},
        {9001ms, std::nullopt, 4000ms},  // after the stop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at.count());
        const auto p = r.position(s + c.at);
        ASSERT_EQ(p.has_value(), c.position.has_value());
        if (p) {
            EXPECT_EQ(*p, *c.position);
        }
        EXPECT_EQ(r.length_at(s + c.at), c.length);
    }
}

// The device delivers 48 frames a millisecond, each marked with what played when it was captured; the server
// keeps at most 2 s for a reader that does not read. The loop reads on a fake clock that moves only when it
// sleeps, or when the test holds the reader up; the test's marks on the timeline (pause, resume, stop) and the
// stop flag are set at their own instants as the clock passes them, as another thread would.
struct Harness {
    TimePoint t{1000s};
    RecordingTimeline timeline;
    std::atomic<bool> stop{false};
    std::deque<char> queued;                 // delivered, not read yet; one mark per frame
    std::function<char(TimePoint)> playing;  // the mark of a frame captured then
    struct Event {
        TimePoint at;
        std::function<void(Harness&, TimePoint)> apply;
    };
    std::vector<Event> events;  // in time order
    std::size_t applied = 0;
    std::optional<TimePoint> held_until;  // the reader's next read returns only then
    std::size_t read_limit = SIZE_MAX;    // frames a read returns at most (a server that hands a backlog in parts)
    std::string stream;                   // the marks the reader's stream received, one per frame ('0' silence)

    void deliver(TimePoint from, TimePoint to) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
        const auto count = static_cast<std::uint64_t>(us) * 48000 / 1000000;
        for (std::uint64_t i = 0; i < count; ++i) {
            queued.push_back(playing(from + std::chrono::microseconds(i * 1000000 / 48000)));
            if (queued.size() > 96000) queued.pop_front();
        }
    }
    void advance_to(TimePoint to) {
        deliver(t, to);
        for (; applied < events.size() && events[applied].at <= to; ++applied) events[applied].apply(*this, events[applied].at);
        t = to;
    }
    void at(std::chrono::milliseconds after_start, std::function<void(Harness&, TimePoint)> apply) {
        events.push_back({start + after_start, std::move(apply)});
    }
    void stop_at(std::chrono::milliseconds when, std::chrono::milliseconds told = -1ms) {
        at(when, [](Harness& h, TimePoint at) { h.timeline.stop(at); });
        at(told < 0ms ? when : told, [](Harness& h, TimePoint) { h.stop = true; });
    }
    TimePoint start = t;

    struct Source : platform::SoundStream {
        Harness* h;
        explicit Source(Harness* h) : h(h) {}
        bool read_available(std::string& out) override {
            if (h->held_until && *h->held_until > h->t) h->advance_to(*h->held_until);  // the device went on
            h->held_until.reset();
            const std::size_t n = std::min(h->read_limit, h->queued.size());
            for (std::size_t i = 0; i < n; ++i) out.append(8, h->queued[i]);
            h->queued.erase(h->queued.begin(), h->queued.begin() + static_cast<std::ptrdiff_t>(n));
            return true;
        }
    };

    void run() {
        timeline.start(start);
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
        AudioClock clock{[this] { return t; }, [this](std::chrono::milliseconds d) { advance_to(t + d); }};
        auto open = [this]() -> std::unique_ptr<platform::SoundStream> { return std::make_unique<Source>(this); };
        auto sink = [this](const char* data, std::size_t n) {
            for (std::size_t i = 0; i < n; i += 8) stream.push_back(data[i] == 0 ? '0' : data[i]);
            return true;
        };
        meeting_recorder::run_timed_stream(open, sink, stop, clock, timeline);
    }
};

void hold(Harness& h, std::chrono::milliseconds from, std::chrono::milliseconds until) {
    h.at(from, [until](Harness& h, TimePoint) { h.held_until = h.start + until; });
}
void pause(Harness& h, std::chrono::milliseconds from, std::chrono::milliseconds until) {
    h.at(from, [](Harness& h, TimePoint at) { h.timeline.pause(at); });
    h.at(until, [](Harness& h, TimePoint at) { h.timeline.resume(at); });
}

std::uint64_t frames(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()) * per_ms; }

TEST(TimedStream, SoundOfAPauseIsDroppedEvenWhenReadAfterTheResume) {
    // The backlog comes whole, or 100 ms a read: either way each frame keeps the instant it was captured.
    for (std::size_t read_limit : {SIZE_MAX, std::size_t{4800}}) {
        SCOPED_TRACE(read_limit);
        Harness h;
        h.read_limit = read_limit;
        const TimePoint s = h.start;
        // 'a' plays before the pause, 'p' during it (2 s to 3 s), 'b' after it.
        h.playing = [s](TimePoint c) { return c < s + 2s ? 'a' : c < s + 3s ? 'p' : 'b'; };
        hold(h, 1800ms, 3400ms);  // the reader is stuck across the whole pause
        pause(h, 2000ms, 3000ms);
        h.stop_at(5000ms);
        h.run();
        // Dating may miss a frame's own instant by a frame's rounding, and by the 0.1 % it lets the device's
        // clock drift while the backlog is read: well under a millisecond.
        EXPECT_LE(std::count(h.stream.begin(), h.stream.end(), 'p'), 48) << "sound of the pause in the stream";
        // 4 s recorded (5 s less the pause): the stream lasts exactly that, with no silence inside. (The stream's
        // last frame is the stop's own instant, which no captured frame reaches: silence.)
        EXPECT_NEAR(static_cast<double>(h.stream.size()), static_cast<double>(frames(4000ms)), frames(20ms));
        EXPECT_GE(h.stream.find('0'), h.stream.size() - 1) << "silence where sound was captured";
        const auto last_a = h.stream.rfind('a'), first_b = h.stream.find('b');
        ASSERT_NE(first_b, std::string::npos);
        EXPECT_NEAR(static_cast<double>(last_a), static_cast<double>(frames(2000ms)), frames(20ms));
        EXPECT_LE(first_b, last_a + 48) << "the sound after the pause follows the sound before it";
    }
}

TEST(TimedStream, AHoldUpLongerThanTheServerKeepsIsSilenceAndKeepsItsTime) {
    Harness h;
    h.playing = [](TimePoint) { return 'a'; };
    hold(h, 1000ms, 4000ms);  // 3 s stuck: the server keeps the last 2 s
    h.stop_at(6000ms);
    h.run();
    EXPECT_NEAR(static_cast<double>(h.stream.size()), static_cast<double>(frames(6000ms)), frames(20ms));
    // The second lost to the server is silence in its place: 1 s to 2 s.
    const auto first_silence = h.stream.find('0'), last_silence = h.stream.rfind('0', h.stream.size() - 2);
    ASSERT_NE(first_silence, std::string::npos);
    EXPECT_NEAR(static_cast<double>(first_silence), static_cast<double>(frames(1000ms)), frames(20ms));
    EXPECT_NEAR(static_cast<double>(last_silence), static_cast<double>(frames(2000ms)), frames(20ms));
    EXPECT_EQ(h.stream.find('a', last_silence), last_silence + 1);
}

TEST(TimedStream, TheStreamEndsAtTheStopWithSilenceForWhatNeverCame) {
    struct Case {
        std::string name;
        bool device;
        std::chrono::milliseconds stop_at, told_at;  // when Stop came, when the loop was told
    };
    const std::vector<Case> cases = {
        {"no device", false, 3000ms, 3000ms},
        {"stop seen late", true, 3000ms, 3500ms},  // sound captured after the stop is not kept
        {"before any sound", true, 0ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.playing = [&c](TimePoint) { return c.device ? 'a' : '\0'; };
        h.stop_at(c.stop_at, c.told_at);
        h.run();
        EXPECT_NEAR(static_cast<double>(h.stream.size()), static_cast<double>(frames(c.stop_at)), frames(1ms));
    }
}

TEST(TimedStream, SoundFromBeforeTheStartIsNotKept) {
    Harness h;
    h.start = h.t + 500ms;
    h.playing = [&h](TimePoint c) { return c < h.start ? 'o' : 'a'; };
    h.advance_to(h.start);  // the device ran while FFmpeg started
    h.stop_at(1000ms);
    h.run();
    EXPECT_LE(std::count(h.stream.begin(), h.stream.end(), 'o'), 1);
    EXPECT_NEAR(static_cast<double>(h.stream.size()), static_cast<double>(frames(1000ms)), frames(20ms));
}

}  // namespace
