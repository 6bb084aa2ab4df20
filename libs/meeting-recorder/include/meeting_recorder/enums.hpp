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

namespace meeting_recorder {

// The list of names as an "unknown variant" message gives it: "`a`" for one name, "`a` or `b`" for two,
// "one of `a`, `b`, `c`" for more.
template <class E>
std::string expected_variants() {
    const auto& names = support::json::Enum<E>::names;
    std::string out;
    if (names.size() > 2) out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(names.size() == 2 ? " or " : ", ");
        out.append("`").append(names[i]).append("`");
    }
    return out;
}

// "unknown variant `Audio`, expected `audio` or `video`"
template <class E>
std::string unknown_variant_text(std::string_view found) {
    return "unknown variant `" + std::string(found) + "`, expected " + expected_variants<E>();
}

}  // namespace meeting_recorder

// CaptureMode has two names, and its "unknown variant" text reads "expected `audio` or `video`" rather than
// the "one of" form the generic enumeration codec gives; the rest of its reading is the generic one.
template <>
struct support::json::Codec<meeting_recorder::CaptureMode> {
    using E = meeting_recorder::CaptureMode;
    static E variant(Reader& r) {
        const std::string s = r.read_string("variant identifier");
        if (auto e = enum_from_name<E>(s)) return *e;
        r.fail(meeting_recorder::unknown_variant_text<E>(s));
    }
    static E read(Reader& r) {
        const char k = r.peek_kind();
        if (k == '"') return variant(r);
        if (k != '{') r.fail_at_next(k == 0 ? "EOF while parsing a value" : "expected value");
        r.begin_object("enum");
        const E e = variant(r);
        r.begin_member_value();
        if (!r.read_null_if_present()) r.fail_invalid_type("unit");
        r.end_enum_object();
        return e;
    }
    static Value write(E e) { return Value(std::string(enum_name(e))); }
};
