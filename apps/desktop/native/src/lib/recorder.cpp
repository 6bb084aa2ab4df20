#include "lib/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "lib/capture.hpp"
#include "lib/recorder_os.hpp"
#include "platform/media_pipe.hpp"
#include "platform/sound_stream.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"

namespace lib {
namespace {

std::uint32_t recorded_size(std::uint32_t requested, std::uint32_t source) {
    std::uint32_t size = std::min(requested, source);
    if (size < 3) size = 2;
    if (size % 2 == 1) size -= 1;
    return size;
}

std::string path_text(const std::filesystem::path& p) { return os::path_text(p); }

// The microphone's capture thread, and the start of its pipe's name.
constexpr const char* microphone_capture_name = "tarnel-mic";

}  // namespace

std::expected<RecordingPlan, std::string> plan_recording(const CaptureOptions& o) {
    if (o.frameRate < 1 || o.frameRate > 60 || o.quality < 1 || o.quality > 51)
        return std::unexpected(std::string(unsafe_rate_text));
    // A NUL would cut the device name short when it becomes FFmpeg's argument: another device than the one named.
    if (o.microphoneId && o.microphoneId->find('\0') != std::string::npos)
        return std::unexpected(std::string(nul_microphone_text));
    auto rect = parse_capture_source(o.videoSourceId);
    if (!rect) return std::unexpected(rect.error());

    std::int64_t x = rect->x, y = rect->y;
    std::uint32_t width = rect->width, height = rect->height;
    if (o.region) {
        x += o.region->x;
        y += o.region->y;
        width = o.region->width;
        height = o.region->height;
        // A sum beyond 32 bits cannot be on any desktop.
        if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max() ||
            y < std::numeric_limits<std::int32_t>::min() || y > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(std::string(region_outside_text));
    }
    RecordingPlan plan;
    plan.x = static_cast<std::int32_t>(x);
    plan.y = static_cast<std::int32_t>(y);
    plan.width = recorded_size(o.width, width);
    plan.height = recorded_size(o.height, height);

    const std::uint64_t pixels_per_second = std::uint64_t{o.frameRate} * plan.width * plan.height;
    const double bits = static_cast<double>(pixels_per_second) * std::pow(2.0, (23.0 - o.quality) / 6.0) * 0.1;
    const double kbps = std::trunc(bits / 1000.0);
    plan.bitrate_kbps = static_cast<std::uint32_t>(std::clamp(kbps, 500.0, 20000.0));
    return plan;
}

SoundInput choose_sound(const CaptureOptions& o) {
    if (o.microphoneId) return SoundInput::microphone;
    return o.systemAudio ? SoundInput::system_audio : SoundInput::none;
}

namespace {

void append_pipe_input(std::vector<std::string>& a, std::string_view pipe) {
    a.insert(a.end(), {"-probesize", "32", "-analyzeduration", "0", "-thread_queue_size", "1024", "-f", "f32le", "-ar",
                       "48000", "-ac", "2", "-i", std::string(pipe)});
}

void append_sound_input(std::vector<std::string>& a, SoundInput sound, std::string_view pipe,
                        std::initializer_list<std::string> device) {
    if (sound == SoundInput::system_audio || (sound == SoundInput::microphone && !pipe.empty()))
        append_pipe_input(a, pipe);
    else if (sound == SoundInput::microphone) a.insert(a.end(), device);
}

void append_outputs(std::vector<std::string>& a, const CaptureOptions& o, const RecordingPlan& p, SoundInput sound,
                    const std::vector<std::string>& codec, const std::filesystem::path& output) {
    a.insert(a.end(), {"-map", "0:v:0", "-c:v"});
    a.insert(a.end(), codec.begin(), codec.end());
    a.insert(a.end(), {"-b:v", std::to_string(p.bitrate_kbps) + "k", "-pix_fmt", "yuv420p", "-r",
                       std::to_string(o.frameRate)});
    if (sound == SoundInput::none) a.push_back("-an");
    else a.insert(a.end(), {"-map", "1:a:0", "-c:a", "aac", "-b:a", "160k"});
    a.insert(a.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1",
                       path_text(output)});
}

std::string video_size(const RecordingPlan& p) { return std::to_string(p.width) + "x" + std::to_string(p.height); }

// The grabber's output: every frame it reads, as it reads it, raw on its standard output.
void append_raw_frames(std::vector<std::string>& a) {
    a.insert(a.end(), {"-map", "0:v:0", "-fps_mode", "passthrough", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
}

// The encoder's picture: the frames the program hands on, one per frame interval.
std::vector<std::string> encoder_head(const CaptureOptions& o, const RecordingPlan& p, std::string_view video_pipe) {
    return {"-hide_banner", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", video_size(p),
            "-framerate", std::to_string(o.frameRate), "-i", std::string(video_pipe)};
}

}  // namespace

std::size_t frame_bytes(const RecordingPlan& p) { return std::size_t{p.width} * p.height * 3 / 2; }

RecorderCommands windows_recorder_args(const CaptureOptions& o, const RecordingPlan& p, SoundInput sound,
                                       std::string_view audio_pipe, std::string_view video_pipe,
                                       const std::filesystem::path& output) {
    RecorderCommands c;
    c.grabber = {"-hide_banner", "-nostdin", "-f", "gdigrab", "-framerate", std::to_string(o.frameRate),
                 "-offset_x", std::to_string(p.x), "-offset_y", std::to_string(p.y), "-video_size", video_size(p),
                 "-draw_mouse", o.cursor ? "1" : "0", "-i", "desktop"};
    append_raw_frames(c.grabber);
    c.encoder = encoder_head(o, p, video_pipe);
    if (sound != SoundInput::none)
        append_sound_input(c.encoder, sound, audio_pipe, {"-f", "dshow", "-i", "audio=" + o.microphoneId.value_or("")});
    append_outputs(c.encoder, o, p, sound, {"libopenh264"}, output);
    return c;
}

RecorderCommands linux_recorder_args(const CaptureOptions& o, const RecordingPlan& p, SoundInput sound,
                                     std::string_view display, std::string_view audio_pipe,
                                     std::string_view video_pipe, const std::filesystem::path& output) {
    RecorderCommands c;
    c.grabber = {"-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", std::to_string(o.frameRate),
                 "-video_size", video_size(p), "-draw_mouse", o.cursor ? "1" : "0", "-i",
                 std::string(display) + "+" + std::to_string(p.x) + "," + std::to_string(p.y)};
    append_raw_frames(c.grabber);
    c.encoder = encoder_head(o, p, video_pipe);
    if (sound != SoundInput::none)
        append_sound_input(c.encoder, sound, audio_pipe, {"-f", "pulse", "-i", o.microphoneId.value_or("")});
    // libopenh264 is not in Debian's FFmpeg; a key frame every two seconds keeps the file playable after a kill.
    // Like libopenh264, libx264 must hand each frame out at once ("zerolatency"): its look-ahead and frame
    // threads otherwise hold up to two seconds of picture, which a kill would lose.
    append_outputs(c.encoder, o, p, sound,
                   {"libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", std::to_string(2 * o.frameRate)},
                   output);
    return c;
}

std::string ffmpeg_path() {
    std::error_code ec;
    auto exe = os::executable_path();
    if (exe && exe->has_parent_path()) {
        auto beside = exe->parent_path() / os::ffmpeg_file_name;
        if (std::filesystem::is_regular_file(beside, ec)) return path_text(beside);
    }
    return "ffmpeg";
}

namespace {

std::expected<RecorderProcess, std::string> spawn_recorder(const CaptureOptions& options,
                                                           const std::filesystem::path& output,
                                                           const meeting_recorder::SoundOpener* sound_source) {
    auto plan = plan_recording(options);
    if (!plan) return std::unexpected(plan.error());
    const SoundInput sound = choose_sound(options);

    RecorderProcess process;
    auto lock = projects::lock_recording_folder(output.parent_path());
    if (!lock) return std::unexpected(lock.error());
    process.folder_lock = std::move(*lock);
    std::string audio_pipe;
    if (sound == SoundInput::system_audio) {
        auto capture = sound_source
                           ? meeting_recorder::start_sound_capture(meeting_recorder::system_audio_name, *sound_source,
                                                                   meeting_recorder::AudioClock::real(), process.timeline)
                           : meeting_recorder::start_system_audio(process.timeline);
        if (!capture) return std::unexpected(capture.error());
        audio_pipe = capture->pipe_name();
        process.system_audio.emplace(std::move(*capture));
    }
    // The program reads the microphone when it can open it, so that a pause drops what it hears. One it cannot
    // open is left to FFmpeg, which then reports the device as before.
    // The device opened here is the one the capture starts with; it is opened again only once lost.
    std::shared_ptr<std::unique_ptr<platform::SoundStream>> microphone_device;
    if (sound == SoundInput::microphone && !sound_source) {
        microphone_device = std::make_shared<std::unique_ptr<platform::SoundStream>>(
            platform::open_named_source(*options.microphoneId));
    }
    if (sound == SoundInput::microphone && (sound_source || *microphone_device)) {
        const std::string name = *options.microphoneId;
        const meeting_recorder::SoundOpener device = [name, microphone_device] {
            if (*microphone_device) return std::move(*microphone_device);
            return platform::open_named_source(name);
        };
        auto capture = meeting_recorder::start_sound_capture(microphone_capture_name,
                                                             sound_source ? *sound_source : device,
                                                             meeting_recorder::AudioClock::real(), process.timeline);
        if (capture) {
            audio_pipe = capture->pipe_name();
            process.microphone.emplace(std::move(*capture));
        }
    }
    auto video_pipe = platform::create_media_pipe(video_feed_name, support::Uuid::new_v4());
    if (!video_pipe) return std::unexpected(std::string(video_pipe_failed_text));
    const std::string video_pipe_name = (*video_pipe)->name();
    const RecorderCommands commands = os::recorder_args(options, *plan, sound, audio_pipe, video_pipe_name, output);
    auto launch_failed = [](const std::string& error) {
        return std::unexpected("Could not launch FFmpeg: " + error + ". Install the bundled Tarnel media runtime.");
    };

    // When the program dies, each FFmpeg must see one SIGTERM: a second makes the encoder drop its last writes.
    std::vector<std::string> argv = {ffmpeg_path()};
    argv.insert(argv.end(), commands.grabber.begin(), commands.grabber.end());
    support::SpawnOptions grabber_options;
    grabber_options.out = support::Stdio::pipe;
    grabber_options.single_end_signal = true;
    auto grabber = support::spawn(argv, grabber_options);
    if (!grabber) return launch_failed(grabber.error());
    process.grabber.emplace(std::move(*grabber));
    auto feed = start_video_feed(std::move(*video_pipe), process.grabber->take_stdout(), frame_bytes(*plan),
                                 options.frameRate, process.timeline);
    if (!feed) {
        process.grabber->kill();
        process.grabber->wait();
        return std::unexpected(feed.error());
    }
    process.video.emplace(std::move(*feed));

    argv = {ffmpeg_path()};
    argv.insert(argv.end(), commands.encoder.begin(), commands.encoder.end());
    support::SpawnOptions spawn_options;
    spawn_options.in = support::Stdio::pipe;
    spawn_options.hold_fd = process.folder_lock.fd();
    // The mark by which a later run's start-up repair knows this FFmpeg, left behind, as one it may end.
    spawn_options.env.push_back(platform::folder_holder_mark(process.folder_lock));
    spawn_options.single_end_signal = true;
    // Killed before its feeds have opened their pipes, the program would leave FFmpeg waiting in their open.
    spawn_options.release_on_end = {video_pipe_name};
    if (!audio_pipe.empty()) spawn_options.release_on_end.emplace_back(audio_pipe);
    auto child = support::spawn(argv, spawn_options);
    if (!child) {
        // Everything made for this attempt goes: the grabber first, so that the feed's read returns.
        process.grabber->kill();
        process.grabber->wait();
        process.video.reset();
        process.system_audio.reset();
        process.microphone.reset();
        return launch_failed(child.error());
    }
    process.ffmpeg = std::move(*child);
    return process;
}

}  // namespace

std::expected<RecorderProcess, std::string> spawn_screen_recorder(const CaptureOptions& options,
                                                                  const std::filesystem::path& output) {
    return spawn_recorder(options, output, nullptr);
}

std::expected<RecorderProcess, std::string> spawn_screen_recorder(const CaptureOptions& options,
                                                                  const std::filesystem::path& output,
                                                                  const meeting_recorder::SoundOpener& sound) {
    return spawn_recorder(options, output, &sound);
}

namespace {

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t be64(const unsigned char* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

struct Box {
    std::string_view type;
    std::uint64_t header = 0;  // bytes before the payload
    std::uint64_t size = 0;    // whole box
};

// The box at the start of `data` (of `available` bytes), when its header is there and its size makes sense.
std::optional<Box> box_at(const unsigned char* data, std::uint64_t available, std::uint64_t to_end) {
    if (available < 8) return std::nullopt;
    Box b;
    b.type = std::string_view(reinterpret_cast<const char*>(data) + 4, 4);
    b.size = be32(data);
    b.header = 8;
    if (b.size == 1) {
        if (available < 16) return std::nullopt;
        b.size = be64(data + 8);
        b.header = 16;
    } else if (b.size == 0) {
        b.size = to_end;
    }
    if (b.size < b.header) return std::nullopt;
    return b;
}

// Calls `f(box, payload)` for each whole child box inside `payload`.
template <class F>
void each_child(std::string_view payload, F f) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    std::uint64_t at = 0;
    while (at < payload.size()) {
        auto b = box_at(p + at, payload.size() - at, payload.size() - at);
        if (!b || b->size > payload.size() - at) return;
        f(*b, payload.substr(at + b->header, b->size - b->header));
        at += b->size;
    }
}

// The track ids whose handler is video, from the movie box.
std::vector<std::uint32_t> video_tracks(std::string_view moov) {
    std::vector<std::uint32_t> ids;
    each_child(moov, [&](const Box& trak, std::string_view t) {
        if (trak.type != "trak") return;
        std::optional<std::uint32_t> id;
        bool video = false;
        each_child(t, [&](const Box& b, std::string_view body) {
            const auto* d = reinterpret_cast<const unsigned char*>(body.data());
            if (b.type == "tkhd" && !body.empty()) {
                const std::size_t at = d[0] == 1 ? 20 : 12;
                if (body.size() >= at + 4) id = be32(d + at);
            }
            if (b.type == "mdia") {
                each_child(body, [&](const Box& h, std::string_view hb) {
                    if (h.type == "hdlr" && hb.size() >= 12 && hb.substr(8, 4) == "vide") video = true;
                });
            }
        });
        if (id && video) ids.push_back(*id);
    });
    return ids;
}

// Whether the movie fragment holds at least one sample of one of `tracks`.
bool fragment_has_sample(std::string_view moof, const std::vector<std::uint32_t>& tracks) {
    bool found = false;
    each_child(moof, [&](const Box& traf, std::string_view t) {
        if (traf.type != "traf") return;
        std::optional<std::uint32_t> id;
        std::uint64_t samples = 0;
        each_child(t, [&](const Box& b, std::string_view body) {
            const auto* d = reinterpret_cast<const unsigned char*>(body.data());
            if (b.type == "tfhd" && body.size() >= 8) id = be32(d + 4);
            if (b.type == "trun" && body.size() >= 8) samples += be32(d + 4);
        });
        if (id && samples > 0 && std::find(tracks.begin(), tracks.end(), *id) != tracks.end()) found = true;
    });
    return found;
}

}  // namespace

bool media_has_video_frame(const std::filesystem::path& path) {
    os::MediaFile file(path);
    if (!file.is_open()) return false;
    const std::uint64_t file_size = file.size();
    // The boxes we read whole (the movie box and fragments' headers) are small; media data is only measured.
    constexpr std::uint64_t read_limit = 64ull << 20;
    std::vector<std::uint32_t> tracks;
    bool sample_seen = false, frame = false;
    std::uint64_t at = 0;
    while (!frame && at < file_size) {
        const std::string head = file.read_at(at, 16);
        auto b = box_at(reinterpret_cast<const unsigned char*>(head.data()), head.size(), file_size - at);
        if (!b || b->size > file_size - at) break;  // a box cut short: what follows is not there
        if (b->type == "moov" || b->type == "moof") {
            if (b->size > read_limit) break;
            const std::string body = file.read_at(at + b->header, b->size - b->header);
            if (b->type == "moov") tracks = video_tracks(body);
            else sample_seen = sample_seen || fragment_has_sample(body, tracks);
        } else if (b->type == "mdat" && sample_seen && b->size > b->header) {
            frame = true;
        }
        at += b->size;
    }
    return frame;
}

std::vector<std::string> windows_suspend_command(bool suspend, pid_t pid) {
    return {"powershell", "-NoProfile", "-NonInteractive", "-Command",
            std::string(suspend ? "Suspend-Process" : "Resume-Process") + " -Id " + std::to_string(pid)};
}

std::string exit_status_text(const support::ExitStatus& status) {
    if (status.code < 0 && status.signal > 0)
        return "signal: " + std::to_string(status.signal) + " (" + os::signal_name(status.signal) + ")";
    const auto code = static_cast<std::uint32_t>(status.code);
    if (code & 0x80000000u) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", code);
        return std::string("exit code: ") + buf;
    }
    return "exit code: " + std::to_string(status.code);
}

}  // namespace lib
