// The screen recorder beside its floor, in interleaved rounds: a 1280x720 30 fps recording of the X display with
// the computer's sound while a tone plays.
//   program  the recording commands' bodies called in-process (as the dispatcher calls them): one FFmpeg
//            records the screen, and our thread hands it the computer's sound;
//   floor    the same FFmpeg command line reading the same sound (PulseAudio's default monitor) itself.
// Figures: FFmpeg's CPU (user + system, from /proc/<pid>/stat) over a window that starts `warmup` after the start
// (so the encoders' set-up is left out) and lasts `seconds`; our own process's CPU over the same window (the
// program side only); and the stop: from `stop_recording` (floor: the "q") to FFmpeg's exit, seen on a process
// descriptor, and to the command's answer. After each stop ffprobe must read a video and a sound stream from the
// file, or the round fails.
//
// Not measured: FFmpeg's start; a real display (Xvfb draws nothing, so the encoder sees a still picture) or a real
// sound card (PulseAudio with a null sink); a paused recording.
//
// Needs DISPLAY and PULSE_SERVER (scripts/with-test-services provides both).
// bench_recorder [rounds] [seconds]   (default 5 rounds of 10 s)
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/process_usage.hpp"
#include "../common/stats.hpp"
#include "lib/recorder.hpp"
#include "lib/recording_commands.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto warmup = 2s;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double self_cpu_ms() { return bench::cpu_ms(bench::self_usage()); }

double process_cpu_ms(pid_t pid) { return bench::process_cpu_ms(pid).value_or(0); }

// Notes the moment a process ends, from a thread polling its process descriptor (the process is not reaped).
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            while (fd_ >= 0 && ::poll(&p, 1, 10000) == 0) {
            }
            ended_ = Clock::now();
        });
    }
    ~ExitWatch() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    Clock::time_point ended() {
        if (thread_.joinable()) thread_.join();
        return ended_;
    }

private:
    int fd_;
    std::thread thread_;
    Clock::time_point ended_{};
};

lib::CaptureOptions options() {
    lib::CaptureOptions o;
    o.title = "Benchmark";
    o.videoSourceId = "monitor:1:0:0:1280:720";
    o.width = 1280;
    o.height = 720;
    o.frameRate = 30;
    o.quality = 23;
    o.cursor = true;
    o.systemAudio = true;
    return o;
}

struct Run {
    double ffmpeg_pct = 0;   // of one core, over the window
    double ours_pct = 0;     // program side only
    double stop_exit_ms = 0; // stop (or "q") -> FFmpeg ended
    double stop_answer_ms = 0;
};

std::expected<void, std::string> playable(const fs::path& file) {
    auto probe = support::run_and_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                           "csv=p=0", file.string()});
    if (!probe || !probe->status.success()) return std::unexpected("ffprobe failed: " + (probe ? probe->out : probe.error()));
    if (probe->out.find("video") == std::string::npos || probe->out.find("audio") == std::string::npos)
        return std::unexpected("the file lacks a stream: " + probe->out);
    return {};
}

std::expected<Run, std::string> program_run(const fs::path& root, int seconds) {
    lib::RecordingEnv env;
    env.projects_dir = [&] { return projects::projects_dir(root); };
    env.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
    env.reveal = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
    lib::DesktopState state;
    const auto started_at = Clock::now();
    auto started = lib::start_recording(env, state, options());
    if (!started) return std::unexpected("start_recording: " + started.error());
    pid_t ffmpeg = 0;
    {
        auto g = state.active.lock();
        if (g && **g) ffmpeg = (**g)->recorder.ffmpeg.pid();
    }
    auto ffmpeg_cpu = [&] { return process_cpu_ms(ffmpeg); };
    std::this_thread::sleep_until(started_at + warmup);
    const double f0 = ffmpeg_cpu(), o0 = self_cpu_ms();
    const auto w0 = Clock::now();
    std::this_thread::sleep_until(w0 + std::chrono::seconds(seconds));
    const double f1 = ffmpeg_cpu(), o1 = self_cpu_ms();
    const double window = ms_between(w0, Clock::now());

    ExitWatch watch(ffmpeg);
    const auto stop_at = Clock::now();
    auto stopped = lib::stop_recording(env, state);
    const auto answered = Clock::now();
    if (!stopped) return std::unexpected("stop_recording: " + stopped.error());
    if (stopped->status != projects::ProjectStatus::READY)
        return std::unexpected("the recording ended " + std::string(support::json::enum_name(stopped->status)));
    if (auto ok = playable(stopped->mediaPath); !ok) return std::unexpected(ok.error());
    Run r;
    r.ffmpeg_pct = (f1 - f0) / window * 100;
    r.ours_pct = (o1 - o0) / window * 100;
    r.stop_exit_ms = ms_between(stop_at, watch.ended());
    r.stop_answer_ms = ms_between(stop_at, answered);
    return r;
}

std::expected<Run, std::string> floor_run(const fs::path& root, int seconds) {
    const auto o = options();
    auto plan = lib::plan_recording(o);
    if (!plan) return std::unexpected(plan.error());
    const fs::path out = root / "floor.mp4";
    const char* display = std::getenv("DISPLAY");
    const std::string pipe = "PIPE";
    const auto command = lib::linux_recorder_args(o, *plan, lib::SoundInput::system_audio, display, pipe, out);
    // The program's FFmpeg with FFmpeg's own PulseAudio input in place of the program's pipe.
    auto screen_end = std::find(command.begin(), command.end(), "-probesize");
    auto outputs = std::find(command.begin(), command.end(), "-map");
    if (screen_end == command.end() || outputs == command.end())
        return std::unexpected(std::string("no output group in the command line"));
    std::vector<std::string> args = {"ffmpeg"};
    args.insert(args.end(), command.begin(), screen_end);
    const std::vector<std::string> pulse = {"-thread_queue_size", "1024", "-f", "pulse", "-i", "@DEFAULT_MONITOR@"};
    args.insert(args.end(), pulse.begin(), pulse.end());
    args.insert(args.end(), outputs, command.end());
    support::SpawnOptions so;
    so.in = support::Stdio::pipe;
    const auto started_at = Clock::now();
    auto child = support::spawn(args, so);
    if (!child) return std::unexpected(child.error());
    std::this_thread::sleep_until(started_at + warmup);
    const double f0 = process_cpu_ms(child->pid());
    const auto w0 = Clock::now();
    std::this_thread::sleep_until(w0 + std::chrono::seconds(seconds));
    const double f1 = process_cpu_ms(child->pid());
    const double window = ms_between(w0, Clock::now());

    ExitWatch watch(child->pid());
    const auto stop_at = Clock::now();
    (void)child->write_stdin("q\n");
    child->close_stdin();
    auto status = child->wait_for(std::chrono::seconds(3));
    const auto answered = Clock::now();
    if (!status) {
        child->kill();
        child->wait();
        return std::unexpected(std::string("FFmpeg did not end within 3 s of the q"));
    }
    if (!status->success()) return std::unexpected("FFmpeg ended with " + std::to_string(status->code));
    if (auto ok = playable(out); !ok) return std::unexpected(ok.error());
    Run r;
    r.ffmpeg_pct = (f1 - f0) / window * 100;
    r.stop_exit_ms = ms_between(stop_at, watch.ended());
    r.stop_answer_ms = ms_between(stop_at, answered);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    support::ignore_sigpipe();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
        std::printf("bench_recorder: skipped, needs DISPLAY and PULSE_SERVER (run it inside scripts/with-test-services)\n");
        return 0;
    }

    // Something for the computer-sound capture to carry: a tone on the default output, paced in real time.
    support::SpawnOptions quiet;
    auto tone = support::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-ac", "2", "-f", "pulse", "bench-tone"},
                               quiet);
    std::this_thread::sleep_for(500ms);
    if (!tone || tone->try_wait()) {
        std::printf("bench_recorder: the tone could not play\n");
        return 1;
    }

    std::printf("screen recording 1280x720 30 fps with the computer's sound (a 440 Hz tone), %d interleaved rounds, "
                "CPU over %d s after %lld s (%ld cores)\n",
                rounds, seconds, static_cast<long long>(warmup.count()), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-8s %6s %9s %8s %10s %10s\n", "side", "round", "ffmpeg-%", "ours-%", "stop-exit", "stop-answer");
    std::vector<Run> program, floor;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool is_program = (i + k) % 2 == 0;  // the order turns each round
            char tmpl[] = "/tmp/tarnel-bench-rec-XXXXXX";
            if (!::mkdtemp(tmpl)) return 1;
            const fs::path root = tmpl;
            auto r = is_program ? program_run(root, seconds) : floor_run(root, seconds);
            std::error_code ec;
            fs::remove_all(root, ec);
            const char* name = is_program ? "program" : "floor";
            if (!r) {
                std::printf("%-8s %6d failed: %s\n", name, i + 1, r.error().c_str());
                continue;
            }
            (is_program ? program : floor).push_back(*r);
            std::printf("%-8s %6d %9.1f %8.2f %10.0f %10.0f\n", name, i + 1, r->ffmpeg_pct, r->ours_pct,
                        r->stop_exit_ms, r->stop_answer_ms);
            std::fflush(stdout);
        }
    }
    tone->kill();
    tone->wait();
    const std::size_t n = std::min(program.size(), floor.size());
    if (n == 0) return 1;
    auto column = [&](const std::vector<Run>& v, double Run::*m) {
        std::vector<double> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(v[i].*m);
        return out;
    };
    bench::table_row("FFmpeg CPU, 720p30 + computer sound (floor: FFmpeg reads PulseAudio)", "% core",
                     column(program, &Run::ffmpeg_pct), column(floor, &Run::ffmpeg_pct), "%.1f");
    bench::table_row("stop -> FFmpeg ended (floor: q -> ended)", "ms", column(program, &Run::stop_exit_ms),
                     column(floor, &Run::stop_exit_ms));
    bench::table_row("stop -> answered, file final (floor: q -> ended)", "ms", column(program, &Run::stop_answer_ms),
                     column(floor, &Run::stop_exit_ms));
    bench::table_row("our own CPU while recording", "% core", column(program, &Run::ours_pct), {}, "%.2f");
    std::printf("load average at the end: %s\n", bench::load_text().c_str());
    return 0;
}
