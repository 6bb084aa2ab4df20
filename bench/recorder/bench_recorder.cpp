// The screen recorder beside its floor, in interleaved rounds (program, floor, program, floor...), on a screen
// that changes every frame, with the computer's sound (a 440 Hz tone playing into PulseAudio) on both sides.
//   program  the recording commands' bodies (start_recording, stop_recording, as the dispatcher calls them)
//            called in this process;
//   floor    one FFmpeg: x11grab of the same rectangle at the same rate with the pointer, the computer's sound
//            read by FFmpeg itself from PulseAudio's default monitor, and the output arguments that the program's
//            FFmpeg was given (read from its command line in /proc), ended with "q" and the same rule as the
//            program's stop: checked every 50 ms for at most 3 s, then killed.
// The screen is a private Xvfb of 1920x1080 started here (DISPLAY is set to it for both sides), showing
// motion_screen: a window over the recorded rectangle redrawn 60 times a second, each picture with a frame
// counter in large blocks over a scrolling texture. Every decoded frame of each file is read back.
//
// Figures, per side and setting (1280x720@30 and 1920x1080@30, idle and beside 16 busy loops), min / median /
// max over rounds with the 1-minute load at the end of each round:
//   frozen start   file time from the first frame to the first frame whose counter differs;
//   distinct       counter values seen (the screen changes 60 times a second, so at most one per frame);
//   longest jump   largest file time between two frames that changed the counter;
//   span           how much screen time the file covers: (last counter - first counter) / 60;
//   sound start    file time of the first audible sample less that of the first picture;
//   CPU            user + system of every child reaped in the round (RUSAGE_CHILDREN: FFmpeg, and whatever the
//                  program starts) plus, for the program, this process's own CPU less the sampler thread's;
//                  as CPU seconds over the round (start call to FFmpeg's exit); the program's own share apart;
//   memory         the sum of each FFmpeg's VmHWM, sampled every 50 ms while it lives (growth in its last 50 ms
//                  is not seen), plus for the program the growth of this process's own peak over the round
//                  (VmHWM reset through /proc/self/clear_refs at the round's start, less VmRSS then);
//   stop           stop_recording's answer (floor: "q" to FFmpeg's exit as polled);
//   status         READY / FAILED for the program; exit code 0 and a file with a picture and a sound for the floor.
// Then, on the program side alone and idle: how long pause_recording and resume_recording take to answer, and the
// stop's answer while paused.
//
//   sync           the sound is a quiet tone with a loud beep every second; the picture on show at each beep's
//                  place in the file tells the screen's clock there, modulo a second. Screen and sound run on, one
//                  clock each, through a whole setting, so both sides see the same phase when both place sound and
//                  picture alike: the program's phase less the floor's is how far the program's picture runs
//                  ahead of its sound, compared with one FFmpeg's (whose own offset is not known).
// Not measured: sound and picture sync in absolute terms (against the floor only); what a paused recording's file holds; a real
// display, GPU or sound card (Xvfb and a null sink); the page and the dispatcher around the commands; the
// program's start-up; a kill of the program. The counter's clock is motion_screen's: a redraw that falls behind
// under load shows as a skipped value on both sides alike.
//
// The screen runs at niceness -5, ahead of the busy loops, so that it changes 60 times a second on both sides.
//
// Needs PULSE_SERVER (scripts/with-test-services provides it), Xvfb and FFmpeg on PATH.
// bench_recorder [rounds] [seconds]   (default 3 rounds of 30 s per setting)
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/process_usage.hpp"
#include "../common/stats.hpp"
#include "frame_counter.hpp"
#include "lib/recording_commands.hpp"
#include "projects/store.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int screen_rate = 60;  // motion_screen's redraws a second
constexpr int busy_loops = 16;
// The sound: a quiet 440 Hz tone with a loud 1 kHz beep of 50 ms at the start of every second of its own clock.
constexpr const char* sound_source =
    "aevalsrc=exprs=0.1*sin(2*PI*440*t)+0.7*sin(2*PI*1000*t)*lt(mod(t\\,1)\\,0.05):s=48000";
constexpr int tone_threshold = 1500;   // the tone's peak is about 3,300 of 32,767
constexpr int beep_threshold = 12000;  // the beep's, about 26,000
int bench_seconds = 30;  // the length of each recording
// The screen (Xvfb and motion_screen) runs ahead of the busy loops, so that it keeps changing 60 times a second
// whatever else runs: both sides record the same moving screen, and what they miss of it is theirs.
constexpr int screen_nice = -5;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double load1() {
    double l[3];
    return getloadavg(l, 3) == 3 ? l[0] : -1;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A "Name:   123 kB" line of /proc/<pid>/status, in kB; 0 when absent.
double status_kb(const std::string& status, const char* name) {
    const auto at = status.find(std::string("\n") + name + ":");
    if (at == std::string::npos) return 0;
    return std::atof(status.c_str() + at + std::strlen(name) + 2);
}

double cpu_ms(int who) {
    rusage r{};
    getrusage(who, &r);
    return bench::cpu_ms(r);
}

std::vector<std::string> cmdline(pid_t pid) {
    const std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string arg;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    return args;
}

// Our FFmpeg children, other than the ones in `except`.
std::vector<pid_t> ffmpeg_children(const std::set<pid_t>& except) {
    std::vector<pid_t> out;
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (except.count(pid)) continue;
        const std::string stat = slurp(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != "ffmpeg") continue;
        if (std::atoi(stat.c_str() + close + 4) == self) out.push_back(pid);
    }
    return out;
}

// Watches a round's FFmpeg processes: the peak memory of each, and its command line.
class Sampler {
public:
    explicit Sampler(std::function<std::vector<pid_t>()> find) : find_(std::move(find)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Sampler() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double peak_kb() const {
        double sum = 0;
        for (const auto& [pid, kb] : peak_) sum += kb;
        return sum;
    }
    double own_cpu_ms() const { return own_cpu_ms_; }
    const std::map<pid_t, std::vector<std::string>>& commands() const { return commands_; }

private:
    void loop() {
        while (!done_) {
            sample();
            std::this_thread::sleep_for(50ms);
        }
        sample();
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        own_cpu_ms_ = static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
    void sample() {
        for (pid_t pid : find_()) {
            const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
            const double hwm = status_kb(status, "VmHWM");
            if (hwm <= 0) continue;
            peak_[pid] = std::max(peak_[pid], hwm);
            if (!commands_.count(pid)) commands_[pid] = cmdline(pid);
        }
    }
    std::function<std::vector<pid_t>()> find_;
    std::atomic<bool> done_{false};
    std::map<pid_t, double> peak_;
    std::map<pid_t, std::vector<std::string>> commands_;
    double own_cpu_ms_ = 0;
    std::thread thread_;
};

struct Setting {
    int width, height, rate;
    bool loaded;
    std::string name() const {
        return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(rate) +
               (loaded ? " + 16 busy loops" : " idle");
    }
};

// What one file holds, read back from every frame.
struct Contents {
    int frames = 0, unreadable = 0, distinct = 0;
    double frozen_start_ms = 0, longest_jump_ms = 0, span_s = 0, duration_s = 0;
    std::optional<double> sound_start_ms;  // none: no audible sound
    // The screen's clock (the counter) in the picture on show at each beep of the sound, modulo the beeps'
    // period: the same screen and sound give the same phase, so a side whose sound is placed later than its
    // picture (or the picture earlier) shows a larger phase than the other side.
    std::optional<double> beep_phase_ms;
    double beep_drift_ms = 0;  // the last beep's phase less the first's
    int beeps = 0;
};

struct Round {
    bool ready = false;       // program READY; floor exit 0 with a picture and a sound
    std::string status;
    double stop_ms = 0, start_ms = 0;
    double cpu_s = 0, wall_s = 0;
    double own_cpu_s = 0;  // the program side's own process, within cpu_s
    double memory_mb = 0, own_growth_mb = 0;
    double load = 0;
    fs::path file;
    Contents contents;
};

std::vector<double> video_times(const fs::path& file) {
    auto probe = support::run_and_capture_apart({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "packet=pts_time", "-of", "csv=p=0", file.string()});
    std::vector<double> times;
    if (!probe) return times;
    std::istringstream lines(probe->out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()));
    std::sort(times.begin(), times.end());
    return times;
}

std::optional<double> stream_start(const fs::path& file, const char* stream) {
    auto probe = support::run_and_capture_apart({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                                 "stream=start_time", "-of", "csv=p=0", file.string()});
    if (!probe || probe->out.empty() || probe->out.starts_with("N/A")) return std::nullopt;
    return std::atof(probe->out.c_str());
}

std::expected<Contents, std::string> read_contents(const fs::path& file, const Setting& s) {
    Contents c;
    const auto times = video_times(file);
    if (times.empty()) return std::unexpected(std::string("no video frame in the file"));
    const auto l = bench::counter::layout(s.width);
    const std::size_t frame_size = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(l.rows_height());
    support::SpawnOptions so;
    so.out = support::Stdio::pipe;
    auto decode = support::spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
                                  "-fps_mode", "passthrough", "-vf",
                                  "crop=" + std::to_string(s.width) + ":" + std::to_string(l.rows_height()) +
                                      ":0:0,format=gray",
                                  "-f", "rawvideo", "-"},
                                 so);
    if (!decode) return std::unexpected(decode.error());
    const int fd = decode->take_stdout();
    std::vector<std::optional<std::uint32_t>> values;
    std::vector<unsigned char> frame(frame_size);
    for (;;) {
        std::size_t got = 0;
        while (got < frame_size) {
            const std::size_t n = support::read_pipe(fd, reinterpret_cast<char*>(frame.data()) + got, frame_size - got);
            if (n == 0) break;
            got += n;
        }
        if (got < frame_size) break;
        values.push_back(bench::counter::read(frame.data(), static_cast<std::size_t>(s.width), l));
    }
    support::close_pipe(fd);
    decode->wait();
    if (values.size() != times.size())
        std::printf("  note: %zu decoded frames, %zu video packets in %s\n", values.size(), times.size(),
                    file.filename().c_str());
    const std::size_t n = std::min(values.size(), times.size());
    c.frames = static_cast<int>(n);
    std::set<std::uint32_t> seen;
    std::optional<std::uint32_t> first, last;
    std::optional<double> last_change;
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!values[i]) {
            ++c.unreadable;
            continue;
        }
        const std::uint32_t v = *values[i];
        seen.insert(v);
        if (!first) {
            first = v;
            last = v;
            continue;
        }
        if (v != *last) {
            if (!changed) {
                c.frozen_start_ms = (times[i] - times[0]) * 1e3;
                changed = true;
            } else {
                c.longest_jump_ms = std::max(c.longest_jump_ms, (times[i] - *last_change) * 1e3);
            }
            last_change = times[i];
            last = v;
        }
    }
    if (!changed) c.frozen_start_ms = (times[n - 1] - times[0]) * 1e3;
    c.distinct = static_cast<int>(seen.size());
    if (first && last) c.span_s = static_cast<double>((*last - *first) & 0xffffu) / screen_rate;
    c.duration_s = times.back() - times.front() + 1.0 / s.rate;

    // The first audible sample: the tone plays all along, so silence before it is sound the file lacks. Then
    // each beep's onset, with the screen's clock in the picture shown at that file time.
    const auto audio_start = stream_start(file, "a:0");
    if (audio_start) {
        support::SpawnOptions ao;
        ao.out = support::Stdio::pipe;
        auto sound = support::spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac",
                                     "1", "-ar", "8000", "-f", "s16le", "-"},
                                    ao);
        if (sound) {
            const std::string pcm = sound->read_all_stdout();
            sound->wait();
            std::vector<double> phases;  // screen time at each beep, modulo the beep period, in ms
            std::optional<double> last_beep;
            for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
                std::int16_t sample;
                std::memcpy(&sample, pcm.data() + i, 2);
                const int level = std::abs(static_cast<int>(sample));
                const double at = *audio_start + static_cast<double>(i / 2) / 8000;  // file time
                if (level > tone_threshold && !c.sound_start_ms) c.sound_start_ms = (at - times[0]) * 1e3;
                if (level <= beep_threshold || (last_beep && at - *last_beep < 0.5)) continue;
                last_beep = at;
                // The picture on show at that file time: the last frame at or before it, read.
                auto after = std::upper_bound(times.begin(), times.begin() + static_cast<long>(n), at);
                if (after == times.begin()) continue;
                const auto k = static_cast<std::size_t>(after - times.begin() - 1);
                if (!values[k]) continue;
                const double screen_ms = static_cast<double>(*values[k]) * 1000.0 / screen_rate;
                phases.push_back(std::fmod(screen_ms, 1000.0));
            }
            // The median around the mean on the circle, so that phases either side of the period's end do not
            // cancel out, and a beep that falls on a picture held too long does not pull the phase.
            if (!phases.empty()) {
                auto wrapped = [](double d) { return d - 1000 * std::round(d / 1000); };
                double x = 0, y = 0;
                for (double p : phases) {
                    x += std::cos(p / 1000 * 2 * M_PI);
                    y += std::sin(p / 1000 * 2 * M_PI);
                }
                const double mean = std::atan2(y, x) / (2 * M_PI) * 1000;
                std::vector<double> around;
                for (double p : phases) around.push_back(wrapped(p - mean));
                c.beep_phase_ms = wrapped(mean + bench::median(around));
                c.beeps = static_cast<int>(phases.size());
                c.beep_drift_ms = wrapped(phases.back() - phases.front());
            }
        }
    }
    return c;
}

bool has_both_streams(const fs::path& file) {
    auto probe = support::run_and_capture_apart(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
    return probe && probe->status.success() && probe->out.find("video") != std::string::npos &&
           probe->out.find("audio") != std::string::npos;
}

lib::CaptureOptions options(const Setting& s) {
    lib::CaptureOptions o;
    o.title = "Benchmark";
    o.videoSourceId = "monitor:1:0:0:" + std::to_string(s.width) + ":" + std::to_string(s.height);
    o.width = static_cast<std::uint32_t>(s.width);
    o.height = static_cast<std::uint32_t>(s.height);
    o.frameRate = static_cast<std::uint32_t>(s.rate);
    o.quality = 23;
    o.cursor = true;
    o.systemAudio = true;
    return o;
}

lib::RecordingEnv recording_env(const fs::path& root) {
    lib::RecordingEnv env;
    env.projects_dir = [root] { return projects::projects_dir(root); };
    env.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
    env.reveal = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
    return env;
}

std::set<pid_t> not_recorders;  // our FFmpeg children that are not a recording (the tone)

// The growth of this process's peak memory from now on: the peak is reset to the current size.
double reset_own_peak_kb() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb(slurp("/proc/self/status"), "VmRSS");
}

// The program's FFmpeg output arguments, as found on its command line: everything after the last input,
// less the output file. Empty when no command line was seen.
std::vector<std::string> output_arguments(const std::map<pid_t, std::vector<std::string>>& commands) {
    for (const auto& [pid, args] : commands) {
        if (std::find(args.begin(), args.end(), "-movflags") == args.end()) continue;
        auto last_input = std::find(args.rbegin(), args.rend(), "-i");
        if (last_input == args.rend()) continue;
        const auto from = last_input.base() + 1;  // past "-i" and its argument
        if (from >= args.end()) continue;
        return {from, args.end() - 1};
    }
    return {};
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

Round program_round(const fs::path& root, const Setting& s, std::vector<std::string>& outputs_seen) {
    Round r;
    auto env = recording_env(root);
    lib::DesktopState state;
    const double own_base_kb = reset_own_peak_kb();
    const double self0 = cpu_ms(RUSAGE_SELF), children0 = cpu_ms(RUSAGE_CHILDREN);
    Sampler sampler([] { return ffmpeg_children(not_recorders); });
    const auto t0 = Clock::now();
    auto started = lib::start_recording(env, state, options(s));
    const auto t1 = Clock::now();
    r.start_ms = ms_between(t0, t1);
    if (!started) {
        r.status = "start failed: " + started.error();
        return r;
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(bench_seconds));
    const auto stop_at = Clock::now();
    auto stopped = lib::stop_recording(env, state);
    const auto answered = Clock::now();
    sampler.stop();
    const double own_peak_kb = status_kb(slurp("/proc/self/status"), "VmHWM");
    const double self1 = cpu_ms(RUSAGE_SELF), children1 = cpu_ms(RUSAGE_CHILDREN);
    r.stop_ms = ms_between(stop_at, answered);
    r.wall_s = ms_between(t0, answered) / 1e3;
    r.own_cpu_s = (self1 - self0 - sampler.own_cpu_ms()) / 1e3;
    r.cpu_s = r.own_cpu_s + (children1 - children0) / 1e3;
    r.own_growth_mb = std::max(0.0, own_peak_kb - own_base_kb) / 1024;
    r.memory_mb = sampler.peak_kb() / 1024 + r.own_growth_mb;
    r.load = load1();
    if (auto outputs = output_arguments(sampler.commands()); !outputs.empty()) outputs_seen = outputs;
    if (!stopped) {
        r.status = "stop failed: " + stopped.error();
        return r;
    }
    r.file = stopped->mediaPath;
    r.ready = stopped->status == projects::ProjectStatus::READY;
    r.status = std::string(support::json::enum_name(stopped->status));
    if (stopped->failure) r.status += " (" + *stopped->failure + ")";
    return r;
}

std::vector<std::string> fallback_outputs(const Setting& s) {
    // The program's own arguments are used when they were seen; these stand in only when no program round ran.
    const double bits = s.rate * static_cast<double>(s.width) * s.height * 0.1;
    const long kbps = std::clamp(static_cast<long>(bits / 1000), 500L, 20000L);
    return {"-map", "0:v:0", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g",
            std::to_string(2 * s.rate), "-b:v", std::to_string(kbps) + "k", "-pix_fmt", "yuv420p", "-r",
            std::to_string(s.rate), "-map", "1:a:0", "-c:a", "aac", "-b:a", "160k", "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1"};
}

std::vector<std::string> floor_command(const Setting& s, const std::vector<std::string>& outputs, const fs::path& out) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-y", "-f", "x11grab", "-framerate",
                                     std::to_string(s.rate), "-video_size",
                                     std::to_string(s.width) + "x" + std::to_string(s.height), "-draw_mouse", "1",
                                     "-i", std::string(std::getenv("DISPLAY")) + "+0,0", "-thread_queue_size", "1024",
                                     "-f", "pulse", "-i", "@DEFAULT_MONITOR@"};
    args.insert(args.end(), outputs.begin(), outputs.end());
    args.push_back(out.string());
    return args;
}

Round floor_round(const fs::path& root, const Setting& s, const std::vector<std::string>& outputs) {
    Round r;
    r.file = root / "floor.mp4";
    const double children0 = cpu_ms(RUSAGE_CHILDREN);
    support::SpawnOptions so;
    so.in = support::Stdio::pipe;
    const auto t0 = Clock::now();
    auto child = support::spawn(floor_command(s, outputs, r.file), so);
    if (!child) {
        r.status = "FFmpeg did not start: " + child.error();
        return r;
    }
    const pid_t pid = child->pid();
    Sampler sampler([pid] { return std::vector<pid_t>{pid}; });
    std::this_thread::sleep_until(t0 + std::chrono::seconds(bench_seconds));
    const auto stop_at = Clock::now();
    (void)child->write_stdin("q\n");
    std::optional<support::ExitStatus> status;
    // Polled like the program's stop: every 50 ms, at most 3 s, then the kill.
    for (const auto limit = stop_at + 3s; !(status = child->try_wait()) && Clock::now() < limit;)
        std::this_thread::sleep_for(50ms);
    if (!status) {
        child->kill();
        status = child->wait();
    }
    const auto ended = Clock::now();
    sampler.stop();
    r.stop_ms = ms_between(stop_at, ended);
    r.wall_s = ms_between(t0, ended) / 1e3;
    r.cpu_s = (cpu_ms(RUSAGE_CHILDREN) - children0) / 1e3;
    r.memory_mb = sampler.peak_kb() / 1024;
    r.load = load1();
    r.status = status->signal ? "signal " + std::to_string(status->signal) : "exit " + std::to_string(status->code);
    r.ready = status->success() && has_both_streams(r.file);
    if (status->success() && !r.ready) r.status += ", the file lacks a picture or a sound";
    return r;
}


struct Figure {
    const char* name;
    const char* unit;
    const char* format;
    std::function<std::optional<double>(const Round&)> value;
    bool program_only = false;
};

std::vector<double> column(const std::vector<Round>& rounds, const Figure& f) {
    std::vector<double> out;
    for (const auto& r : rounds)
        if (auto v = f.value(r)) out.push_back(*v);
    return out;
}

void print_round(const char* side, int i, const Round& r) {
    const auto& c = r.contents;
    std::printf("%-8s %2d  %-10s frozen %5.0f ms  distinct %4d  jump %5.0f ms  span %5.2f s  sound %6s ms  "
                "cpu %6.2f s (own %.2f)  mem %6.1f MB (own +%.1f)  stop %5.0f ms  unreadable %d/%d  load %.2f\n",
                side, i, r.ready ? "ok" : "NOT READY", c.frozen_start_ms, c.distinct, c.longest_jump_ms, c.span_s,
                c.sound_start_ms ? std::to_string(static_cast<int>(*c.sound_start_ms)).c_str() : "none", r.cpu_s, r.own_cpu_s,
                r.memory_mb, r.own_growth_mb, r.stop_ms, c.unreadable, c.frames, r.load);
    if (c.beep_phase_ms)
        std::printf("            beeps %d, phase %.0f ms, drift first to last %+.0f ms\n", c.beeps, *c.beep_phase_ms,
                    c.beep_drift_ms);
    std::printf("            status: %s\n", r.status.c_str());
}

std::optional<support::Child> start_screen(const fs::path& bin_dir, const Setting& s) {
    support::SpawnOptions so;
    so.out = support::Stdio::pipe;
    so.nice = screen_nice;
    auto child = support::spawn({(bin_dir / "motion_screen").string(), std::to_string(s.width),
                                 std::to_string(s.height), std::to_string(screen_rate)},
                                so);
    if (!child) {
        std::printf("bench_recorder: motion_screen did not start: %s\n", child.error().c_str());
        return std::nullopt;
    }
    char line[16] = {};
    const int fd = child->stdout_fd();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || ::read(fd, line, sizeof line - 1) <= 0 || std::strncmp(line, "ready", 5) != 0) {
        std::printf("bench_recorder: motion_screen did not draw its first picture\n");
        child->kill();
        child->wait();
        return std::nullopt;
    }
    return std::move(*child);
}

void end(support::Child& child) {
    child.kill();
    child.wait();
}

fs::path new_root() {
    char tmpl[] = "/tmp/tarnel-bench-rec-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

void summarise(const Setting& s, const std::vector<Round>& program, const std::vector<Round>& floor) {
    const double frame_ms = 1000.0 / s.rate;
    auto contents = [](auto member) {
        return [member](const Round& r) -> std::optional<double> {
            if (r.file.empty() || r.contents.frames == 0) return std::nullopt;
            return static_cast<double>(r.contents.*member);
        };
    };
    auto plain = [](auto member) {
        return [member](const Round& r) -> std::optional<double> { return static_cast<double>(r.*member); };
    };
    const std::vector<Figure> figures = {
        {"frozen picture at the start", "ms", "%.0f", contents(&Contents::frozen_start_ms)},
        {"distinct frames", "", "%.0f", contents(&Contents::distinct)},
        {"longest content jump", "ms", "%.0f", contents(&Contents::longest_jump_ms)},
        {"screen time covered", "s", "%.2f", contents(&Contents::span_s)},
        {"sound start after the picture", "ms", "%.0f",
         [](const Round& r) { return r.contents.sound_start_ms; }},
        {"CPU, FFmpeg + program", "s", "%.2f", plain(&Round::cpu_s)},
        {"CPU, the program's own process", "s", "%.2f",
         [](const Round& r) -> std::optional<double> { return r.own_cpu_s > 0 ? std::optional(r.own_cpu_s) : std::nullopt; },
         true},
        {"peak memory, all processes", "MB", "%.1f", plain(&Round::memory_mb)},
        {"stop", "ms", "%.0f", plain(&Round::stop_ms)},
    };
    std::printf("\n-- %s: %zu program rounds, %zu floor rounds (min / median / max; ratio per round)\n",
                s.name().c_str(), program.size(), floor.size());
    std::map<std::string, std::pair<double, double>> medians;  // figure -> (program, floor)
    std::map<std::string, double> ratio_medians;
    std::set<std::string> unmeasured;  // figures that one side lacks in every round
    for (const auto& f : figures) {
        const auto p = column(program, f), q = column(floor, f);
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(program.size(), floor.size()); ++i) {
            const auto a = f.value(program[i]), b = f.value(floor[i]);
            if (a && b && *b != 0) ratios.push_back(*a / *b);
        }
        medians[f.name] = {bench::median(p), bench::median(q)};
        if (p.empty() || (q.empty() && !f.program_only)) unmeasured.insert(f.name);
        ratio_medians[f.name] = bench::median(ratios);
        bench::table_row(s.name() + ": " + f.name, f.unit, p, q, f.format);
    }
    // Sync: each side's beep phase against the floor's median phase, wrapped to half the beep period.
    {
        std::vector<double> floor_phases, late, drift_p, drift_f;
        for (const auto& r : floor)
            if (r.contents.beep_phase_ms) {
                floor_phases.push_back(*r.contents.beep_phase_ms);
                drift_f.push_back(r.contents.beep_drift_ms);
            }
        if (!floor_phases.empty()) {
            const double reference = bench::median(floor_phases);
            for (const auto& r : program)
                if (r.contents.beep_phase_ms) {
                    const double d = *r.contents.beep_phase_ms - reference;
                    late.push_back(d - 1000 * std::round(d / 1000));
                    drift_p.push_back(r.contents.beep_drift_ms);
                }
        }
        bench::table_row(s.name() + ": picture ahead of the sound, against the floor's", "ms", late, {}, "%+.0f");
        bench::table_row(s.name() + ": sync drift over the file (first beep to last)", "ms", drift_p, drift_f, "%+.0f");
        const double worst = late.empty() ? 0 : std::max(std::abs(*std::min_element(late.begin(), late.end())),
                                                          std::abs(*std::max_element(late.begin(), late.end())));
        std::printf("sound and picture against the floor's: %s (within 100 ms: %s)\n",
                    late.empty() ? "not measured" : bench::spread_text(bench::spread(late), "%+.0f ms").c_str(),
                    late.empty() ? "-" : worst <= 100 ? "holds" : "FAILS");
    }
    std::vector<double> loads;
    for (const auto& r : program) loads.push_back(r.load);
    for (const auto& r : floor) loads.push_back(r.load);
    std::printf("1-minute load at the rounds' ends: %s\n", bench::spread_text(bench::spread(loads), "%.2f").c_str());

    auto verdict = [](bool holds) { return holds ? "holds" : "FAILS"; };
    if (!unmeasured.empty()) {
        std::string names;
        for (const auto& n : unmeasured) names += (names.empty() ? "" : ", ") + n;
        std::printf("not measured on one side in any round (their verdicts below mean nothing): %s\n", names.c_str());
    }
    const auto& d = medians["distinct frames"];
    const auto& j = medians["longest content jump"];
    const auto& z = medians["frozen picture at the start"];
    std::printf("targets (medians):\n");
    std::printf("  distinct frames >= 0.97 x floor:        %.3f x   %s\n", d.second ? d.first / d.second : 0,
                verdict(d.second && d.first / d.second >= 0.97));
    std::printf("  longest jump within 2 frames of floor:  %+.0f ms (2 frames = %.0f ms)   %s\n", j.first - j.second,
                2 * frame_ms, verdict(j.first - j.second <= 2 * frame_ms));
    std::printf("  frozen start within 2 frames of floor:  %+.0f ms   %s\n", z.first - z.second,
                verdict(z.first - z.second <= 2 * frame_ms));
    const double cpu = ratio_medians["CPU, FFmpeg + program"], memory = ratio_medians["peak memory, all processes"];
    std::printf("  CPU <= 1.10 x floor:                    %.3f x   %s\n", cpu, verdict(cpu <= 1.10));
    std::printf("  peak memory <= 1.10 x floor:            %.3f x   %s\n", memory, verdict(memory <= 1.10));
    int floor_ready = 0, both = 0;
    for (std::size_t i = 0; i < std::min(program.size(), floor.size()); ++i)
        if (floor[i].ready) {
            ++floor_ready;
            if (program[i].ready) ++both;
        }
    std::printf("  READY wherever the floor is:            %d of %d   %s\n", both, floor_ready,
                verdict(both == floor_ready));
    double slowest_stop = 0;
    for (const auto& r : program) slowest_stop = std::max(slowest_stop, r.stop_ms);
    std::printf("  stop < 3.5 s:                           slowest %.0f ms   %s\n", slowest_stop,
                verdict(slowest_stop < 3500));
    std::fflush(stdout);
}

// Pause and resume answers, and the stop while paused: the program alone, idle.
void pause_trials(const fs::path& bin_dir, int trials) {
    const Setting s{1280, 720, 30, false};
    auto screen = start_screen(bin_dir, s);
    if (!screen) return;
    std::printf("\n-- pause, resume and the stop while paused: %s, program only, %d recordings\n", s.name().c_str(),
                trials);
    std::vector<double> pauses, resumes, stops;
    int ready = 0;
    for (int i = 0; i < trials; ++i) {
        const fs::path root = new_root();
        auto env = recording_env(root);
        lib::DesktopState state;
        auto timed = [](auto&& call, std::vector<double>& into) {
            const auto a = Clock::now();
            auto r = call();
            into.push_back(ms_between(a, Clock::now()));
            return r.has_value();
        };
        bool ok = lib::start_recording(env, state, options(s)).has_value();
        std::this_thread::sleep_for(3s);
        ok = ok && timed([&] { return lib::pause_recording(state); }, pauses);
        std::this_thread::sleep_for(1500ms);
        ok = ok && timed([&] { return lib::resume_recording(state); }, resumes);
        std::this_thread::sleep_for(3s);
        ok = ok && timed([&] { return lib::pause_recording(state); }, pauses);
        std::this_thread::sleep_for(1s);
        const auto a = Clock::now();
        auto stopped = lib::stop_recording(env, state);
        stops.push_back(ms_between(a, Clock::now()));
        const bool is_ready = ok && stopped && stopped->status == projects::ProjectStatus::READY;
        ready += is_ready;
        std::printf("trial %d: %s, stop while paused %.0f ms, load %.2f\n", i + 1,
                    !ok ? "a command failed"
                        : !stopped ? stopped.error().c_str()
                                   : (std::string(support::json::enum_name(stopped->status)) +
                                      (stopped->failure ? " (" + *stopped->failure + ")" : ""))
                                         .c_str(),
                    stops.back(), load1());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    end(*screen);
    bench::table_row("pause_recording answer, idle", "ms", pauses, {}, "%.2f");
    bench::table_row("resume_recording answer, idle", "ms", resumes, {}, "%.2f");
    bench::table_row("stop while paused", "ms", stops, {});
    const auto p = bench::spread(pauses), r = bench::spread(resumes), t = bench::spread(stops);
    std::printf("targets: pause < 100 ms: slowest %.2f ms %s; resume < 100 ms: slowest %.2f ms %s; "
                "stop while paused < 3.5 s: slowest %.0f ms %s; READY %d of %d\n",
                p.max, p.max < 100 ? "holds" : "FAILS", r.max, r.max < 100 ? "holds" : "FAILS", t.max,
                t.max < 3500 ? "holds" : "FAILS", ready, trials);
}

// A private X server large enough for 1920x1080; DISPLAY is set to it.
std::optional<support::Child> start_xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    support::SpawnOptions so;
    so.hold_fd = fds[1];
    so.nice = screen_nice;
    auto xvfb = support::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                "-noreset"},
                               so);
    ::close(fds[1]);
    if (!xvfb) {
        ::close(fds[0]);
        std::printf("bench_recorder: Xvfb did not start: %s\n", xvfb.error().c_str());
        return std::nullopt;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        std::printf("bench_recorder: Xvfb gave no display number\n");
        end(*xvfb);
        return std::nullopt;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return std::move(*xvfb);
}

}  // namespace

int main(int argc, char** argv) {
    support::ignore_sigpipe();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    bench_seconds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 30;
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("bench_recorder: skipped, needs PULSE_SERVER (run it inside scripts/with-test-services)\n");
        return 0;
    }
    const fs::path bin_dir = fs::canonical("/proc/self/exe").parent_path();
    auto xvfb = start_xvfb();
    if (!xvfb) return 1;

    // The computer's sound on both sides: a tone on the default output, paced in real time.
    auto tone = support::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                sound_source, "-ac", "2", "-f", "pulse", "bench-tone"});
    if (!tone) {
        std::printf("bench_recorder: the tone could not start: %s\n", tone.error().c_str());
        return 1;
    }
    not_recorders.insert(tone->pid());
    for (const auto limit = Clock::now() + 30s;;) {
        auto inputs = support::run_and_capture({"pactl", "list", "short", "sink-inputs"});
        if (inputs && !inputs->out.empty()) break;
        if (tone->try_wait() || Clock::now() > limit) {
            std::printf("bench_recorder: the tone does not play\n");
            return 1;
        }
        std::this_thread::sleep_for(50ms);
    }

    std::printf("screen recorder beside one FFmpeg: %d interleaved rounds of %d s per setting, screen %s redrawn %d "
                "times a second, a 440 Hz tone playing (%ld cores, load %s)\n",
                rounds, bench_seconds, std::getenv("DISPLAY"), screen_rate, sysconf(_SC_NPROCESSORS_ONLN),
                bench::load_text().c_str());
    const std::vector<Setting> settings = {
        {1280, 720, 30, false}, {1280, 720, 30, true}, {1920, 1080, 30, false}, {1920, 1080, 30, true}};
    for (const auto& s : settings) {
        auto screen = start_screen(bin_dir, s);
        if (!screen) return 1;
        std::vector<support::Child> loops;
        if (s.loaded)
            for (int i = 0; i < busy_loops; ++i)
                if (auto l = support::spawn({"sh", "-c", "while :; do :; done"})) loops.push_back(std::move(*l));
        std::printf("\n== %s\n", s.name().c_str());
        std::vector<Round> program, floor;
        std::vector<fs::path> roots;
        std::vector<std::string> outputs;
        for (int i = 0; i < rounds; ++i) {
            roots.push_back(new_root());
            program.push_back(program_round(roots.back(), s, outputs));
            std::printf("program  %2d  %s, stop %.0f ms, cpu %.2f s, load %.2f\n", i + 1, program.back().status.c_str(),
                        program.back().stop_ms, program.back().cpu_s, program.back().load);
            std::fflush(stdout);
            roots.push_back(new_root());
            if (outputs.empty()) outputs = fallback_outputs(s);
            if (i == 0)
                std::printf("floor command: %s\n", joined(floor_command(s, outputs, roots.back() / "floor.mp4")).c_str());
            floor.push_back(floor_round(roots.back(), s, outputs));
            std::printf("floor    %2d  %s, stop %.0f ms, cpu %.2f s, load %.2f\n", i + 1, floor.back().status.c_str(),
                        floor.back().stop_ms, floor.back().cpu_s, floor.back().load);
            std::fflush(stdout);
        }
        for (auto& l : loops) end(l);
        end(*screen);
        std::printf("reading every frame back:\n");
        for (int i = 0; i < rounds; ++i)
            for (Round* r : {&program[static_cast<std::size_t>(i)], &floor[static_cast<std::size_t>(i)]}) {
                if (!r->file.empty() && fs::exists(r->file)) {
                    if (auto c = read_contents(r->file, s)) r->contents = *c;
                    else r->status += "; " + c.error();
                }
                print_round(r == &program[static_cast<std::size_t>(i)] ? "program" : "floor", i + 1, *r);
            }
        for (const auto& root : roots) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
        summarise(s, program, floor);
    }
    pause_trials(bin_dir, rounds);
    end(*tone);
    end(*xvfb);
    std::printf("load average at the end: %s\n", bench::load_text().c_str());
    return 0;
}
