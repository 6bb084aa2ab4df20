// The screen recorder's picture feed on a fake clock: the grabber's frames arrive at scripted instants, each
// marked with a letter, and the feed must hand the encoder exactly one frame per interval of the recording's
// timeline (10 frames a second here), whatever arrives when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/video_feed.hpp"

using namespace std::chrono_literals;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct Arrival {
    std::chrono::milliseconds at;
    char mark;
};

struct Case {
    std::string name;
    std::vector<Arrival> frames;
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> pauses;
    std::chrono::milliseconds stop;
    std::string expected;  // the frames handed on, a letter each
};

std::string feed(const Case& c) {
    const TimePoint start{100s};
    meeting_recorder::RecordingTimeline timeline;
    timeline.start(start);
    for (const auto& [from, to] : c.pauses) {
        timeline.pause(start + from);
        timeline.resume(start + to);
    }
    timeline.stop(start + c.stop);
    // Marks made later than a frame's arrival do not matter here: the feed reads the timeline as it stands.
    TimePoint now = start;
    std::size_t next = 0;
    std::size_t in_frame = 0;  // bytes of the current frame already read
    constexpr std::size_t frame_bytes = 6;
    std::string out;
    auto read = [&](char* data, std::size_t size) -> std::size_t {
        if (next >= c.frames.size()) {
            now = std::max(now, start + c.stop);  // the grabber is ended at the stop
            return 0;
        }
        if (in_frame == 0) now = start + c.frames[next].at;
        const std::size_t n = std::min(size, frame_bytes - in_frame);
        std::fill(data, data + n, c.frames[next].mark);
        in_frame += n;
        if (in_frame == frame_bytes) {
            in_frame = 0;
            ++next;
        }
        return n;
    };
    auto write = [&](const char* data, std::size_t size) {
        EXPECT_EQ(size, frame_bytes);
        out.push_back(data[0]);
        return true;
    };
    std::atomic<bool> stop{false};
    lib::run_video_feed(read, write, frame_bytes, 10, timeline, stop, [&] { return now; });
    return out;
}

TEST(VideoFeed, OneFramePerIntervalOfTheRecordingWhateverArrivesWhen) {
    const std::vector<Case> cases = {
        {"steady", {{0ms, 'a'}, {100ms, 'b'}, {200ms, 'c'}, {300ms, 'd'}}, {}, 400ms, "abcd"},
        // The grabber's first frame comes 350 ms after the start: it stands for the intervals before it.
        {"late start", {{350ms, 'a'}, {450ms, 'b'}}, {}, 600ms, "aaaabb"},
        // Nothing read for a second (the program or the grabber held up): the picture before it stands in.
        {"hold-up", {{0ms, 'a'}, {100ms, 'b'}, {1250ms, 'c'}, {1300ms, 'd'}}, {}, 1400ms, "abbbbbbbbbbbcd"},
        // What the grabber sends in a burst to catch up does not go beyond the present.
        {"burst", {{0ms, 'a'}, {900ms, 'b'}, {900ms, 'c'}, {900ms, 'd'}, {1000ms, 'e'}}, {}, 1100ms, "aaaaaaaaabe"},
        // Frames read inside a pause are dropped and the pause takes no interval.
        {"pause",
         {{0ms, 'a'}, {100ms, 'b'}, {200ms, 'p'}, {500ms, 'p'}, {1000ms, 'c'}, {1100ms, 'd'}},
         {{200ms, 1000ms}},
         1200ms,
         "abcd"},
        // At the stop the last picture stands until the stop, rounded to the nearest interval.
        {"stop", {{0ms, 'a'}, {100ms, 'b'}}, {}, 460ms, "abbbb"},
        // A frame read after the stop is not kept.
        {"after the stop", {{0ms, 'a'}, {100ms, 'b'}, {300ms, 'x'}}, {}, 250ms, "abb"},
        // No frame at all: nothing to hand on.
        {"no frame", {}, {}, 500ms, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c), c.expected);
    }
}

}  // namespace
