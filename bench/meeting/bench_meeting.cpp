// The meeting engine's cost and its stop latency. Each run starts a real capture (FFmpeg, lavfi 440 Hz tone
// paced in real time, Opus segments of 30 s, uploads every 3 s: meeting mode's timings) against the fake
// meetings service on 127.0.0.1, lets it record for `seconds`, then stops it.
//
// - ours: user + system CPU of this process (every engine thread: level meter, supervisor, uploader, the HTTP
//   client) from the start's return to the stop call, from getrusage(RUSAGE_SELF). FFmpeg and the fake
//   service are other processes and are not counted; FFmpeg's own CPU is shown beside it (/proc/<pid>/stat).
// - stop: from the stop call to the `finalized` event, beside FFmpeg's own exit time (from the stop call until
//   its process had ended, watched every millisecond). The goal is stop→finalized within FFmpeg's exit + 0.5 s.
//
// Not measured: the start (first-audio wait, create request), TLS (the fake service speaks plain HTTP on
// loopback), a real uplink, video capture and encoding, the computer-sound pipe (Linux records it through
// PulseAudio inside FFmpeg).
//
// bench_meeting [runs] [seconds]   (default 3 runs of 120 s; the table ends with the medians)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/fake_service.hpp"
#include "../common/process_usage.hpp"
#include "../common/stats.hpp"
#include "meeting_recorder/capture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
namespace mr = meeting_recorder;
using Clock = std::chrono::steady_clock;

namespace {

// The /proc/<pid>/stat fields after the command name.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 2));
    std::vector<std::string> out;
    for (std::string f; rest >> f;) out.push_back(f);
    return out;
}

bool process_ended(pid_t pid) {
    auto f = stat_fields(pid);
    return !f || f->empty() || (*f)[0] == "Z" || (*f)[0] == "X";
}

// Our FFmpeg: the child of this process whose command is "ffmpeg".
std::optional<pid_t> ffmpeg_child() {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t c = 0; children >> c;) {
            auto comm = support::read_file("/proc/" + std::to_string(c) + "/comm");
            if (comm && comm->rfind("ffmpeg", 0) == 0) return c;
        }
    }
    return std::nullopt;
}

struct Run {
    double seconds = 0;
    double ours_ms = 0;
    double ffmpeg_ms = 0;
    double ffmpeg_exit_ms = 0;
    double stopped_ms = 0;
    double finalized_ms = 0;
    std::string outcome;
};

std::expected<Run, std::string> one_run(const std::string& base, int seconds) {
    char tmpl[] = "/tmp/tarnel-bench-meeting-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp failed"));
    const fs::path root = tmpl;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> stopped_at, finalized_at;
    std::string outcome;
    mr::MeetingCaptureSettings s;
    s.client = *mr::new_server_client(base, "bench-token");
    s.meeting_dir = root / "meeting";
    s.ffmpeg = "ffmpeg";
    s.inputs = {mr::CaptureInput::TestAudio{static_cast<std::uint32_t>(seconds + 60), false}};
    s.title = "Benchmark";
    s.events = [&](const mr::MeetingEvent& e) {
        std::lock_guard l(mutex);
        if (std::holds_alternative<mr::StoppedEvent>(e)) stopped_at = Clock::now();
        if (std::holds_alternative<mr::FinalizedEvent>(e)) {
            finalized_at = Clock::now();
            outcome = "finalized";
        }
        if (auto* f = std::get_if<mr::FailedEvent>(&e)) {
            finalized_at = Clock::now();
            outcome = "failed: " + f->message;
        }
        changed.notify_all();
    };

    auto capture = mr::start_meeting_capture(std::move(s));
    if (!capture) {
        fs::remove_all(root);
        return std::unexpected(mr::meeting_error_text(capture.error()));
    }
    const auto ffmpeg = ffmpeg_child();
    Run run;
    const rusage before = bench::self_usage();
    const auto started = Clock::now();
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    const rusage during = bench::self_usage();
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.ours_ms = bench::cpu_ms(during) - bench::cpu_ms(before);
    if (ffmpeg) run.ffmpeg_ms = bench::process_cpu_ms(*ffmpeg).value_or(0);

    std::atomic<bool> watching{true};
    std::optional<Clock::time_point> ffmpeg_gone;
    const auto stop_at = Clock::now();
    std::thread watcher([&] {
        while (watching && ffmpeg && !process_ended(*ffmpeg)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ffmpeg_gone = Clock::now();
    });
    mr::stop_meeting_capture(*capture);
    {
        std::unique_lock l(mutex);
        changed.wait_for(l, std::chrono::minutes(5), [&] { return finalized_at.has_value(); });
    }
    watching = false;
    watcher.join();
    auto ms = [&](const std::optional<Clock::time_point>& t) {
        return t ? std::chrono::duration<double, std::milli>(*t - stop_at).count() : -1.0;
    };
    run.ffmpeg_exit_ms = ms(ffmpeg_gone);
    run.stopped_ms = ms(stopped_at);
    run.finalized_ms = ms(finalized_at);
    run.outcome = outcome.empty() ? "no final event" : outcome;
    fs::remove_all(root);
    return run;
}

void print_row(const char* label, const Run& r) {
    std::printf("%-7s %7.1f %8.0f %7.3f %10.0f %8.2f %11.0f %10.0f %12.0f %10.0f  %s\n", label, r.seconds, r.ours_ms,
                r.ours_ms / (r.seconds * 1e3) * 100, r.ffmpeg_ms, r.ffmpeg_ms / (r.seconds * 1e3) * 100,
                r.ffmpeg_exit_ms, r.stopped_ms, r.finalized_ms, r.finalized_ms - r.ffmpeg_exit_ms, r.outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    support::ignore_sigpipe();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;
    auto fake = bench::start_fake_service(TARNEL_FAKE_MEETINGS_SERVICE, "bench-token");
    if (!fake) {
        std::fprintf(stderr, "bench_meeting: the fake meetings service did not start\n");
        return 1;
    }
    double load[3];
    if (getloadavg(load, 3) == 3) std::printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("tarnel meeting capture, audio (lavfi tone, Opus, 30 s segments, uploads every 3 s) to the fake service "
                "on loopback, %d runs of %d s (%ld cores)\n",
                runs, seconds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("ours = user+sys CPU of this process (FFmpeg excluded), %% of one core; ffmpeg for reference; "
                "times in ms from the stop call: ffmpeg-exit, stopped event, finalized event, and finalized - "
                "ffmpeg-exit (goal <= 500)\n");
    std::printf("%-7s %7s %8s %7s %10s %8s %11s %10s %12s %10s  %s\n", "run", "secs", "ours-ms", "ours-%", "ffmpeg-ms",
                "ffmpeg-%", "ffmpeg-exit", "stopped", "finalized", "fin-exit", "result");
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        auto r = one_run(fake->base_url, seconds);
        if (!r) {
            std::printf("run %d failed: %s\n", i + 1, r.error().c_str());
            continue;
        }
        results.push_back(*r);
        print_row(std::to_string(i + 1).c_str(), *r);
        std::fflush(stdout);
    }
    if (results.empty()) return 1;
    auto pick = [&](double Run::*member) {
        std::vector<double> v;
        for (const auto& r : results) v.push_back(r.*member);
        return bench::median(v);
    };
    auto range = [&](const char* name, double Run::*member) {
        double lo = results[0].*member, hi = lo;
        for (const auto& r : results) {
            lo = std::min(lo, r.*member);
            hi = std::max(hi, r.*member);
        }
        std::printf("  %-12s min %8.2f  median %8.2f  max %8.2f\n", name, lo, pick(member), hi);
    };
    Run m;
    m.seconds = pick(&Run::seconds);
    m.ours_ms = pick(&Run::ours_ms);
    m.ffmpeg_ms = pick(&Run::ffmpeg_ms);
    m.ffmpeg_exit_ms = pick(&Run::ffmpeg_exit_ms);
    m.stopped_ms = pick(&Run::stopped_ms);
    m.finalized_ms = pick(&Run::finalized_ms);
    print_row("median", m);
    range("ours-ms", &Run::ours_ms);
    range("ffmpeg-exit", &Run::ffmpeg_exit_ms);
    range("finalized", &Run::finalized_ms);
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    fake->child.close_stdin();
    fake->child.wait_for(std::chrono::seconds(5));
}
