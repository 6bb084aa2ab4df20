// The command line of the one FFmpeg process that records a meeting: every input, the audio mix split into
// the recorded stream and the level stream, the segment output (Opus in Ogg, or VP8 + Opus in WebM, with a
// CSV list of finished segments) and the raw mono 16 kHz s16le level stream on standard output.
//
// Pure functions: no side effects, cannot fail, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_recorder/devices.hpp"
#include "meeting_recorder/enums.hpp"
#include "support/time.hpp"

namespace meeting_recorder {

// The encoders' bit rates, in bits per second: Opus for the sound, VP8 for the picture.
inline constexpr std::uint64_t audio_bit_rate = 48'000;
inline constexpr std::uint64_t video_bit_rate = 1'500'000;

// How far past its length a segment may play: FFmpeg cuts at the first packet or key frame after the segment
// time (20 ms of Opus, a frame of picture), far less than this.
inline constexpr std::uint64_t segment_overshoot_ms = 1000;

// The most bytes a segment of `length_ms` (and the cut's overshoot) written with these bit rates can hold, with
// room to spare: four times the bit rates, and the stream headers. `webm`: picture and sound, else sound alone.
// No segment file FFmpeg writes for a meeting is larger; a larger one is not read.
constexpr std::uint64_t segment_bytes_bound(std::uint64_t length_ms, bool webm) {
    const std::uint64_t bits_per_second = webm ? video_bit_rate + audio_bit_rate : audio_bit_rate;
    return 64 * 1024 + (length_ms + segment_overshoot_ms) * (4 * bits_per_second / 8) / 1000;
}

// FFmpeg's segment list inside a meeting folder.
inline constexpr const char* segment_list_file_name = "segments.csv";

// FFmpeg names a meeting's segments "seg_", the number in six digits or more, "." and the extension.
inline constexpr std::string_view segment_name_prefix = "seg_";

// The segment muxer's pattern of those names: "seg_%06d.<extension>".
std::string segment_name_pattern(std::string_view extension);

// The name the pattern gives segment `seq`: "seg_000042.ogg".
std::string segment_file_name(std::uint32_t seq, std::string_view extension);

// The capture's start time as whole microseconds since 1970-01-01T00:00:00Z. With PulseAudio and X11 inputs
// FFmpeg stamps packets with wall-clock time; subtracting this offset aligns them at the capture's start.
struct ClockOffset {
    std::int64_t micros = 0;
    friend bool operator==(const ClockOffset&, const ClockOffset&) = default;
};

// The offset for a UTC instant, truncated to the microsecond.
ClockOffset clock_offset_at(const support::UtcDateTime& instant);

// Whether a capture uses the clock offset: at least two inputs, every one a PulseAudio source or monitor, or
// in video mode also an X11 screen. Those inputs stamp their packets with wall-clock time; other back ends
// (DirectShow, the system-audio pipe, GDI, test sources) do not.
bool clock_offset_applies(const std::vector<CaptureInput>& inputs, CaptureMode mode);

// "1765700000.123456": seconds with exactly six digits after the point.
std::string format_clock_offset(ClockOffset offset);

// The argument list, without the program path. FFmpeg numbers the inputs by their position in `inputs`.
// Paths are passed as their bytes; a "%" in `meeting_dir` is doubled in the segment file pattern only.
std::vector<std::string> build_meeting_ffmpeg_args(const std::vector<CaptureInput>& inputs, CaptureMode mode,
                                                   const std::filesystem::path& meeting_dir,
                                                   std::uint32_t segment_seconds,
                                                   std::optional<ClockOffset> clock_offset);

}  // namespace meeting_recorder
