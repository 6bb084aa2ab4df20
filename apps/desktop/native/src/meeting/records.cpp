#include "meeting/records.hpp"

namespace meeting {

namespace json = support::json;

std::expected<PairInfo, std::string> read_pair_info(std::string_view bytes) {
    return json::from_text<PairInfo>(bytes);
}

namespace {

template <class T>
std::string compact(const T& value) {
    // These records hold only texts, flags, enums and instants: writing cannot fail.
    auto text = json::to_text(value);
    return text ? *text : std::string("null");
}

}  // namespace

std::string write_pair_info(const PairInfo& info) { return compact(info); }
std::string write_note_taker_link(const NoteTakerLink& link) { return compact(link); }
std::string write_meeting_event(const MeetingEvent& event) { return compact(event); }
std::string write_audio_devices(const AudioDevices& devices) { return compact(devices); }

}  // namespace meeting
