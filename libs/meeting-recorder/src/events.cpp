/*
 * Looks up an event's name by its index; the names must follow the alternatives' order.
 */
#include "meeting_recorder/events.hpp"

namespace meeting_recorder {

const char* meeting_event_kind(const MeetingEvent& event) {
    static constexpr const char* names[] = {"warning", "stopped", "finalized", "failed"};
    return names[event.index()];
}

}  // namespace meeting_recorder
