// Meeting mode's records and their JSON forms: what it exchanges with the page and keeps in
// `meeting-device.json`.
//
// Written records are compact JSON with every field in declared order, an absent optional written as null.
// Read records (`PairInfo`, `MeetingOptions`) take keys in any order, skip unknown ones, refuse a repeated one
// ("duplicate field `title`"), name the first missing required field in declared order ("missing field
// `systemAudio`") and also accept the array form with every field ("struct PairInfo with 4 elements").
// Enums are their exact names (`CaptureMode`, `PairingKind`, `StopReason` are the engine's, one definition).
//
// Plain values; every function here is pure and safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "meeting_recorder/devices.hpp"
#include "meeting_recorder/enums.hpp"
#include "meeting_recorder/meeting_event.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace meeting {

using meeting_recorder::AudioDevice;
using meeting_recorder::CaptureMode;
using meeting_recorder::MeetingEvent;
using meeting_recorder::PairingKind;
using meeting_recorder::StopReason;

// The current pairing, as kept in `meeting-device.json` and shown to the page.
struct PairInfo {
    std::string serverUrl;
    PairingKind pairingKind = PairingKind::client_intake;
    std::optional<std::string> clientName;
    support::UtcDateTime expiresAt;

    friend bool operator==(const PairInfo&, const PairInfo&) = default;
};

// A pairing request that arrived as a link: the code in display form "XXXX-XXXX".
struct NoteTakerLink {
    std::string code;
    CaptureMode mode = CaptureMode::audio;
    std::optional<std::string> title;

    friend bool operator==(const NoteTakerLink&, const NoteTakerLink&) = default;
};

// The argument `options` of `meeting_start`, taken as given (nothing trimmed or checked here).
struct MeetingOptions {
    std::string title;
    CaptureMode mode = CaptureMode::audio;
    std::optional<std::string> microphoneId;
    bool systemAudio = false;
    std::optional<std::string> videoSourceId;
    std::optional<std::string> watchWindow;

    friend bool operator==(const MeetingOptions&, const MeetingOptions&) = default;
};

// The answer of `meeting_audio_devices`.
struct AudioDevices {
    std::vector<AudioDevice> microphones;
    bool systemAudioAvailable = false;
    meeting_recorder::Platform platform = meeting_recorder::Platform::windows;  // "linux", "windows", "macos"

    friend bool operator==(const AudioDevices&, const AudioDevices&) = default;
};

// A PairInfo from the bytes of `meeting-device.json`: exactly one JSON value, only white space after it.
std::expected<PairInfo, std::string> read_pair_info(std::string_view bytes);

// Compact JSON texts.
std::string write_pair_info(const PairInfo& info);
std::string write_note_taker_link(const NoteTakerLink& link);
std::string write_meeting_event(const MeetingEvent& event);
std::string write_audio_devices(const AudioDevices& devices);

}  // namespace meeting

template <>
struct support::json::Record<meeting::PairInfo> {
    using T = meeting::PairInfo;
    static constexpr std::string_view name = "PairInfo";
    static constexpr auto fields = std::make_tuple(field("serverUrl", &T::serverUrl),
                                                   field("pairingKind", &T::pairingKind),
                                                   field("clientName", &T::clientName),
                                                   field("expiresAt", &T::expiresAt));
};

template <>
struct support::json::Record<meeting::NoteTakerLink> {
    using T = meeting::NoteTakerLink;
    static constexpr std::string_view name = "NoteTakerLink";
    static constexpr auto fields =
        std::make_tuple(field("code", &T::code), field("mode", &T::mode), field("title", &T::title));
};

template <>
struct support::json::Record<meeting::MeetingOptions> {
    using T = meeting::MeetingOptions;
    static constexpr std::string_view name = "MeetingOptions";
    static constexpr auto fields = std::make_tuple(
        field("title", &T::title), field("mode", &T::mode), field("microphoneId", &T::microphoneId),
        field("systemAudio", &T::systemAudio), field("videoSourceId", &T::videoSourceId),
        field("watchWindow", &T::watchWindow));
};

template <>
struct support::json::Record<meeting::AudioDevices> {
    using T = meeting::AudioDevices;
    static constexpr std::string_view name = "AudioDevices";
    static constexpr auto fields =
        std::make_tuple(field("microphones", &T::microphones), field("systemAudioAvailable", &T::systemAudioAvailable),
                        field("platform", &T::platform));
};
