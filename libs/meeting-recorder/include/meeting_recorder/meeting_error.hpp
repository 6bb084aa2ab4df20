// MeetingError: the error of the whole meeting capture engine, and its display texts.
//
// A plain value; safe to copy between threads.
#pragma once

#include <string>
#include <utility>

namespace meeting_recorder {

struct MeetingError {
    // The variants, in their fixed order.
    enum class Kind { Io, Server, Pending, NeedsPairing, Message, DeviceStoppedAtStart };

    Kind kind = Kind::Message;
    // Io: the I/O error's own text ("No such file or directory (os error 2)"). Server, Pending, Message: the
    // carried text. DeviceStoppedAtStart: the meeting id (not part of the display text). NeedsPairing: empty.
    std::string text;

    static MeetingError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static MeetingError server(std::string t) { return {Kind::Server, std::move(t)}; }
    static MeetingError pending(std::string t) { return {Kind::Pending, std::move(t)}; }
    static MeetingError needs_pairing() { return {Kind::NeedsPairing, {}}; }
    static MeetingError message(std::string t) { return {Kind::Message, std::move(t)}; }
    static MeetingError device_stopped_at_start(std::string meeting_id) {
        return {Kind::DeviceStoppedAtStart, std::move(meeting_id)};
    }

    friend bool operator==(const MeetingError&, const MeetingError&) = default;
};

// The error as the user sees it: "Tarnel server: creating the meeting returned 500", …
inline std::string meeting_error_text(const MeetingError& e) {
    switch (e.kind) {
        case MeetingError::Kind::Io: return e.text;
        case MeetingError::Kind::Server: return "Tarnel server: " + e.text;
        case MeetingError::Kind::Pending: return "some audio is still waiting to upload: " + e.text;
        case MeetingError::Kind::NeedsPairing: return "Tarnel needs to be paired again before this meeting can upload";
        case MeetingError::Kind::Message: return e.text;
        case MeetingError::Kind::DeviceStoppedAtStart:
            return "Recording stopped as it began because the audio device stopped. What was captured will still be "
                   "sent.";
    }
    return e.text;
}

}  // namespace meeting_recorder
