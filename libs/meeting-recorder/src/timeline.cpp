#include "meeting_recorder/timeline.hpp"

#include <algorithm>

namespace meeting_recorder {

using Snapshot = RecordingTimeline::Snapshot;

std::optional<RecordingTimeline::Duration> Snapshot::position(TimePoint at) const {
    if (!start || at < *start) return std::nullopt;
    if (stop && at >= *stop) return std::nullopt;
    if (paused_since && at >= *paused_since) return std::nullopt;
    for (const auto& [from, to] : pauses) {
        if (at >= from && at < to) return std::nullopt;
    }
    return length_at(at);
}

RecordingTimeline::Duration Snapshot::length_at(TimePoint at) const {
    if (!start || at <= *start) return Duration{0};
    if (stop) at = std::min(at, *stop);
    // The time since the start, less what the pauses took of it.
    auto paused_before = [at](TimePoint from, TimePoint to) {
        return at <= from ? Duration{0} : std::min(at, to) - from;
    };
    Duration paused{0};
    for (const auto& [from, to] : pauses) paused += paused_before(from, to);
    if (paused_since) paused += paused_before(*paused_since, TimePoint::max());
    return at - *start - paused;
}

void RecordingTimeline::start(TimePoint at) {
    std::lock_guard lock(mutex_);
    if (!snapshot_.start) snapshot_.start = at;
}

bool RecordingTimeline::pause(TimePoint at) {
    std::lock_guard lock(mutex_);
    if (!snapshot_.start || snapshot_.stop || snapshot_.paused_since) return false;
    snapshot_.paused_since = std::max(at, *snapshot_.start);
    return true;
}

bool RecordingTimeline::resume(TimePoint at) {
    std::lock_guard lock(mutex_);
    if (snapshot_.stop || !snapshot_.paused_since) return false;
    const TimePoint from = *snapshot_.paused_since;
    snapshot_.pauses.emplace_back(from, std::max(at, from));
    snapshot_.paused_since.reset();
    return true;
}

bool RecordingTimeline::stop(TimePoint at) {
    std::lock_guard lock(mutex_);
    if (snapshot_.stop) return false;
    TimePoint end = snapshot_.start ? std::max(at, *snapshot_.start) : at;
    if (snapshot_.paused_since) {
        // The stop ends the pause: nothing after the pause's start is kept.
        snapshot_.pauses.emplace_back(*snapshot_.paused_since, std::max(end, *snapshot_.paused_since));
        snapshot_.paused_since.reset();
    }
    snapshot_.stop = end;
    return true;
}

RecordingTimeline::Snapshot RecordingTimeline::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

}  // namespace meeting_recorder
