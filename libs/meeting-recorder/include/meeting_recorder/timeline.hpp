// When a screen recording runs, on the steady clock: the instant FFmpeg captured its first picture (where the
// file begins), the pauses, and the stop.
//
// FFmpeg's file keeps the wall clock: a pause stands in it as the last picture before it, for as long as it
// lasted, and a hold-up of the machine keeps its time. The sound the program hands FFmpeg is placed by this
// record, never guessed from gaps in what arrives: a sound frame goes at its capture instant's distance from
// the first picture; one captured inside a pause becomes silence of the same length; one captured before the
// first picture or from the stop on is dropped.
//
// Threads: the recording commands mark the pauses and the stop, the reader of FFmpeg's log marks the start;
// the sound thread reads snapshots. Every member function is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace meeting_recorder {

class RecordingTimeline {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;

    // The record at one moment, to be read without the lock.
    struct Snapshot {
        std::optional<TimePoint> start;
        std::vector<std::pair<TimePoint, TimePoint>> pauses;  // ended pauses, oldest first
        std::optional<TimePoint> paused_since;               // the pause under way, if any
        std::optional<TimePoint> stop;

        // Where `at` lies in the file: its distance from the start. None before the start and from the stop on.
        std::optional<Duration> position(TimePoint at) const;
        // Whether `at` lies inside a pause.
        bool paused_at(TimePoint at) const;
        // The first mark (a pause's start or end, or the stop) after `at`, if any.
        std::optional<TimePoint> next_mark(TimePoint at) const;
        // The file's length at `at`: its distance from the start, up to the stop. Zero before the start.
        Duration length_at(TimePoint at) const;
    };

    // The start, once; later calls change nothing.
    void start(TimePoint at);
    // Each answers false when it changes nothing: a pause while paused, a resume while running, anything after
    // the stop. A pause may come before the start is known.
    bool pause(TimePoint at);
    bool resume(TimePoint at);
    // The stop, once; a pause under way ends there.
    bool stop(TimePoint at);

    Snapshot snapshot() const;
    // Waits until the start or the stop is marked, or `limit` has passed; answers the snapshot then.
    Snapshot wait_for_start(Duration limit) const;

private:
    mutable std::mutex mutex_;  // guards snapshot_
    mutable std::condition_variable changed_;
    Snapshot snapshot_;
};

}  // namespace meeting_recorder
