/*
 * Names an event by the index of the alternative it holds; an index above 2 reads as "failed".
 */
#include "meeting_recorder/meeting_event.hpp"

namespace meeting_recorder {

const char* meeting_event_kind(const MeetingEvent& e) {
    switch (e.event.index()) {
        case 0: return "warning";
        case 1: return "stopped";
        case 2: return "finalized";
        default: return "failed";
    }
}

}  // namespace meeting_recorder
