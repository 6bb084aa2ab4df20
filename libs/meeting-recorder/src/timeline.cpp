/*
 * Records when a recording started, paused, resumed and stopped, and answers questions about those
 * instants. The changing methods edit one snapshot under the mutex; readers get a copy and query
 * it without the lock, so answers from one copy agree with each other. The first start and the
 * first stop stand. Pauses don't shorten the timeline: a paused instant still has its position.
 */
#include "meeting_recorder/timeline.hpp"

#include <algorithm>

namespace meeting_recorder {

using Snapshot = RecordingTimeline::Snapshot;

std::optional<RecordingTimeline::Duration> Snapshot::position(TimePoint at) const {
    if (!start || at < *start) return std::nullopt;
    if (stop && at >= *stop) return std::nullopt;
    return at - *start;
}

bool Snapshot::paused_at(TimePoint at) const {
    if (paused_since && at >= *paused_since) return true;
    // Half-open: a pause from 3 s to 5 s covers 3 s but not 5 s.
    return std::any_of(pauses.begin(), pauses.end(), [at](const auto& p) { return at >= p.first && at < p.second; });
}

std::optional<RecordingTimeline::TimePoint> Snapshot::next_mark(TimePoint at) const {
    std::optional<TimePoint> next;
    auto consider = [&](TimePoint t) {
        // Strictly later than `at`, so a caller stepping from mark to mark moves on: asked at 3 s,
        // that pause gives 5 s.
        if (t > at && (!next || t < *next)) next = t;
    };
    for (const auto& [from, to] : pauses) {
        consider(from);
        consider(to);
    }
    if (paused_since) consider(*paused_since);
    if (stop) consider(*stop);
    return next;
}

RecordingTimeline::Duration Snapshot::length_at(TimePoint at) const {
    if (!start || at <= *start) return Duration{0};
    if (stop) at = std::min(at, *stop);
    // A stop dated before the start gives zero, not a negative length.
    return std::max(at - *start, Duration{0});
}

void RecordingTimeline::start(TimePoint at) {
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.start) return;
        snapshot_.start = at;
    }
    changed_.notify_all();
}

bool RecordingTimeline::pause(TimePoint at) {
    std::lock_guard lock(mutex_);
    if (snapshot_.stop || snapshot_.paused_since) return false;
    snapshot_.paused_since = at;
    return true;
}

bool RecordingTimeline::resume(TimePoint at) {
    std::lock_guard lock(mutex_);
    if (snapshot_.stop || !snapshot_.paused_since) return false;
    const TimePoint from = *snapshot_.paused_since;
    // A resume dated before its pause leaves an empty pause, which covers no instant.
    snapshot_.pauses.emplace_back(from, std::max(at, from));
    snapshot_.paused_since.reset();
    return true;
}

bool RecordingTimeline::stop(TimePoint at) {
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.stop) return false;
        // An open pause is closed here because resume refuses once stop is set.
        if (snapshot_.paused_since) {
            snapshot_.pauses.emplace_back(*snapshot_.paused_since, std::max(at, *snapshot_.paused_since));
            snapshot_.paused_since.reset();
        }
        snapshot_.stop = at;
    }
    changed_.notify_all();
    return true;
}

RecordingTimeline::Snapshot RecordingTimeline::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

RecordingTimeline::Snapshot RecordingTimeline::wait_for_start(Duration limit) const {
    std::unique_lock lock(mutex_);
    // A stop or the time limit also ends the wait, so the copy may have no start.
    changed_.wait_for(lock, limit, [this] { return snapshot_.start || snapshot_.stop; });
    return snapshot_;
}

}  // namespace meeting_recorder
