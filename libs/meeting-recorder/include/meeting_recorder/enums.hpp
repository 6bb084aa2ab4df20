// The enumerations shared by the meetings-service records and the meeting journal.
//
// Each is written as its name in a JSON string and read from that string or from an object with exactly that
// one key and a null value ({"audio": null}). Names are case-sensitive; the order of the names is the order of
// the enumerators and is fixed (stored journals and the stop rules' codes rely on it).
//
// Plain values; every function here is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace meeting_recorder {

// How a meeting is captured.
enum class CaptureMode : std::uint8_t { audio, video };

// Which kind of pairing a meeting was created under (read from the service, never written).
enum class PairingKind : std::uint8_t { client_intake, staff_client, internal_team };

// Why a capture stopped. The stop rules' numeric codes follow this order.
enum class StopReason : std::uint8_t {
    user_stopped,
    meeting_ended,
    tab_closed,
    window_closed,
    device_lost,
    prolonged_inactivity,
    hard_limit,
    interrupted,
};

// The service's own state of a meeting (read from the service, never written). Not the application's
// managed meeting state.
enum class MeetingState : std::uint8_t {
    recording,
    finalized,
    transcribing,
    summarizing,
    delivering,
    delivered,
    failed,
};

}  // namespace meeting_recorder

template <>
struct support::json::Enum<meeting_recorder::CaptureMode> {
    static constexpr std::array<std::string_view, 2> names = {"audio", "video"};
};

template <>
struct support::json::Enum<meeting_recorder::PairingKind> {
    static constexpr std::array<std::string_view, 3> names = {"client_intake", "staff_client", "internal_team"};
};

template <>
struct support::json::Enum<meeting_recorder::StopReason> {
    static constexpr std::array<std::string_view, 8> names = {
        "user_stopped", "meeting_ended",        "tab_closed", "window_closed",
        "device_lost",  "prolonged_inactivity", "hard_limit", "interrupted",
    };
};

template <>
struct support::json::Enum<meeting_recorder::MeetingState> {
    static constexpr std::array<std::string_view, 7> names = {
        "recording", "finalized", "transcribing", "summarizing", "delivering", "delivered", "failed",
    };
};
