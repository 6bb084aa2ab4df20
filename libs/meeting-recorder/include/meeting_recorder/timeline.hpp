// When a recording runs: its start, its pauses and its stop, as the program saw them on the steady clock.
//
// Whatever a recording keeps of picture and sound is placed by this record, never guessed from gaps in what
// arrives: something captured inside a pause is dropped, whenever it is read; something captured while the
// recording runs goes at its own distance from the start, less the pauses before it, so a hold-up of the
// machine (a stopped program, a late reader) keeps its time and a pause keeps none.
//
// Threads: the owner marks the instants (start, pause, resume, stop) from one thread; the feeds read snapshots
// from their own threads. Every member function is safe from any thread.
#pragma once

#include <chrono>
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

        // Where `at` lies in the recording: its distance from the start less the pauses before it. None before
        // the start, inside a pause and from the stop on.
        std::optional<Duration> position(TimePoint at) const;
        // The recording's length at `at`: its position, or, inside a pause or after the stop, the position at
        // which the pause began or the stop came. Zero before the start.
        Duration length_at(TimePoint at) const;
    };

    // The start, once; later calls change nothing. Before it nothing is recorded.
    void start(TimePoint at);
    // Each answers false when it changes nothing: a pause while paused, a resume while running, anything after
    // the stop. A pause or resume before the start is refused too.
    bool pause(TimePoint at);
    bool resume(TimePoint at);
    // The stop, once; a pause under way ends there.
    bool stop(TimePoint at);

    Snapshot snapshot() const;

private:
    mutable std::mutex mutex_;  // guards snapshot_
    Snapshot snapshot_;
};

}  // namespace meeting_recorder
