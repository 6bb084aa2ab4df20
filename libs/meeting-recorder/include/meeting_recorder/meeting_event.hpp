// The JSON form of MeetingEvent (meeting_recorder/events.hpp), as the page receives it in "meeting-event".
//
// Written only, as one compact JSON object tagged by its first key `kind`, the variant's own fields after it
// in declared order, snake_case names:
//   {"kind":"warning","reason":"inactivity","stops_in_ms":30000}
//   {"kind":"stopped","meeting_id":"m1","reason":"user_stopped"}
//   {"kind":"finalized","meeting_id":"m1"}
//   {"kind":"failed","message":"…","reauthorize":true}
//
// Writing cannot fail; safe from any thread.
#pragma once

#include <type_traits>
#include <variant>

#include "meeting_recorder/enums.hpp"
#include "meeting_recorder/events.hpp"
#include "support/json.hpp"

template <>
struct support::json::Codec<meeting_recorder::MeetingEvent> {
    static Value write(const meeting_recorder::MeetingEvent& e) {
        namespace mr = meeting_recorder;
        Value out = Value::object();
        out["kind"] = mr::meeting_event_kind(e);
        std::visit(
            [&](const auto& v) {
                using V = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<V, mr::WarningEvent>) {
                    out["reason"] = v.reason;
                    out["stops_in_ms"] = v.stops_in_ms;
                } else if constexpr (std::is_same_v<V, mr::StoppedEvent>) {
                    out["meeting_id"] = v.meeting_id;
                    out["reason"] = Codec<mr::StopReason>::write(v.reason);
                } else if constexpr (std::is_same_v<V, mr::FinalizedEvent>) {
                    out["meeting_id"] = v.meeting_id;
                } else {
                    out["message"] = v.message;
                    out["reauthorize"] = v.reauthorize;
                }
            },
            e);
        return out;
    }
};
