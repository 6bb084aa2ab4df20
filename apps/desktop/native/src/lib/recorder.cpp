#include "lib/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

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
// The picture pipe an older version made beside the sound's; only its leftovers are removed.
constexpr const char* old_picture_pipe_name = "tarnel-picture";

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

void append_sound_input(std::vector<std::string>& a, SoundInput sound, std::string_view pipe) {
    if (sound == SoundInput::none) return;
    a.insert(a.end(), {"-probesize", "32", "-analyzeduration", "0", "-thread_queue_size", "1024", "-f", "f32le", "-ar",
                       "48000", "-ac", "2", "-i", std::string(pipe)});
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

}  // namespace

// "-nostats": the log is read only for the screen input's start; the progress lines would be read for nothing.
std::vector<std::string> windows_recorder_args(const CaptureOptions& o, const RecordingPlan& p, SoundInput sound,
                                               std::string_view audio_pipe, const std::filesystem::path& output) {
    std::vector<std::string> a = {"-hide_banner", "-nostats", "-y", "-f", "gdigrab", "-framerate",
                                  std::to_string(o.frameRate), "-offset_x", std::to_string(p.x), "-offset_y",
                                  std::to_string(p.y), "-video_size", video_size(p), "-draw_mouse",
                                  o.cursor ? "1" : "0", "-i", "desktop"};
    append_sound_input(a, sound, audio_pipe);
    append_outputs(a, o, p, sound, {"libopenh264"}, output);
    return a;
}

std::vector<std::string> linux_recorder_args(const CaptureOptions& o, const RecordingPlan& p, SoundInput sound,
                                             std::string_view display, std::string_view audio_pipe,
                                             const std::filesystem::path& output) {
    std::vector<std::string> a = {"-hide_banner", "-nostats", "-y", "-f", "x11grab", "-framerate",
                                  std::to_string(o.frameRate), "-video_size", video_size(p), "-draw_mouse",
                                  o.cursor ? "1" : "0", "-i",
                                  std::string(display) + "+" + std::to_string(p.x) + "," + std::to_string(p.y)};
    append_sound_input(a, sound, audio_pipe);
    // libopenh264 is not in Debian's FFmpeg; a key frame every two seconds writes a fragment every two seconds,
    // which keeps the file playable after a kill. Like libopenh264, libx264 must hand each frame out at once
    // ("zerolatency"): FFmpeg feeds the stream whose output lags most, so while libx264's look-ahead and frame
    // threads hold up to two seconds of picture, the sound waits that long in FFmpeg's input queue, and a "q"
    // drops it: the file's last seconds had picture and no sound.
    append_outputs(a, o, p, sound,
                   {"libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", std::to_string(2 * o.frameRate)},
                   output);
    return a;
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

std::optional<std::chrono::system_clock::time_point> first_picture_in_log(std::string_view log) {
    // Input 0 is described before input 1 is opened: "  Duration: N/A, start: 1797600149.245652, bitrate: …".
    const auto input0 = log.find("Input #0");
    if (input0 == std::string_view::npos) return std::nullopt;
    std::string_view rest = log.substr(input0);
    rest = rest.substr(0, std::min(rest.find("Input #1"), rest.find("Output #0")));
    const std::string_view key = ", start: ";
    const auto at = rest.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view number = rest.substr(at + key.size());
    number = number.substr(0, number.find_first_not_of("0123456789."));
    const auto dot = number.find('.');
    if (dot == 0 || dot == std::string_view::npos || number.size() - dot - 1 != 6 || dot > 12) return std::nullopt;
    std::int64_t seconds = 0, micros = 0;
    for (char c : number.substr(0, dot)) seconds = seconds * 10 + (c - '0');
    for (char c : number.substr(dot + 1)) {
        if (c == '.') return std::nullopt;
        micros = micros * 10 + (c - '0');
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(seconds * 1000000 + micros)));
}

struct FfmpegLog::Shared {
    std::shared_ptr<meeting_recorder::RecordingTimeline> timeline;
    std::mutex mutex;  // guards `ended`
    std::condition_variable changed;
    bool ended = false;
};

namespace {

// How much of the log's beginning is searched for the first picture: its description of the inputs.
constexpr std::size_t log_head_limit = 64 * 1024;

void read_log(std::shared_ptr<FfmpegLog::Shared> shared, int fd) {
    try {
        std::string head;
        bool found = false;
        char buf[4096];
        while (const std::size_t n = support::read_pipe(fd, buf, sizeof buf)) {
            if (found || head.size() >= log_head_limit) continue;
            head.append(buf, std::min(n, log_head_limit - head.size()));
            if (auto wall = first_picture_in_log(head)) {
                // Both grabbers stamp their frames with the wall clock; the timeline runs on the steady clock.
                const auto steady_now = std::chrono::steady_clock::now();
                const auto wall_now = std::chrono::system_clock::now();
                shared->timeline->start(steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         wall_now - *wall));
                found = true;
                head.clear();
                head.shrink_to_fit();
            }
        }
    } catch (...) {
    }
    support::close_pipe(fd);
    {
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
    }
    shared->changed.notify_all();
}

}  // namespace

FfmpegLog::FfmpegLog(int stderr_fd, std::shared_ptr<meeting_recorder::RecordingTimeline> timeline)
    : shared_(std::make_shared<Shared>()) {
    shared_->timeline = std::move(timeline);
    try {
        thread_ = std::thread(read_log, shared_, stderr_fd);
    } catch (const std::system_error&) {
        // Unread, FFmpeg's log would fill its pipe and hold FFmpeg up: the pipe is closed, and FFmpeg's
        // writes to it fail harmlessly. Without a start the sound starts where FFmpeg opened it.
        support::close_pipe(stderr_fd);
    }
}

FfmpegLog::~FfmpegLog() {
    if (!thread_.joinable()) return;
    bool ended = false;
    {
        std::unique_lock lock(shared_->mutex);
        ended = shared_->changed.wait_for(lock, std::chrono::seconds(1), [this] { return shared_->ended; });
    }
    if (ended) thread_.join();
    else thread_.detach();  // FFmpeg still runs (an abandoned stop); the reader ends with its log
}

std::string microphone_failed_text(std::string_view name) {
    return "Could not open the microphone \"" + std::string(name) + "\"";
}

namespace {

std::expected<RecorderProcess, std::string> spawn_recorder(const CaptureOptions& options,
                                                           const std::filesystem::path& output,
                                                           const meeting_recorder::SoundOpener* sound_source) {
    auto plan = plan_recording(options);
    if (!plan) return std::unexpected(plan.error());
    const SoundInput sound = choose_sound(options);
    // The pipes' folders of a program that was killed (this one's earlier run, or an older version's picture
    // pipe) go first.
    platform::remove_stale_media_pipes({meeting_recorder::system_audio_name, microphone_capture_name,
                                        old_picture_pipe_name});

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
    if (sound == SoundInput::microphone) {
        // The device opened here is the one the capture starts with; it is opened again only once lost.
        std::shared_ptr<std::unique_ptr<platform::SoundStream>> first;
        if (!sound_source) {
            first = std::make_shared<std::unique_ptr<platform::SoundStream>>(
                platform::open_named_source(*options.microphoneId));
            if (!*first) return std::unexpected(microphone_failed_text(*options.microphoneId));
        }
        const std::string name = *options.microphoneId;
        const meeting_recorder::SoundOpener device = [name, first] {
            if (*first) return std::move(*first);
            return platform::open_named_source(name);
        };
        auto capture = meeting_recorder::start_sound_capture(microphone_capture_name,
                                                             sound_source ? *sound_source : device,
                                                             meeting_recorder::AudioClock::real(), process.timeline);
        if (!capture) return std::unexpected(capture.error());
        audio_pipe = capture->pipe_name();
        process.microphone.emplace(std::move(*capture));
    }

    std::vector<std::string> argv = {ffmpeg_path()};
    const auto args = os::recorder_args(options, *plan, sound, audio_pipe, output);
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions spawn_options;
    spawn_options.in = support::Stdio::pipe;
    spawn_options.err = support::Stdio::pipe;
    spawn_options.hold_fd = process.folder_lock.fd();
    // The mark by which a later run's start-up repair knows this FFmpeg, left behind, as one it may end.
    spawn_options.env.push_back(platform::folder_holder_mark(process.folder_lock));
    // When the program dies, FFmpeg must see one SIGTERM (with a SIGCONT, should it be paused): a second
    // makes it drop its last writes.
    spawn_options.single_end_signal = true;
    // Killed before the sound thread has opened its pipe, the program would leave FFmpeg waiting in its open.
    if (!audio_pipe.empty()) spawn_options.release_on_end = {audio_pipe};
    auto child = support::spawn(argv, spawn_options);
    if (!child) {
        process.system_audio.reset();  // stops the captures made for this attempt
        process.microphone.reset();
        return std::unexpected("Could not launch FFmpeg: " + child.error() + ". Install the bundled Tarnel media runtime.");
    }
    process.ffmpeg = std::move(*child);
    process.log = std::make_unique<FfmpegLog>(process.ffmpeg.take_stderr(), process.timeline);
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
