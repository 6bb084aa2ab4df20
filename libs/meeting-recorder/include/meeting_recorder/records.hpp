// The JSON bodies exchanged with the meetings service.
//
// Written: CreateMeetingRequest (the create call) and FinalizeMeetingRequest (the finalize call), each as one
// compact JSON object with every member in declared order and an absent optional written as null.
// Read: MeetingView (with its DeliveryReceiptView) from the create answer, and the lenient error body of any
// other answer. Answers are parsed into one JSON value first (a member given twice keeps its last value) and
// the records are read from that value:
//   - an object's keys are examined in ascending byte order, unknown keys ignored; when every key present is
//     valid, the first required member missing in declared order is reported ("missing field `title`");
//   - the array form holds every member in declared order, optional ones included;
//   - failures are single texts such as "invalid type: floating point `3.0`, expected u32" or
//     "invalid length 10, expected struct MeetingView with 11 elements".
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "meeting_recorder/enums.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace meeting_recorder {

// Longest title sent to the service, in Unicode code points.
inline constexpr std::size_t max_title_chars = 200;

struct CreateMeetingRequest {
    std::string title;
    std::string idempotency_key;  // fresh UUID v4, hyphenated lower case
    support::UtcDateTime started_at;
    CaptureMode capture_mode = CaptureMode::audio;
    std::optional<std::string> provider_hint;
    std::optional<std::string> meeting_url;
};

struct FinalizeMeetingRequest {
    std::uint32_t last_seq = 0;
    StopReason stop_reason = StopReason::interrupted;
    support::UtcDateTime ended_at;
    bool allow_missing = false;
};

struct DeliveryReceiptView {
    std::string event_id;
    std::string status;
    std::uint32_t attempts = 0;
    std::optional<std::string> receipt_id;

    friend bool operator==(const DeliveryReceiptView&, const DeliveryReceiptView&) = default;
};

struct MeetingView {
    std::string id;
    PairingKind pairing_kind = PairingKind::client_intake;
    CaptureMode capture_mode = CaptureMode::audio;
    std::optional<std::string> client_id;
    std::string title;
    MeetingState state = MeetingState::recording;
    std::uint32_t received_chunks = 0;
    std::vector<std::uint32_t> missing_chunks;
    std::optional<StopReason> stop_reason;
    std::optional<DeliveryReceiptView> delivery;
    std::optional<std::string> failure;

    friend bool operator==(const MeetingView&, const MeetingView&) = default;
};

// The first `max_title_chars` code points of `title` (whole, when shorter). Nothing is trimmed and no
// character is cut in half.
std::string cut_title(std::string_view title);

// A create request for a capture: the title cut to 200 code points, a fresh idempotency key, no provider
// hint and no meeting address.
CreateMeetingRequest new_create_meeting_request(std::string_view title, support::UtcDateTime started_at,
                                                CaptureMode mode);

// Compact JSON texts of the two written records:
// {"title":"t","idempotency_key":"…","started_at":"2025-03-01T09:30:15Z","capture_mode":"audio",
//  "provider_hint":null,"meeting_url":null}
// {"last_seq":0,"stop_reason":"interrupted","ended_at":"2025-03-01T09:30:15.500Z","allow_missing":false}
std::string write_create_meeting_request(const CreateMeetingRequest& request);
std::string write_finalize_meeting_request(const FinalizeMeetingRequest& request);

// Whether a meeting id can be stored as it is in a credential's name: UTF-8 text without a NUL (the system's
// credential calls take C strings, so a NUL would cut the name and point it at another meeting's entry).
bool storable_meeting_id(std::string_view id);

// Reads a MeetingView from a parsed answer; the error is one of the texts described above, or, for an id that
// cannot be stored as it is, "invalid value: string \"…\", expected a meeting id without NUL characters".
std::expected<MeetingView, std::string> read_meeting_view(const support::json::Value& value);

// A JSON array whose elements are all integers from 0 to 4294967295, as the `missing_chunks` of a
// MeetingView is read; otherwise the reader's error text.
std::expected<std::vector<std::uint32_t>, std::string> read_missing_chunks(const support::json::Value& value);

// The lenient error body: never fails. The `error` member when the value is an object and the member is a
// string, else "". The `missing_chunks` member read as above, else an empty list.
std::string read_error_text(const support::json::Value& value);
std::vector<std::uint32_t> read_error_missing_chunks(const support::json::Value& value);

}  // namespace meeting_recorder

// Declarations for the shared JSON module: writing (and the fake service's answers) go through them.
template <>
struct support::json::Record<meeting_recorder::CreateMeetingRequest> {
    using T = meeting_recorder::CreateMeetingRequest;
    static constexpr std::string_view name = "CreateMeetingRequest";
    static constexpr auto fields = std::make_tuple(
        field("title", &T::title), field("idempotency_key", &T::idempotency_key), field("started_at", &T::started_at),
        field("capture_mode", &T::capture_mode), field("provider_hint", &T::provider_hint),
        field("meeting_url", &T::meeting_url));
};

template <>
struct support::json::Record<meeting_recorder::FinalizeMeetingRequest> {
    using T = meeting_recorder::FinalizeMeetingRequest;
    static constexpr std::string_view name = "FinalizeMeetingRequest";
    static constexpr auto fields =
        std::make_tuple(field("last_seq", &T::last_seq), field("stop_reason", &T::stop_reason),
                        field("ended_at", &T::ended_at), field("allow_missing", &T::allow_missing));
};

template <>
struct support::json::Record<meeting_recorder::DeliveryReceiptView> {
    using T = meeting_recorder::DeliveryReceiptView;
    static constexpr std::string_view name = "DeliveryReceiptView";
    static constexpr Duplicates duplicates = Duplicates::last_wins;
    static constexpr auto fields = std::make_tuple(field("event_id", &T::event_id), field("status", &T::status),
                                                   field("attempts", &T::attempts),
                                                   field("receipt_id", &T::receipt_id));
};

template <>
struct support::json::Record<meeting_recorder::MeetingView> {
    using T = meeting_recorder::MeetingView;
    static constexpr std::string_view name = "MeetingView";
    static constexpr Duplicates duplicates = Duplicates::last_wins;
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("pairing_kind", &T::pairing_kind), field("capture_mode", &T::capture_mode),
        field("client_id", &T::client_id), field("title", &T::title), field("state", &T::state),
        field("received_chunks", &T::received_chunks), field("missing_chunks", &T::missing_chunks),
        field("stop_reason", &T::stop_reason), field("delivery", &T::delivery), field("failure", &T::failure));
};
