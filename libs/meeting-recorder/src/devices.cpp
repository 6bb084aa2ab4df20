/*
 * Lists audio capture devices by running FFmpeg and parsing its text, and turns the user's choices
 * into an ordered list of capture inputs. The parsers pass over lines that do not fit, so a failed
 * run gives empty text and then an empty device list. With that list and no chosen microphone,
 * input resolution reports an error on Windows but falls back to a default device on macOS and
 * Linux.
 */
#include "meeting_recorder/devices.hpp"

#include <cstdint>

#include "platform/system.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace meeting_recorder {
namespace {

using support::decode_utf8;
using Decoded = support::Utf8Step;

// How far below the program FFmpeg's device listing runs (a niceness step).
constexpr int device_listing_nice = 10;

// Zero-width characters such as U+200B are not in the set, so a name made of them does not count
// as blank.
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lines split at "\n" with a "\r" directly before it removed; a last piece without "\n" is a line when it is
// not empty (and keeps a trailing "\r").
std::vector<std::string_view> split_lines(std::string_view text) {
    // The pieces are views into the text, which must outlive them; the parsers copy what they keep
    // into strings.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

struct DeviceLine {
    std::string_view text;
    bool in_audio_section;  // after "<back end> audio devices", before "<back end> video devices"
};

// The lines of a back end's device list, without its two section headings.
std::vector<DeviceLine> device_lines(std::string_view text, std::string_view back_end) {
    const std::string audio_heading = std::string(back_end) + " audio devices";
    const std::string video_heading = std::string(back_end) + " video devices";
    std::vector<DeviceLine> lines;
    bool audio_section = false;
    for (std::string_view line : split_lines(text)) {
        // A heading is looked for anywhere in the line, because FFmpeg puts a bracketed log prefix
        // before it. Lines before the first heading count as outside the audio section.
        if (contains(line, audio_heading)) audio_section = true;
        else if (contains(line, video_heading)) audio_section = false;
        else lines.push_back({line, audio_section});
    }
    return lines;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) { return support::decode_utf8_lossy(bytes); }

Platform current_platform() { return platform::system_name() == "windows" ? Platform::windows : Platform::linux; }

// The FFmpeg argument builder sorts inputs into audio and video by this answer: a new video kind
// left out here would be mapped as sound.
bool is_video_input(const CaptureInput& input) {
    return input.is<CaptureInput::X11Screen>() || input.is<CaptureInput::GdiScreen>() ||
           input.is<CaptureInput::TestVideo>();
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_utf8(text, begin);
        if (!d.len || !is_unicode_whitespace(d.cp)) break;
        begin += d.len;
    }
    // One forward pass finds the end: it moves past each character that is not white space, so
    // trailing space never moves it. For two spaces, "a b" and two spaces, begin is 2 and end goes
    // to 3, then 5, which leaves "a b". Text of white space alone gives an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const Decoded d = decode_utf8(text, i);
        // A zero length marks malformed bytes. They are stepped over and kept as text, not
        // trimmed.
        const std::size_t len = d.len ? d.len : d.bad;
        if (!d.len || !is_unicode_whitespace(d.cp)) end = i + len;
        i += len;
    }
    return text.substr(begin, end - begin);
}

bool is_loopback_device_name(std::string_view name) {
    // Full lower-casing matters only where it yields ASCII, since every phrase is ASCII: A-Z, the Kelvin sign
    // (to "k") and the capital I with dot above (to "i" and a combining dot). Other characters never match.
    std::string lower;
    lower.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const Decoded d = decode_utf8(name, i);
        if (!d.len) {
            // A malformed byte is copied as it is and decoding starts again at the next one, so a
            // phrase after it can still match.
            lower += name[i];
            i += 1;
            continue;
        }
        if (d.cp >= 'A' && d.cp <= 'Z') lower += static_cast<char>(d.cp - 'A' + 'a');
        else if (d.cp == 0x212A) lower += 'k';
        else if (d.cp == 0x0130) lower += "i\xCC\x87";
        else lower.append(name.substr(i, d.len));
        i += d.len;
    }
    // A phrase may stand anywhere in the name: "Stereo Mix (2)" matches, "Headset Microphone" does
    // not. A match keeps the device from being offered as the default microphone.
    for (std::string_view phrase : {"virtual-audio-capturer", "stereo mix", "cable output", "what u hear", "loopback"}) {
        if (contains(lower, phrase)) return true;
    }
    return false;
}

std::vector<AudioDevice> parse_dshow_devices(std::string_view text) {
    std::vector<AudioDevice> devices;
    for (const auto& [line, audio_section] : device_lines(text, "DirectShow")) {
        // These lines carry a quoted string too, and under the audio heading it would be taken for
        // a second device.
        if (contains(line, "Alternative name")) continue;
        const std::size_t open = line.find('"');
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) continue;
        const std::string_view name = line.substr(open + 1, close - open - 1);
        const std::string_view rest = line.substr(close + 1);
        if (name.empty()) continue;
        // Covers listings that mark each device and listings that only group them. A line with
        // "(audio)" counts in either section; an unmarked one counts only under the audio heading,
        // and "(video)" rules it out there.
        const bool device = contains(rest, "(audio)") || (audio_section && !contains(rest, "(video)"));
        // The name is also the id, because DirectShow inputs are opened by name ("audio=" and the
        // name).
        if (device) devices.push_back({std::string(name), std::string(name), is_loopback_device_name(name)});
    }
    return devices;
}

std::vector<AudioDevice> parse_avfoundation_devices(std::string_view text) {
    std::vector<AudioDevice> devices;
    for (const auto& [line, audio_section] : device_lines(text, "AVFoundation")) {
        // Video devices have index numbers of their own, so without the section test a camera
        // could pass for a microphone.
        if (!audio_section) continue;
        // The last "] [" is where the log prefix ends and the index begins: "[AVFoundation indev @
        // 0x1] [2] Desk Mic" gives index "2" and name "Desk Mic".
        const std::size_t marker = line.rfind("] [");
        if (marker == std::string_view::npos) continue;
        const std::string_view after = line.substr(marker + 3);
        const std::size_t close = after.find(']');
        if (close == std::string_view::npos) continue;
        const std::string_view index = after.substr(0, close);
        const std::string_view name = trim_unicode_whitespace(after.substr(close + 1));
        bool digits = true;
        for (char c : index) digits = digits && c >= '0' && c <= '9';
        if (!digits || name.empty()) continue;
        devices.push_back({std::string(index), std::string(name), false});
    }
    return devices;
}

std::vector<AudioDevice> parse_pulse_sources(std::string_view text) {
    std::vector<AudioDevice> devices;
    for (std::string_view line : split_lines(text)) {
        // FFmpeg marks the default source with an asterisk; the mark and the indent are not part
        // of the name.
        std::size_t skip = 0;
        while (skip < line.size() && (line[skip] == '*' || line[skip] == ' ')) ++skip;
        line.remove_prefix(skip);
        const std::size_t open = line.find(" [");
        if (open == std::string_view::npos) continue;
        const std::string_view source = line.substr(0, open);
        const std::string_view rest = line.substr(open + 2);
        // The first " [" ends the source name and the last "]" ends the description, so brackets
        // within a description survive: "src [Mic [rear]]" gives "Mic [rear]".
        const std::size_t close = rest.rfind(']');
        if (close == std::string_view::npos) continue;
        const std::string_view tail = trim_unicode_whitespace(rest.substr(close + 1));
        // After the description only nothing or one parenthesised note may follow; other text
        // means the line is not a device entry.
        if (!tail.empty() && !(tail.front() == '(' && tail.back() == ')')) continue;
        const std::string_view description = trim_unicode_whitespace(rest.substr(0, close));
        // A space in the source part marks a sentence, such as a log message with brackets, not a
        // source name.
        if (source.empty() || contains(source, " ")) continue;
        // PulseAudio names the source that carries an output's sound after that output, with
        // ".monitor" at the end.
        devices.push_back({std::string(source), std::string(description), source.ends_with(".monitor")});
    }
    return devices;
}

std::string run_device_listing(const std::string& ffmpeg, const std::vector<std::string>& args) {
    std::vector<std::string> argv{ffmpeg};
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard output whole, then standard error whole: FFmpeg writes its listing to both, and read through one
    // pipe a line of one could land inside a line of the other. Each is decoded on its own.
    // The listing is asked for while the window draws its first page: it yields the processor to the window.
    support::SpawnOptions o;
    o.nice = device_listing_nice;
    auto output = support::run_and_capture_apart(argv, o);
    // A run without a result becomes empty text, so callers cannot tell it from a listing without
    // devices.
    if (!output) return {};
    return decode_utf8_lossy(output->out) + decode_utf8_lossy(output->err);
}

std::vector<AudioDevice> list_capture_devices(const std::string& ffmpeg, Platform platform) {
    switch (platform) {
        case Platform::windows:
            // The input name only satisfies "-i": with "-list_devices" FFmpeg prints the list and
            // opens no device.
            return parse_dshow_devices(
                run_device_listing(ffmpeg, {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"}));
        case Platform::macos:
            return parse_avfoundation_devices(
                run_device_listing(ffmpeg, {"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""}));
        case Platform::linux:
            return parse_pulse_sources(run_device_listing(ffmpeg, {"-hide_banner", "-sources", "pulse"}));
    }
    return {};
}

// The order of the result matters: screen first, then microphone, then the computer's sound. The
// argument builder refers to FFmpeg's inputs by their position in this list. The first choice that
// cannot be met ends the call with a message for the user.
std::expected<std::vector<CaptureInput>, std::string> resolve_meeting_inputs(Platform platform,
                                                                             const MeetingInputChoices& choices,
                                                                             const std::vector<AudioDevice>& devices) {
    std::vector<CaptureInput> inputs;
    if (choices.mode == CaptureMode::video) {
        if (!choices.screen) return std::unexpected(std::string("Choose a screen to record."));
        const CaptureRect& r = *choices.screen;
        switch (platform) {
            case Platform::macos:
                return std::unexpected(std::string(
                    "Video meeting mode is not available on macOS yet. Use audio mode or the screen recorder."));
            case Platform::windows:
                // The rectangle is passed on as chosen; an odd size is made even when the
                // arguments are built, so 1367 becomes 1366.
                inputs.emplace_back(CaptureInput::GdiScreen{r.x, r.y, r.width, r.height});
                break;
            case Platform::linux:
                inputs.emplace_back(
                    CaptureInput::X11Screen{choices.display.value_or(":0"), r.x, r.y, r.width, r.height});
                break;
        }
    }

    // Pointers into the caller's list, valid for this call. Loopback devices are left out, so the
    // default microphone is never one that is known to carry the computer's own sound.
    std::vector<const AudioDevice*> candidates;
    for (const AudioDevice& d : devices) {
        if (!d.loopback) candidates.push_back(&d);
    }
    std::optional<std::string> chosen;
    // A blank id counts as no choice. Otherwise the id is kept untrimmed, since it must equal the
    // listed one exactly.
    if (choices.microphone_id && !trim_unicode_whitespace(*choices.microphone_id).empty()) {
        chosen = *choices.microphone_id;
    }

    switch (platform) {
        case Platform::windows: {
            const AudioDevice* device = nullptr;
            if (chosen) {
                for (const AudioDevice* c : candidates) {
                    // Only candidates are searched, so the id of a loopback device ends in the
                    // same error as an unplugged microphone.
                    if (c->id == *chosen) {
                        device = c;
                        break;
                    }
                }
                if (!device)
                    return std::unexpected(std::string("That microphone is no longer connected. Choose another one."));
            } else {
                if (candidates.empty())
                    return std::unexpected(std::string("No microphone was found. Connect one, or allow Tarnel to use "
                                                       "the microphone in Windows Privacy settings."));
                // Without a choice the first microphone in FFmpeg's listing order is taken.
                device = candidates.front();
            }
            inputs.emplace_back(CaptureInput::DirectShowAudio{device->id});
            // Holds the place of the system sound; if it is still there when the arguments are
            // built, silence is recorded for it.
            if (choices.system_audio) inputs.emplace_back(CaptureInput::SystemAudio{});
            break;
        }
        case Platform::macos:
            if (choices.system_audio)
                return std::unexpected(std::string("Recording the computer's sound is not available on macOS yet. "
                                                   "Turn off \"Include other people's audio\"."));
            // A chosen index is not compared with the list. With no choice and no candidates, "0"
            // asks for the first audio device, and FFmpeg gets "none:0", meaning no video.
            inputs.emplace_back(CaptureInput::AvFoundationAudio{
                chosen ? *chosen : (candidates.empty() ? std::string("0") : candidates.front()->id)});
            break;
        case Platform::linux:
            // The chosen source goes to FFmpeg without a look at the list; "default" leaves the
            // choice to the sound server, so an empty listing does not stop a recording.
            inputs.emplace_back(CaptureInput::PulseSource{chosen.value_or("default")});
            if (choices.system_audio) inputs.emplace_back(CaptureInput::PulseDefaultMonitor{});
            break;
    }
    return inputs;
}

}  // namespace meeting_recorder
