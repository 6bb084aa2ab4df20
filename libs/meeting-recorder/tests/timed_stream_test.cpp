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

TEST(RecordingTimeline, PositionsKeepThePausesAndEndAtTheStop) {
    const TimePoint s{1000s};
    RecordingTimeline t;
    EXPECT_TRUE(t.pause(s - 1s)) << "a pause may come before the first picture is known";
    EXPECT_TRUE(t.resume(s - 500ms));
    t.start(s);
    t.start(s + 1s);  // the first start holds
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
        bool paused;
        std::chrono::milliseconds length;
        std::optional<std::chrono::milliseconds> next_mark;
    };
    const std::vector<Case> cases = {
        {-1ms, std::nullopt, false, 0ms, 2000ms},  // before the start
        {0ms, 0ms, false, 0ms, 2000ms},
        {1999ms, 1999ms, false, 1999ms, 2000ms},
        {2000ms, 2000ms, true, 2000ms, 5000ms},  // the pause has begun: it keeps its time
        {4999ms, 4999ms, true, 4999ms, 5000ms},
        {5000ms, 5000ms, false, 5000ms, 7000ms},
        {7000ms, 7000ms, true, 7000ms, 9000ms},  // the second pause, ended by the stop
        {9000ms, std::nullopt, false, 9000ms, std::nullopt},  // from the stop on
        {9001ms, std::nullopt, false, 9000ms, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at.count());
        const auto p = r.position(s + c.at);
        ASSERT_EQ(p.has_value(), c.position.has_value());
        if (p) {
            EXPECT_EQ(*p, *c.position);
        }
        EXPECT_EQ(r.paused_at(s + c.at), c.paused);
        EXPECT_EQ(r.length_at(s + c.at), c.length);
        const auto next = r.next_mark(s + c.at);
        ASSERT_EQ(next.has_value(), c.next_mark.has_value());
        if (next) {
            EXPECT_EQ(*next, s + *c.next_mark);
        }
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
    // The reader (FFmpeg) takes nothing from `reader_held_from` until `reader_held_until`: a suspended FFmpeg.
    std::optional<TimePoint> reader_held_from, reader_held_until;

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
        auto sink = [this](const char* data, std::size_t n) -> std::optional<std::size_t> {
            if (reader_held_from && t >= *reader_held_from && t < *reader_held_until) return 0;
            for (std::size_t i = 0; i < n; i += 8) stream.push_back(data[i] == 0 ? '0' : data[i]);
            return n;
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

// A pause keeps its time in the stream as silence: what was heard during it is not kept, even when the reader
// read it only after the Resume.
TEST(TimedStream, SoundOfAPauseIsSilenceEvenWhenReadAfterTheResume) {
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
        // 5 s recorded, the pause included: the stream lasts exactly that, silent for the pause alone.
        EXPECT_NEAR(static_cast<double>(h.stream.size()), static_cast<double>(frames(5000ms)), frames(20ms));
        const auto last_a = h.stream.rfind('a'), first_b = h.stream.find('b');
        ASSERT_NE(first_b, std::string::npos);
        EXPECT_NEAR(static_cast<double>(last_a), static_cast<double>(frames(2000ms)), frames(20ms));
        EXPECT_NEAR(static_cast<double>(first_b), static_cast<double>(frames(3000ms)), frames(20ms));
        EXPECT_NEAR(static_cast<double>(std::count(h.stream.begin(), h.stream.end(), '0')),
                    static_cast<double>(frames(1000ms)), frames(20ms));
    }
}

// FFmpeg suspended (a pause) or held up: the loop never waits for it. A pause's silence waits as a count,
// whatever its length; sound captured while the reader was held is kept up to max_pending_sound, older sound
// becomes silence of its length, and the stream keeps its time.
TEST(TimedStream, AReaderThatTakesNothingNeverHoldsTheLoopUp) {
    struct Case {
        std::string name;
        std::chrono::milliseconds held;
        bool paused;
    };
    const std::vector<Case> cases = {
        {"held 2 s", 2000ms, false},
        {"held 8 s", 8000ms, false},
        {"paused 60 s", 60000ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const TimePoint s = h.start;
        const TimePoint from = s + 1000ms, until = from + c.held;
        h.playing = [&](TimePoint at) { return c.paused && at >= from && at < until ? 'p' : 'a'; };
        h.reader_held_from = from;
        h.reader_held_until = until;
        if (c.paused) pause(h, 1000ms, 1000ms + c.held);
        const auto end = 1000ms + c.held + 1000ms;
        h.stop_at(end);
        h.run();
        EXPECT_NEAR(static_cast<double>(h.stream.size()), static_cast<double>(frames(end)), frames(20ms));
        EXPECT_LE(std::count(h.stream.begin(), h.stream.end(), 'p'), 48);  // dating's rounding, under 1 ms
        const auto silent = static_cast<double>(std::count(h.stream.begin(), h.stream.end(), '0'));
        // The pipe's own buffer is not modelled here: what the queue keeps is all that is kept.
        const auto kept = std::chrono::duration_cast<std::chrono::milliseconds>(meeting_recorder::max_pending_sound);
        const auto lost = c.paused ? c.held : std::max(0ms, c.held - kept);
        EXPECT_NEAR(silent, static_cast<double>(frames(lost)), frames(60ms));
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
