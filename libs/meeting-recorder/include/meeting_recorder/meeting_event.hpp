// MeetingEvent: the course of one meeting, as a capture reports it to its `events` callback and as the page
// receives it in "meeting-event".
//
// Written only, as one compact JSON object tagged by its first key `kind`, the variant's own fields after it
// in declared order, snake_case names:
//   {"kind":"warning","reason":"inactivity","stops_in_ms":30000}
//   {"kind":"stopped","meeting_id":"m1","reason":"user_stopped"}
//   {"kind":"finalized","meeting_id":"m1"}
//   {"kind":"failed","message":"…","reauthorize":true}
//
// A plain value; safe to copy between threads. Writing cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "meeting_recorder/enums.hpp"
#include "support/json.hpp"

namespace meeting_recorder {

struct MeetingEvent {
    // The capture will stop by the named rule ("inactivity", "signal", "hard_limit") in that many milliseconds.
    struct Warning {
        std::string reason;
        std::uint64_t stops_in_ms = 0;
        friend bool operator==(const Warning&, const Warning&) = default;
    };
    struct Stopped {
        std::string meeting_id;
        StopReason reason = StopReason::interrupted;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    // The meetings service accepted the meeting as complete.
    struct Finalized {
        std::string meeting_id;
        friend bool operator==(const Finalized&, const Finalized&) = default;
    };
    // Finalizing gave up; `reauthorize`: it can only be sent after pairing again.
    struct Failed {
        std::string message;
        bool reauthorize = false;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    // In the variants' fixed order.
    std::variant<Warning, Stopped, Finalized, Failed> event;

    friend bool operator==(const MeetingEvent&, const MeetingEvent&) = default;
};

// "warning", "stopped", "finalized" or "failed".
const char* meeting_event_kind(const MeetingEvent& e);

}  // namespace meeting_recorder

template <>
struct support::json::Codec<meeting_recorder::MeetingEvent> {
    static Value write(const meeting_recorder::MeetingEvent& e) {
        using E = meeting_recorder::MeetingEvent;
        Value out = Value::object();
        out["kind"] = meeting_recorder::meeting_event_kind(e);
        std::visit(
            [&](const auto& v) {
                using V = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<V, E::Warning>) {
                    out["reason"] = v.reason;
                    out["stops_in_ms"] = v.stops_in_ms;
                } else if constexpr (std::is_same_v<V, E::Stopped>) {
                    out["meeting_id"] = v.meeting_id;
                    out["reason"] = Codec<meeting_recorder::StopReason>::write(v.reason);
                } else if constexpr (std::is_same_v<V, E::Finalized>) {
                    out["meeting_id"] = v.meeting_id;
                } else {
                    out["message"] = v.message;
                    out["reauthorize"] = v.reauthorize;
                }
            },
            e.event);
        return out;
    }
};
