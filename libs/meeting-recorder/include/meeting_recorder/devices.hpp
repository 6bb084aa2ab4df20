// Capture devices and meeting inputs: which audio devices FFmpeg can open, and the ordered list of FFmpeg
// inputs that a meeting records from the user's choices.
//
// Errors: list_capture_devices never fails (an FFmpeg that cannot run gives an empty list);
// resolve_meeting_inputs answers one sentence for the user. Every function here shares no state and is safe
// from any thread; list_capture_devices blocks until FFmpeg has exited.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "meeting_recorder/enums.hpp"
#include "support/json.hpp"

// Some compilers in GNU mode predefine `linux` as 1; it is an enumerator name here.
#ifdef linux
#undef linux
#endif

namespace meeting_recorder {

// The operating system whose capture back ends are used: linux (PulseAudio, X11), windows (DirectShow, GDI),
// macos (AVFoundation, no screen capture).
enum class Platform : std::uint8_t { linux, windows, macos };

// The platform this program was built for.
Platform current_platform();

// One audio capture device of FFmpeg's listing.
struct AudioDevice {
    std::string id;     // what FFmpeg is told to open
    std::string name;   // what the user sees
    bool loopback = false;  // records the computer's output rather than a microphone

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// A desktop rectangle in desktop pixels.
struct CaptureRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

// One FFmpeg input of a meeting capture: one of ten kinds. Inputs are numbered by their position in the list.
struct CaptureInput {
    struct PulseSource {  // a PulseAudio source by name
        std::string name;
        friend bool operator==(const PulseSource&, const PulseSource&) = default;
    };
    struct PulseDefaultMonitor {  // the monitor of PulseAudio's default output: the computer's sound on linux
        friend bool operator==(const PulseDefaultMonitor&, const PulseDefaultMonitor&) = default;
    };
    struct DirectShowAudio {
        std::string name;
        friend bool operator==(const DirectShowAudio&, const DirectShowAudio&) = default;
    };
    struct AvFoundationAudio {  // by index or name
        std::string name;
        friend bool operator==(const AvFoundationAudio&, const AvFoundationAudio&) = default;
    };
    struct SystemAudioPipe {  // raw 32-bit float stereo at 48 kHz from a running system-audio capture
        std::string pipe_path;
        friend bool operator==(const SystemAudioPipe&, const SystemAudioPipe&) = default;
    };
    struct SystemAudio {  // the computer's sound on windows; the capture start turns it into a SystemAudioPipe
        friend bool operator==(const SystemAudio&, const SystemAudio&) = default;
    };
    struct X11Screen {
        std::string display;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const X11Screen&, const X11Screen&) = default;
    };
    struct GdiScreen {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const GdiScreen&, const GdiScreen&) = default;
    };
    struct TestVideo {  // a synthetic picture (tests only)
        std::uint32_t seconds = 0;
        friend bool operator==(const TestVideo&, const TestVideo&) = default;
    };
    struct TestAudio {  // a synthetic tone, or silence (tests only)
        std::uint32_t seconds = 0;
        bool silent = false;
        friend bool operator==(const TestAudio&, const TestAudio&) = default;
    };

    using Kind = std::variant<PulseSource, PulseDefaultMonitor, DirectShowAudio, AvFoundationAudio, SystemAudioPipe,
                              SystemAudio, X11Screen, GdiScreen, TestVideo, TestAudio>;
    Kind kind;

    template <class K>
        requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, CaptureInput>)
    CaptureInput(K&& k) : kind(std::forward<K>(k)) {}

    template <class K>
    bool is() const { return std::holds_alternative<K>(kind); }
    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }

    friend bool operator==(const CaptureInput&, const CaptureInput&) = default;
};

// X11Screen, GdiScreen and TestVideo are video inputs; the seven other kinds are audio inputs.
bool is_video_input(const CaptureInput& input);

// The user's input choices for one meeting.
struct MeetingInputChoices {
    std::optional<std::string> microphone_id;  // a blank one counts as none
    std::optional<CaptureRect> screen;         // video mode only
    std::optional<std::string> display;        // the X11 display (linux only)
    bool system_audio = false;
    CaptureMode mode = CaptureMode::audio;
};

// Runs FFmpeg's device listing for the platform and answers its audio devices in listing order. An FFmpeg that
// cannot be started, or prints nothing recognisable, gives an empty list. Blocks until FFmpeg exits.
std::vector<AudioDevice> list_capture_devices(const std::string& ffmpeg, Platform platform);

// Starts `ffmpeg` with `args` and no standard input and answers standard output and standard error as they were
// written (drained together, so a chatty FFmpeg cannot stall on a full pipe), decoded as UTF-8 with invalid
// bytes replaced by U+FFFD. Empty when FFmpeg cannot be started. The exit status is ignored.
std::string run_device_listing(const std::string& ffmpeg, const std::vector<std::string>& args);

// The three listing parsers: FFmpeg's printed text to devices.
std::vector<AudioDevice> parse_dshow_devices(std::string_view text);
std::vector<AudioDevice> parse_avfoundation_devices(std::string_view text);
std::vector<AudioDevice> parse_pulse_sources(std::string_view text);

// True when the lower-cased name names a device that records the computer's output ("stereo mix", ...).
bool is_loopback_device_name(std::string_view name);

// The ordered inputs for a meeting: the screen (video mode), one microphone, then the computer's sound when
// asked for; or one sentence for the user ("Choose a screen to record.", ...). No side effects.
std::expected<std::vector<CaptureInput>, std::string> resolve_meeting_inputs(Platform platform,
                                                                             const MeetingInputChoices& choices,
                                                                             const std::vector<AudioDevice>& devices);

// The bytes as UTF-8 text: each ill-formed sequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Unicode white space removed at both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace meeting_recorder

template <>
struct support::json::Enum<meeting_recorder::Platform> {
    static constexpr std::array<std::string_view, 3> names = {"linux", "windows", "macos"};
};

template <>
struct support::json::Record<meeting_recorder::AudioDevice> {
    using T = meeting_recorder::AudioDevice;
    static constexpr std::string_view name = "AudioDevice";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("name", &T::name), field("loopback", &T::loopback));
};
