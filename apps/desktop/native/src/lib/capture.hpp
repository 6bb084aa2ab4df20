// Capture sources: what the screen recorder can record, and the rectangle a source id stands for.
//
// A source id is a snapshot "monitor:{handle}:{x}:{y}:{width}:{height}" or "window:…"; the rectangle travels
// in the id, so a source is never looked up again. Errors are the texts the page shows. The functions keep no
// state and are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_recorder/devices.hpp"
#include "platform/desktop_sources.hpp"
#include "support/json.hpp"

namespace lib {

enum class CaptureSourceKind { MONITOR, WINDOW, CAMERA, MICROPHONE, SYSTEM_AUDIO };

struct CaptureSource {
    std::string id;
    std::string name;
    CaptureSourceKind kind = CaptureSourceKind::MONITOR;
};

struct CaptureCapabilities {
    std::string platform;
    std::vector<std::string> permissionGuidance;
    std::vector<CaptureSource> sources;
};

// The rectangle a capture-source id names; the meeting inputs use the same type.
using CaptureRect = meeting_recorder::CaptureRect;

inline constexpr const char* windows_permission_guidance =
    "Allow microphone and camera access in Windows Privacy & security settings.";

// Removes Unicode white space at both ends (UTF-8 text).
std::string_view trim_white_space(std::string_view s);
// Unicode scalar values in UTF-8 text.
size_t count_scalar_values(std::string_view s);

// "Invalid capture source", "Invalid monitor x", "Invalid monitor y", "Invalid monitor width" or
// "Invalid monitor height" (the texts say monitor for window ids too).
std::expected<CaptureRect, std::string> parse_capture_source(std::string_view id);

// Joins the enumerator's answers: monitors are required (their error is the answer), windows optional (an
// error leaves them out); minimized windows and windows with a blank title are skipped.
// `platform_name` is "linux" or "windows"; the permission guidance is given on Windows only.
std::expected<CaptureCapabilities, std::string> build_capabilities(
    std::string_view platform_name, const std::expected<std::vector<platform::MonitorInfo>, std::string>& monitors,
    const std::expected<std::vector<platform::WindowInfo>, std::string>& windows);

// The command: the desktop's monitors and windows now.
std::expected<CaptureCapabilities, std::string> capture_capabilities();

}  // namespace lib

template <>
struct support::json::Enum<lib::CaptureSourceKind> {
    static constexpr std::array<std::string_view, 5> names = {"MONITOR", "WINDOW", "CAMERA", "MICROPHONE",
                                                              "SYSTEM_AUDIO"};
};

template <>
struct support::json::Record<lib::CaptureSource> {
    using T = lib::CaptureSource;
    static constexpr std::string_view name = "CaptureSource";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name), field("kind", &T::kind));
};

template <>
struct support::json::Record<lib::CaptureCapabilities> {
    using T = lib::CaptureCapabilities;
    static constexpr std::string_view name = "CaptureCapabilities";
    static constexpr auto fields = std::make_tuple(field("platform", &T::platform),
                                                   field("permissionGuidance", &T::permissionGuidance),
                                                   field("sources", &T::sources));
};
