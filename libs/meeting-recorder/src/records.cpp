#include "meeting_recorder/records.hpp"

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/uuid.hpp"

namespace meeting_recorder {

namespace json = support::json;
using json::Value;

std::string cut_title(std::string_view title) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < title.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte (10xxxxxx).
        if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80) {
            if (chars == max_title_chars) return std::string(title.substr(0, i));
            ++chars;
        }
    }
    return std::string(title);
}

CreateMeetingRequest new_create_meeting_request(std::string_view title, support::UtcDateTime started_at,
                                                CaptureMode mode) {
    CreateMeetingRequest r;
    r.title = cut_title(title);
    r.idempotency_key = support::Uuid::new_v4().hyphenated();
    r.started_at = started_at;
    r.capture_mode = mode;
    return r;
}

std::string write_create_meeting_request(const CreateMeetingRequest& request) {
    // Strings, a date-time and enumerations only: writing them cannot fail.
    return json::write(json::Codec<CreateMeetingRequest>::write(request), json::Layout::compact);
}

std::string write_finalize_meeting_request(const FinalizeMeetingRequest& request) {
    return json::write(json::Codec<FinalizeMeetingRequest>::write(request), json::Layout::compact);
}

// Answers are read as parsed values: a member given twice has already kept its last value.
bool storable_meeting_id(std::string_view id) {
    return id.find('\0') == std::string_view::npos && json::is_valid_utf8(id);
}

std::expected<MeetingView, std::string> read_meeting_view(const Value& value) {
    auto view = json::from_value<MeetingView>(value);
    // The id names the meeting's credential entry, its journal and every later call: one that cannot be kept
    // as it is makes the answer invalid, before anything is stored or started.
    if (view && !storable_meeting_id(view->id))
        return std::unexpected("invalid value: " + json::describe_string(view->id) +
                               ", expected a meeting id without NUL characters");
    return view;
}

std::expected<std::vector<std::uint32_t>, std::string> read_missing_chunks(const Value& value) {
    return json::from_value<std::vector<std::uint32_t>>(value);
}

std::string read_error_text(const Value& value) {
    if (!value.is_object()) return {};
    const auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::vector<std::uint32_t> read_error_missing_chunks(const Value& value) {
    if (!value.is_object()) return {};
    const auto it = value.find("missing_chunks");
    if (it == value.end()) return {};
    auto list = read_missing_chunks(*it);
    return list ? std::move(*list) : std::vector<std::uint32_t>{};
}

}  // namespace meeting_recorder
