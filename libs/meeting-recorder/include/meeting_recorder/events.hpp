// MeetingEvent: what a running capture reports to the application through its event sink, and the sink
// and liveness-probe types that cross into the engine.
//
// Plain values; safe to copy between threads. The sink is called on the supervisor's and the uploader's
// threads, possibly at the same time, so it must be callable from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "meeting_recorder/enums.hpp"

namespace meeting_recorder {

// A stop rule will end the capture in `stops_in_ms` unless something changes. `reason` is "inactivity",
// "signal" or "hard_limit".
struct WarningEvent {
    std::string reason;
    std::uint64_t stops_in_ms = 0;
    friend bool operator==(const WarningEvent&, const WarningEvent&) = default;
};

// The capture has stopped: FFmpeg has ended and the uploader is about to finalize.
struct StoppedEvent {
    std::string meeting_id;
    StopReason reason = StopReason::interrupted;
    friend bool operator==(const StoppedEvent&, const StoppedEvent&) = default;
};

// The meetings service accepted the meeting as complete.
struct FinalizedEvent {
    std::string meeting_id;
    friend bool operator==(const FinalizedEvent&, const FinalizedEvent&) = default;
};

// Finalizing failed for good; `reauthorize` when only pairing again can help.
struct FailedEvent {
    std::string message;
    bool reauthorize = false;
    friend bool operator==(const FailedEvent&, const FailedEvent&) = default;
};

// The variants in their fixed order: warning, stopped, finalized, failed.
using MeetingEvent = std::variant<WarningEvent, StoppedEvent, FinalizedEvent, FailedEvent>;

// "warning", "stopped", "finalized" or "failed".
const char* meeting_event_kind(const MeetingEvent& event);

// The application's event sink, shared by the capture's threads (copies share the callable's state).
using EventSink = std::function<void(const MeetingEvent&)>;

// The liveness probe of a watched window: false means the window is gone.
using LivenessProbe = std::function<bool()>;

}  // namespace meeting_recorder
