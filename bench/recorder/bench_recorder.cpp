// The screen recorder's cost to our own process: the commands' bodies are called in-process (as the program's
// dispatcher calls them) to record the 1280x720 top-left of the X display at 30 fps with the computer's sound
// while a tone plays, for `seconds`. Our CPU (user + system of this process, all its threads, from
// getrusage(RUSAGE_SELF)) is measured from just before `start_recording` to just before `stop_recording`;
// FFmpeg is a child and is not counted (its own CPU is shown beside it, from /proc/<pid>/stat). Then the time
// `stop_recording` takes to answer.
//
// Needs DISPLAY and PULSE_SERVER (scripts/with-test-services provides both).
// bench_recorder [runs] [seconds]   (default 3 runs of 30 s; the table ends with the medians)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/process_usage.hpp"
#include "../common/stats.hpp"
#include "lib/recording_commands.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::cpu_ms;
using bench::process_cpu_ms;
using bench::self_usage;

struct Run {
    double seconds = 0;
    double user_ms = 0, sys_ms = 0;
    double ffmpeg_ms = 0;
    double stop_ms = 0;
    double stop_cpu_ms = 0;
    std::string outcome;
};

std::expected<Run, std::string> one_run(int seconds) {
    char tmpl[] = "/tmp/tarnel-bench-rec-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp failed"));
    const fs::path root = tmpl;
    lib::RecordingEnv env;
    env.projects_dir = [&] { return projects::projects_dir(root); };
    env.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
    env.reveal = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
    lib::DesktopState state;

    lib::CaptureOptions o;
    o.title = "Benchmark";
    o.videoSourceId = "monitor:1:0:0:1280:720";
    o.width = 1280;
    o.height = 720;
    o.frameRate = 30;
    o.quality = 23;
    o.cursor = true;
    o.systemAudio = true;

    Run run;
    const rusage before = self_usage();
    const auto started_at = Clock::now();
    auto started = lib::start_recording(env, state, o);
    if (!started) {
        fs::remove_all(root);
        return std::unexpected("start_recording: " + started.error());
    }
    pid_t ffmpeg = 0;
    {
        auto g = state.active.lock();
        if (g && **g) ffmpeg = (**g)->recorder.ffmpeg.pid();
    }
    std::this_thread::sleep_until(started_at + std::chrono::seconds(seconds));
    const rusage during = self_usage();
    run.seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
    run.ffmpeg_ms = process_cpu_ms(ffmpeg).value_or(0);

    const auto stop_at = Clock::now();
    auto stopped = lib::stop_recording(env, state);
    run.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_at).count();
    const rusage after = self_usage();

    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    run.user_ms = ms(during.ru_utime) - ms(before.ru_utime);
    run.sys_ms = ms(during.ru_stime) - ms(before.ru_stime);
    run.stop_cpu_ms = cpu_ms(after) - cpu_ms(during);
    if (!stopped) {
        run.outcome = "error: " + stopped.error();
    } else {
        run.outcome = std::string(support::json::enum_name(stopped->status));
        if (stopped->failure) run.outcome += " (" + *stopped->failure + ")";
        run.outcome += ", " + std::to_string(stopped->durationMs) + " ms";
    }
    fs::remove_all(root);
    return run;
}

using bench::median;

void print_row(const char* label, const Run& r) {
    const double total = r.user_ms + r.sys_ms;
    std::printf("%-7s %7.1f %8.0f %8.0f %9.0f %8.2f %10.0f %8.1f %8.0f %9.0f  %s\n", label, r.seconds, r.user_ms,
                r.sys_ms, total, total / (r.seconds * 1e3) * 100, r.ffmpeg_ms, r.ffmpeg_ms / (r.seconds * 1e3) * 100,
                r.stop_ms, r.stop_cpu_ms, r.outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    support::ignore_sigpipe();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
        std::printf("bench_recorder: skipped, needs DISPLAY and PULSE_SERVER (run it inside scripts/with-test-services)\n");
        return 0;
    }

    // Something for the computer-sound capture to carry: a tone on the default output, paced in real time.
    support::SpawnOptions quiet;
    quiet.in = support::Stdio::null;
    quiet.out = support::Stdio::null;
    quiet.err = support::Stdio::null;
    auto tone = support::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-ac", "2", "-f", "pulse", "bench-tone"},
                               quiet);
    // A player that cannot reach the sound server ends at once.
    bool tone_playing = false;
    if (tone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tone_playing = !tone->try_wait();
    }

    std::printf("tarnel screen recording 1280x720 30 fps with computer sound%s, %d runs of %d s (%ld cores)\n",
                tone_playing ? " (a 440 Hz tone playing)" : " (no tone: silence)", runs, seconds,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("ours = user+sys CPU of the back end's process (FFmpeg excluded); %% = of one core; ffmpeg for "
                "reference; stop = stop_recording until it answered\n");
    std::printf("%-7s %7s %8s %8s %9s %8s %10s %8s %8s %9s  %s\n", "run", "secs", "user-ms", "sys-ms", "ours-ms",
                "ours-%", "ffmpeg-ms", "ffmpeg-%", "stop-ms", "stop-cpu", "result");
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        auto r = one_run(seconds);
        if (!r) {
            std::printf("run %d failed: %s\n", i + 1, r.error().c_str());
            continue;
        }
        results.push_back(*r);
        print_row(std::to_string(i + 1).c_str(), *r);
        std::fflush(stdout);
    }
    if (tone_playing) {
        tone->kill();
        tone->wait();
    }
    if (results.empty()) return 1;
    auto pick = [&](double Run::*member) {
        std::vector<double> v;
        for (const auto& r : results) v.push_back(r.*member);
        return median(v);
    };
    Run m;
    m.seconds = pick(&Run::seconds);
    m.user_ms = pick(&Run::user_ms);
    m.sys_ms = pick(&Run::sys_ms);
    m.ffmpeg_ms = pick(&Run::ffmpeg_ms);
    m.stop_ms = pick(&Run::stop_ms);
    m.stop_cpu_ms = pick(&Run::stop_cpu_ms);
    print_row("median", m);
    double load[3];
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
