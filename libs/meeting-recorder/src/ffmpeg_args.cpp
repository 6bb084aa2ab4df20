#include "meeting_recorder/ffmpeg_args.hpp"
#include "support/gcc_warnings.hpp"

#include <string_view>
#include <type_traits>

namespace meeting_recorder {
namespace {

using Args = std::vector<std::string>;

std::string dec(std::int64_t v) { return std::to_string(v); }

// Encoders want even frame sizes: the lowest bit is dropped.
std::string even_size(std::uint32_t width, std::uint32_t height) {
    return dec(width & ~1u) + "x" + dec(height & ~1u);
}

void add_input(Args& a, const CaptureInput& input) {
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, CaptureInput::PulseSource>) {
                a.insert(a.end(), {"-f", "pulse", "-i", k.name});
            } else if constexpr (std::is_same_v<K, CaptureInput::PulseDefaultMonitor>) {
                a.insert(a.end(), {"-f", "pulse", "-i", "@DEFAULT_MONITOR@"});
            } else if constexpr (std::is_same_v<K, CaptureInput::DirectShowAudio>) {
                a.insert(a.end(), {"-f", "dshow", "-i", "audio=" + k.name});
            } else if constexpr (std::is_same_v<K, CaptureInput::AvFoundationAudio>) {
                a.insert(a.end(), {"-f", "avfoundation", "-i", "none:" + k.name});
            } else if constexpr (std::is_same_v<K, CaptureInput::SystemAudioPipe>) {
                // The pipe carries headerless samples: probing would only delay the first audio.
                a.insert(a.end(), {"-probesize", "32", "-analyzeduration", "0", "-thread_queue_size", "1024", "-f",
                                   "f32le", "-ar", "48000", "-ac", "2", "-i", k.pipe_path});
            } else if constexpr (std::is_same_v<K, CaptureInput::SystemAudio>) {
                // Not replaced by a pipe at the start: record silence in its place.
                a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
            } else if constexpr (std::is_same_v<K, CaptureInput::X11Screen>) {
                a.insert(a.end(), {"-f", "x11grab", "-framerate", "15", "-video_size", even_size(k.width, k.height),
                                   "-i", k.display + "+" + dec(k.x) + "," + dec(k.y)});
            } else if constexpr (std::is_same_v<K, CaptureInput::GdiScreen>) {
                a.insert(a.end(), {"-f", "gdigrab", "-framerate", "15", "-offset_x", dec(k.x), "-offset_y", dec(k.y),
                                   "-video_size", even_size(k.width, k.height), "-i", "desktop"});
            } else if constexpr (std::is_same_v<K, CaptureInput::TestVideo>) {
                a.insert(a.end(), {"-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=" + dec(k.seconds)});
            } else if constexpr (std::is_same_v<K, CaptureInput::TestAudio>) {
                if (k.silent) {
                    a.insert(a.end(), {"-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono:d=" + dec(k.seconds)});
                } else {
                    // A 220 Hz tone for two seconds of every three, then silence: speech-like on and off.
                    a.insert(a.end(), {"-re", "-f", "lavfi", "-i",
                                       "sine=frequency=220:sample_rate=48000:duration=" + dec(k.seconds) +
                                           ",volume='if(lt(mod(t,3),2),0.5,0)':eval=frame"});
                }
            }
        },
        input.kind);
}

std::string mix_tail(std::size_t audio_count) {
    if (audio_count <= 1) return "asplit=2[rec][vad]";
    return "amix=inputs=" + dec(static_cast<std::int64_t>(audio_count)) +
           ":duration=longest:normalize=0,asplit=2[rec][vad]";
}

std::string path_text(const std::filesystem::path& p) {
    // The native bytes, unchanged, so FFmpeg writes exactly where the uploader later reads. On Windows the
    // narrow form is UTF-8 (libstdc++), which the child-process helper widens back.
    return p.string();
}

bool ends_with_separator(std::string_view dir) {
    return dir.ends_with('/') || dir.ends_with(static_cast<char>(std::filesystem::path::preferred_separator));
}

// What the format inside each segment is told. The segment muxer's own "-flush_packets" does not reach it:
// without this an Ogg or WebM segment stays empty, or grows in 256 KiB blocks, until FFmpeg closes it, so an
// FFmpeg that dies loses the whole segment in progress. With it, what is written reaches the file at once.
// Ogg holds back the last finished page until the next one is finished, so its pages are half a second
// long: a page reaches the file about a second after its first sound. WebM writes a cluster when it closes
// it, so its clusters are held to a second.
std::string segment_format_options(bool webm) {
    return webm ? "flush_packets=1:cluster_time_limit=1000" : "flush_packets=1:page_duration=500000";
}

constexpr std::size_t segment_number_digits = 6;

std::string kilobits(std::uint64_t bits_per_second) { return std::to_string(bits_per_second / 1000) + "k"; }

std::string double_percent(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

ClockOffset clock_offset_at(const support::UtcDateTime& instant) {
    return ClockOffset{instant.seconds * 1'000'000 + static_cast<std::int64_t>(instant.nanos / 1000)};
}

bool clock_offset_applies(const std::vector<CaptureInput>& inputs, CaptureMode mode) {
    if (inputs.size() < 2) return false;
    for (const CaptureInput& i : inputs) {
        const bool pulse = i.is<CaptureInput::PulseSource>() || i.is<CaptureInput::PulseDefaultMonitor>();
        const bool screen = mode == CaptureMode::video && i.is<CaptureInput::X11Screen>();
        if (!pulse && !screen) return false;
    }
    return true;
}

std::string format_clock_offset(ClockOffset offset) {
    const bool negative = offset.micros < 0;
    // Unsigned arithmetic keeps the most negative value representable.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(offset.micros) : static_cast<std::uint64_t>(offset.micros);
    std::string fraction = std::to_string(magnitude % 1'000'000);
    fraction.insert(0, 6 - fraction.size(), '0');
    SUPPORT_STRING_CONCAT_BEGIN
    return (negative ? "-" : "") + std::to_string(magnitude / 1'000'000) + "." + fraction;
    SUPPORT_STRING_CONCAT_END
}

std::string segment_name_pattern(std::string_view extension) {
    return std::string(segment_name_prefix) + "%0" + std::to_string(segment_number_digits) + "d." + std::string(extension);
}

std::string segment_file_name(std::uint32_t seq, std::string_view extension) {
    std::string number = std::to_string(seq);
    if (number.size() < segment_number_digits) number.insert(0, segment_number_digits - number.size(), '0');
    return std::string(segment_name_prefix) + number + "." + std::string(extension);
}

std::vector<std::string> build_meeting_ffmpeg_args(const std::vector<CaptureInput>& inputs, CaptureMode mode,
                                                   const std::filesystem::path& meeting_dir,
                                                   std::uint32_t segment_seconds,
                                                   std::optional<ClockOffset> clock_offset) {
    std::vector<std::size_t> audio;
    std::optional<std::size_t> video;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!is_video_input(inputs[i])) audio.push_back(i);
        else if (!video) video = i;
    }
    const bool video_output = mode == CaptureMode::video && video.has_value();
    const std::string extension = video_output ? "webm" : "ogg";

    Args a{"-hide_banner", "-loglevel", "error", "-stats_period", "0.05", "-y"};
    if (clock_offset) a.push_back("-copyts");

    for (const CaptureInput& input : inputs) add_input(a, input);

    std::string graph;
    if (!clock_offset) {
        if (audio.size() <= 1) {
            graph = "[" + dec(audio.empty() ? 0 : static_cast<std::int64_t>(audio.front())) + ":a]";
        } else {
            SUPPORT_STRING_CONCAT_BEGIN
            for (std::size_t i : audio) graph += "[" + dec(static_cast<std::int64_t>(i)) + ":a]";
            SUPPORT_STRING_CONCAT_END
        }
        graph += mix_tail(audio.size());
    } else {
        const std::string t = format_clock_offset(*clock_offset);
        if (video_output) graph += "[" + dec(static_cast<std::int64_t>(*video)) + ":v]setpts=PTS-" + t + "/TB[vid];";
        for (std::size_t i : audio) {
            const std::string n = dec(static_cast<std::int64_t>(i));
            graph += "[" + n + ":a]asetpts=PTS-" + t + "/TB,aresample=async=1:first_pts=0[a" + n + "];";
        }
        for (std::size_t i : audio) graph += "[a" + dec(static_cast<std::int64_t>(i)) + "]";
        graph += mix_tail(audio.size());
    }
    a.insert(a.end(), {"-filter_complex", graph});

    if (video_output) {
        a.insert(a.end(), {"-map", clock_offset ? std::string("[vid]") : dec(static_cast<std::int64_t>(*video)) + ":v"});
        // One encoder thread. libvpx's VP8 threads hand each other rows by spinning: with more threads than
        // the machine has idle cores (a busy machine, or a screen recording beside the meeting) a spinning
        // thread holds the core that the thread it waits for needs, and the encoder all but stops: a 1080p
        // screen stood at its first frame for 15 s beside a loaded machine with two threads or one per core,
        // while one thread went on at about half of real time. "q" then dropped everything captured since.
        a.insert(a.end(), {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-threads", "1", "-b:v",
                           kilobits(video_bit_rate)});
        a.insert(a.end(), {"-force_key_frames", "expr:gte(t,n_forced*" + dec(segment_seconds) + ")"});
    }

    const std::string dir = path_text(meeting_dir);
    const std::string sep(1, std::filesystem::path::preferred_separator);
    // The segment muxer expands "%" in its file pattern, so one in the folder's own name must be doubled; the
    // list path is opened as it is.
    a.insert(a.end(), {"-map", "[rec]", "-c:a", "libopus", "-b:a", kilobits(audio_bit_rate), "-f", "segment", "-segment_time",
                       dec(segment_seconds), "-flush_packets", "1", "-segment_format", extension,
                       "-segment_format_options", segment_format_options(video_output), "-reset_timestamps",
                       "1", "-segment_list", path_text(meeting_dir / segment_list_file_name), "-segment_list_type", "csv",
                       double_percent(dir) + (dir.empty() || ends_with_separator(dir) ? "" : sep) +
                           segment_name_pattern(extension)});
    a.insert(a.end(), {"-map", "[vad]", "-ac", "1", "-ar", "16000", "-flush_packets", "1", "-f", "s16le", "pipe:1"});
    return a;
}

}  // namespace meeting_recorder
