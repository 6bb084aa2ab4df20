// A video meeting of the whole screen on an idle and on a busy machine: the program's capture against one
// FFmpeg started by hand with the plain meeting command line (the same inputs and outputs, libvpx on its
// default threads, no segment format options), interleaved round by round, each recording `seconds`.
//
// For each side: the media time FFmpeg had written at the stop against the clock (its -progress report,
// every 50 ms), how long the stop took, and the seconds kept (the segment files' durations by ffprobe) against
// the seconds recorded. The program's side also gives the chunks and seconds at the fake meetings service
// after `finalized`. The hand-run FFmpeg gets "q" at the stop and is waited for as long as it takes.
//
// Needs an X server ($DISPLAY, the whole screen is recorded; bench/meeting/with-busy-screen makes a private
// 1920x1080 one with a moving picture) and PulseAudio (the default source and the default monitor).
// Not measured: the screen recorder beside the meeting, a real uplink, the start's first-audio wait.
//
// bench_meeting_video [rounds] [seconds] [busy loops]   (default 3 rounds of 30 s, no busy loops)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/fake_service.hpp"
#include "../common/stats.hpp"
#include "meeting_recorder/capture.hpp"
#include "meeting_recorder/ffmpeg_args.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/time.hpp"

namespace fs = std::filesystem;
namespace mr = meeting_recorder;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// FFmpeg behind a shell that adds a progress report, so both sides are watched the same way.
fs::path reporting_ffmpeg(const fs::path& dir) {
    const fs::path script = dir / "ffmpeg.sh";
    std::ofstream(script) << "#!/bin/sh\nexec ffmpeg -progress '" << (dir / "progress.txt").string() << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// The media time of FFmpeg's last progress report, in seconds.
double written_media(const fs::path& dir) {
    const auto text = support::read_file(dir / "progress.txt");
    if (!text) return 0;
    const std::string key = "out_time_us=";
    double last = 0;
    for (auto at = text->find(key); at != std::string::npos; at = text->find(key, at + 1)) {
        const char* digits = text->c_str() + at + key.size();
        if (*digits >= '0' && *digits <= '9') last = std::strtod(digits, nullptr) / 1e6;
    }
    return last;
}

double kept_seconds(const fs::path& meeting) {
    double total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(meeting, ec)) {
        if (e.path().filename().string().rfind("seg_", 0) != 0) continue;
        auto out = support::run_and_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                             "csv=p=0", e.path().string()});
        if (out && out->status.success()) total += std::atof(out->out.c_str());
    }
    return total;
}

std::vector<mr::CaptureInput> inputs() {
    const char* display = std::getenv("DISPLAY");
    std::uint32_t width = 1920, height = 1080;
    if (const char* size = std::getenv("TARNEL_BENCH_SCREEN")) std::sscanf(size, "%ux%u", &width, &height);
    return {mr::CaptureInput::X11Screen{display ? display : ":0", 0, 0, width, height},
            mr::CaptureInput::PulseSource{"default"}, mr::CaptureInput::PulseDefaultMonitor{}};
}

struct Side {
    double recorded = 0, media_at_stop = 0, stop_s = 0, kept = 0, chunks = 0, at_service = 0;
};

Side run_program(const std::string& base, int seconds) {
    const fs::path root = fs::temp_directory_path() / ("tarnel-bench-video-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    mr::MeetingCaptureSettings s;
    s.client = *mr::new_server_client(base, "bench-token");
    s.meeting_dir = root / "meeting";
    s.ffmpeg = reporting_ffmpeg(root).string();
    s.inputs = inputs();
    s.mode = mr::CaptureMode::video;
    s.title = "Benchmark";
    // Beside busy loops FFmpeg can take longer than meeting mode's 15 s to its first audio; the start's own
    // wait is not what is measured here.
    s.first_audio_timeout = std::chrono::seconds(120);
    s.events = [&](const mr::MeetingEvent& e) {
        std::lock_guard l(m);
        if (std::holds_alternative<mr::FinalizedEvent>(e) || std::holds_alternative<mr::FailedEvent>(e)) ended = true;
        cv.notify_all();
    };
    Side side;
    // FFmpeg records from the call on: the start returns after its first audio and the create request.
    const auto started = Clock::now();
    auto capture = mr::start_meeting_capture(std::move(s));
    if (!capture) {
        std::printf("program: %s\n", mr::meeting_error_text(capture.error()).c_str());
        return side;
    }
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    side.recorded = since(started);
    side.media_at_stop = written_media(root);
    const auto stop = Clock::now();
    mr::stop_meeting_capture(*capture);
    side.stop_s = since(stop);
    {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::minutes(5), [&] { return ended; });
    }
    side.kept = kept_seconds(root / "meeting");
    // The chunks at the service and the sum of their durations; the service keeps the earlier rounds'.
    static double chunks_before = 0, seconds_before = 0;
    auto answer = support::run_and_capture({"curl", "-s", base + "/__control/meetings"});
    if (answer) {
        const std::string& t = answer->out;
        const std::string key = "\"duration_ms\"";
        double chunks = 0, seconds_at_service = 0;
        for (auto at = t.find(key); at != std::string::npos; at = t.find(key, at + 1)) {
            const auto digits = t.find_first_of("0123456789", at + key.size());
            if (digits == std::string::npos) break;
            chunks += 1;
            seconds_at_service += std::atof(t.c_str() + digits) / 1000.0;
        }
        side.chunks = chunks - chunks_before;
        side.at_service = seconds_at_service - seconds_before;
        chunks_before = chunks;
        seconds_before = seconds_at_service;
    }
    fs::remove_all(root);
    return side;
}

Side run_by_hand(int seconds) {
    const fs::path root = fs::temp_directory_path() / ("tarnel-bench-video-hand-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "meeting");
    auto args = mr::build_meeting_ffmpeg_args(inputs(), mr::CaptureMode::video, root / "meeting", 30,
                                              mr::clock_offset_at(support::UtcDateTime::now()));
    // The plain command line: libvpx on its own threads, the segment muxer's format left to its defaults.
    for (std::size_t i = 0; i + 1 < args.size();) {
        if (args[i] == "-threads" || args[i] == "-segment_format_options") args.erase(args.begin() + i, args.begin() + i + 2);
        else ++i;
    }
    args.insert(args.begin(), reporting_ffmpeg(root).string());
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    o.out = support::Stdio::pipe;
    Side side;
    auto child = support::spawn(args, o);
    if (!child) return side;
    const int level = child->take_stdout();
    std::thread drain([level] {
        char buf[65536];
        while (::read(level, buf, sizeof buf) > 0) {
        }
        ::close(level);
    });
    const auto started = Clock::now();
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    side.recorded = since(started);
    side.media_at_stop = written_media(root);
    const auto stop = Clock::now();
    (void)child->write_stdin("q");
    child->close_stdin();
    child->wait();
    side.stop_s = since(stop);
    drain.join();
    side.kept = kept_seconds(root / "meeting");
    fs::remove_all(root);
    return side;
}

}  // namespace

int main(int argc, char** argv) {
    support::ignore_sigpipe();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    const int busy = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    std::vector<pid_t> loops;
    for (int i = 0; i < busy; ++i) {
        const pid_t p = ::fork();
        if (p == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a busy loop never outlives the benchmark
            for (;;) asm volatile("" ::: "memory");
        }
        if (p > 0) loops.push_back(p);
    }
    auto fake = bench::start_fake_service(TARNEL_FAKE_MEETINGS_SERVICE, "bench-token");
    if (!fake) {
        std::fprintf(stderr, "bench_meeting_video: the fake meetings service did not start\n");
        return 1;
    }
    std::printf("video meeting of the screen, %d rounds of %d s, %d busy loops, %ld cores, load %s\n", rounds, seconds,
                busy, sysconf(_SC_NPROCESSORS_ONLN), bench::load_text().c_str());
    std::printf("%-6s %-8s %8s %9s %7s %7s %7s %9s %s\n", "round", "side", "recorded", "media@stop", "stop-s", "kept",
                "chunks", "service-s", "load");
    std::vector<double> behind_p, behind_h, kept_p, kept_h, stop_p, stop_h, service_p;
    for (int r = 0; r < rounds; ++r) {
        // Interleaved, the side that goes first alternating.
        for (int k = 0; k < 2; ++k) {
            const bool program = (r + k) % 2 == 0;
            const Side s = program ? run_program(fake->base_url, seconds) : run_by_hand(seconds);
            std::printf("%-6d %-8s %8.1f %9.1f %7.1f %7.1f %7.0f %9.1f %s\n", r + 1, program ? "program" : "by-hand",
                        s.recorded, s.media_at_stop, s.stop_s, s.kept, s.chunks, s.at_service, bench::load_text().c_str());
            std::fflush(stdout);
            (program ? behind_p : behind_h).push_back(s.recorded - s.media_at_stop);
            (program ? kept_p : kept_h).push_back(s.recorded > 0 ? s.kept / s.recorded : 0);
            (program ? stop_p : stop_h).push_back(s.stop_s);
            if (program) service_p.push_back(s.recorded > 0 ? s.at_service / s.recorded : 0);
        }
    }
    std::printf("min / median / max (program | by hand)\n");
    std::printf("  media behind the clock at the stop, s: %s | %s\n", bench::spread_text(bench::spread(behind_p), "%.1f").c_str(),
                bench::spread_text(bench::spread(behind_h), "%.1f").c_str());
    std::printf("  kept / recorded: %s | %s\n", bench::spread_text(bench::spread(kept_p), "%.2f").c_str(),
                bench::spread_text(bench::spread(kept_h), "%.2f").c_str());
    std::printf("  stop, s: %s | %s\n", bench::spread_text(bench::spread(stop_p), "%.1f").c_str(),
                bench::spread_text(bench::spread(stop_h), "%.1f").c_str());
    std::printf("  at the service / recorded (program): %s\n", bench::spread_text(bench::spread(service_p), "%.2f").c_str());
    std::printf("load at the end: %s\n", bench::load_text().c_str());
    for (pid_t p : loops) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    fake->child.close_stdin();
    fake->child.wait_for(std::chrono::seconds(5));
}
