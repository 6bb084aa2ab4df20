// Real FFmpeg runs of the meeting command line (lavfi test inputs; PulseAudio microphone and monitor with the
// clock offset; an X11 screen under Xvfb), and the device listing against the private PulseAudio that
// scripts/with-test-services provides. Tests that need a service skip without it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "meeting_recorder/devices.hpp"
#include "meeting_recorder/ffmpeg_args.hpp"
#include "meeting_recorder/level_meter.hpp"
#include "support/process.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using mr::CaptureInput;

namespace {

class TempDir {
public:
    explicit TempDir(const std::string& name_part = "meeting") {
        std::string tmpl = (fs::temp_directory_path() / ("tarnel-" + name_part + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool have_pulse() { return std::getenv("PULSE_SERVER") != nullptr; }
bool have_display() { return std::getenv("DISPLAY") != nullptr; }

struct RunResult {
    std::size_t level_bytes = 0;     // the whole level stream
    std::chrono::steady_clock::time_point spawned, quit;
    support::ExitStatus status;
    mr::ActivityTracker tracker;
    bool first_audio = false;
};

// Starts FFmpeg with the meeting arguments, sends its level stream through the real level meter (counting
// the bytes on the way), asks it to quit with "q" after `run_for` of level data, and waits at most 20 s.
RunResult run_meeting_ffmpeg(const std::vector<std::string>& args, std::chrono::milliseconds run_for) {
    RunResult result;
    support::ignore_sigpipe();
    std::vector<std::string> argv{"ffmpeg"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    o.out = support::Stdio::pipe;
    o.err = support::Stdio::inherit;
    auto child = support::spawn(argv, o);
    if (!child) {
        ADD_FAILURE() << "ffmpeg: " << child.error();
        return result;
    }

    int tee[2];
    if (::pipe(tee) != 0) throw std::runtime_error("pipe");
    auto tracker = std::make_shared<support::Guarded<mr::ActivityTracker>>();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::promise<void> first;
    auto first_future = first.get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread meter(mr::run_level_meter, tee[0], tracker, mr::steady_capture_clock(start), alive,
                      std::optional(std::move(first)), nullptr);

    result.spawned = start;
    std::optional<std::chrono::steady_clock::time_point> first_byte, quit_at;
    const auto deadline = start + std::chrono::seconds(20);
    char buf[8192];
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (first_byte && !quit_at && now - *first_byte >= run_for) {
            quit_at = now;
            result.quit = now;
            (void)child->write_stdin("q");
        }
        pollfd p{child->stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto got_at = std::chrono::steady_clock::now();
        if (!first_byte) first_byte = got_at;
        result.level_bytes += static_cast<std::size_t>(n);
        if (::write(tee[1], buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(tee[1]);
    meter.join();
    auto status = child->wait_for(std::chrono::seconds(10));
    if (!status) {
        child->kill();
        status = child->wait();
        ADD_FAILURE() << "ffmpeg did not end on q";
    }
    result.status = *status;
    result.first_audio = first_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    result.tracker = *tracker->lock_ignoring_poison();
    EXPECT_FALSE(alive->load());
    return result;
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The codec names of a media file's streams, one per line, sorted.
std::string probe_codecs(const fs::path& file) {
    auto out = support::run_and_capture(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()});
    if (!out) return "<ffprobe failed: " + out.error() + ">";
    std::istringstream in(out->out);
    std::vector<std::string> names;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) names.push_back(l);
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ",") + n;
    return s;
}

// Checks segments.csv and every segment it lists: names in order, times rising, codecs as expected.
// Answers the end time of the last segment: the recorded length.
void expect_segments(const fs::path& dir, const std::string& extension, const std::string& codecs,
                     std::size_t min_rows, double& recorded) {
    const auto rows = read_lines(dir / "segments.csv");
    ASSERT_GE(rows.size(), min_rows) << "segments.csv lists the closed segments and the last partial one";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seg_%06zu.%s", i, extension.c_str());
        ASSERT_TRUE(rows[i].starts_with(std::string(name) + ",")) << rows[i];
        double start = 0, end = 0;
        ASSERT_EQ(std::sscanf(rows[i].c_str() + std::strlen(name) + 1, "%lf,%lf", &start, &end), 2) << rows[i];
        EXPECT_LT(start, end) << rows[i];
        EXPECT_EQ(probe_codecs(dir / name), codecs) << name;
        recorded = end;
    }
}

// The level stream carries 32,000 bytes (16,000 two-byte samples) for every second recorded in the
// segments. Measured against the media rather than the wall clock, so a busy machine does not matter. With a
// live screen the picture runs ahead of PulseAudio's late samples when "q" arrives: `audio_lag` allows that.
void expect_levels(const RunResult& r, double recorded, double audio_lag = 0.0) {
    EXPECT_TRUE(r.first_audio);
    EXPECT_TRUE(r.tracker.buckets_started) << "the meter turned the stream into levels";
    const double level_seconds = static_cast<double>(r.level_bytes) / 32000.0;
    const double slack = std::max(0.5, recorded * 0.15);
    EXPECT_GT(level_seconds, recorded - audio_lag - slack)
        << r.level_bytes << " level bytes for " << recorded << " s recorded";
    EXPECT_LT(level_seconds, recorded + slack) << r.level_bytes << " level bytes for " << recorded << " s recorded";
    EXPECT_EQ(r.level_bytes % 2, 0u);
}

// Live sources deliver their first samples late. With the clock offset the recording is aligned to the
// capture's start, the gap filled, so it covers the time from the start rather than from the first sample.
void expect_aligned_to_start(const RunResult& r, double recorded) {
    const double since_start = std::chrono::duration<double>(r.quit - r.spawned).count();
    EXPECT_GT(recorded, since_start * 0.6) << recorded << " s recorded, " << since_start << " s since the start";
    EXPECT_LT(recorded, since_start * 1.3) << recorded << " s recorded, " << since_start << " s since the start";
}

TEST(MeetingFfmpeg, TestToneInAudioModeWritesOpusSegmentsAndALevelStream) {
    tarnel_test::Turn turn(tarnel_test::ffmpeg_runs_turn());
    TempDir dir("100%-meeting");  // a "%" in the folder must not break the segment pattern
    const auto args = mr::build_meeting_ffmpeg_args({CaptureInput::TestAudio{30, false}}, mr::CaptureMode::audio,
                                                    dir.path(), 1, std::nullopt);
    const RunResult r = run_meeting_ffmpeg(args, std::chrono::milliseconds(3500));
    EXPECT_EQ(r.status.code, 0);
    double recorded = 0;
    expect_segments(dir.path(), "ogg", "opus", 3, recorded);
    expect_levels(r, recorded);
    // The tone returns after its silent third second: that rise counts as speech.
    EXPECT_GE(r.tracker.last_activity_ms, 3000u);
}

TEST(MeetingFfmpeg, TestPictureInVideoModeWritesVp8AndOpus) {
    tarnel_test::Turn turn(tarnel_test::ffmpeg_runs_turn());
    TempDir dir;
    const auto args = mr::build_meeting_ffmpeg_args(
        {CaptureInput::TestVideo{30}, CaptureInput::TestAudio{30, true}, CaptureInput::SystemAudio{}},
        mr::CaptureMode::video, dir.path(), 1, std::nullopt);
    const RunResult r = run_meeting_ffmpeg(args, std::chrono::milliseconds(2500));
    EXPECT_EQ(r.status.code, 0);
    double recorded = 0;
    expect_segments(dir.path(), "webm", "opus,vp8", 1, recorded);
    expect_levels(r, recorded);
    EXPECT_EQ(r.tracker.last_activity_ms, 0u);  // silence never counts as speech
}

TEST(MeetingFfmpeg, PulseMicrophoneAndMonitorWithClockOffset) {
    if (!have_pulse()) TARNEL_SERVICE_MISSING() << "no PulseAudio: run under scripts/with-test-services";
    tarnel_test::Turn turn(tarnel_test::ffmpeg_runs_turn());
    TempDir dir;
    const auto args = mr::build_meeting_ffmpeg_args(
        {CaptureInput::PulseSource{"default"}, CaptureInput::PulseDefaultMonitor{}}, mr::CaptureMode::audio,
        dir.path(), 1, mr::clock_offset_at(support::UtcDateTime::now()));
    const RunResult r = run_meeting_ffmpeg(args, std::chrono::milliseconds(2500));
    EXPECT_EQ(r.status.code, 0);
    double recorded = 0;
    expect_segments(dir.path(), "ogg", "opus", 2, recorded);
    expect_levels(r, recorded);
    expect_aligned_to_start(r, recorded);
}

TEST(MeetingFfmpeg, X11ScreenWithPulseInVideoMode) {
    if (!have_pulse() || !have_display()) TARNEL_SERVICE_MISSING() << "no Xvfb or PulseAudio: run under scripts/with-test-services";
    tarnel_test::Turn turn(tarnel_test::ffmpeg_runs_turn());
    TempDir dir;
    const auto args = mr::build_meeting_ffmpeg_args(
        {CaptureInput::X11Screen{std::getenv("DISPLAY"), 0, 0, 321, 241}, CaptureInput::PulseSource{"default"}},
        mr::CaptureMode::video, dir.path(), 1, mr::clock_offset_at(support::UtcDateTime::now()));
    const RunResult r = run_meeting_ffmpeg(args, std::chrono::milliseconds(2500));
    EXPECT_EQ(r.status.code, 0);
    double recorded = 0;
    expect_segments(dir.path(), "webm", "opus,vp8", 1, recorded);
    // How much of the wall time the picture covers depends on how fast a busy machine encodes it, so only
    // the audio-only run checks the alignment to the start.
    expect_levels(r, recorded, 3.0);
}

TEST(DeviceListingLive, PrivatePulseAudioListsTheMicrophoneAndMarksTheMonitor) {
    if (!have_pulse()) TARNEL_SERVICE_MISSING() << "no PulseAudio: run under scripts/with-test-services";
    const auto devices = mr::list_capture_devices("ffmpeg", mr::Platform::linux);
    auto find = [&](const std::string& id) -> const mr::AudioDevice* {
        for (const auto& d : devices)
            if (d.id == id) return &d;
        return nullptr;
    };
    const auto* mic = find("virtmic");
    ASSERT_NE(mic, nullptr);
    EXPECT_FALSE(mic->loopback);
    const auto* monitor = find("spk.monitor");
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(monitor->loopback);
    // Resolving on linux names the microphone as chosen and adds the default monitor.
    mr::MeetingInputChoices choices{mic->id, std::nullopt, std::nullopt, true, mr::CaptureMode::audio};
    EXPECT_EQ(mr::resolve_meeting_inputs(mr::Platform::linux, choices, devices),
              (std::vector<CaptureInput>{CaptureInput::PulseSource{"virtmic"}, CaptureInput::PulseDefaultMonitor{}}));
}

}  // namespace
