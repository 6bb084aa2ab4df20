// Nothing lost when FFmpeg itself dies: real captures (lavfi and PulseAudio inputs, audio and video) whose
// FFmpeg is killed with SIGKILL at a random moment inside a segment, and a stop whose wait for FFmpeg ends in
// the kill (a stand-in that ignores "q"). The fake service must then hold every second FFmpeg had captured up
// to about a second before its end, each chunk once with its checksum, and the meeting finalized.
//
// What FFmpeg had captured is read from its own progress report (-progress, every 50 ms), in media time, so
// a busy machine that encodes late does not count as loss. Each kill prints the seconds that the service
// lacks, and those it would lack with the listed segments alone. The kills fall late in a segment, where the
// listed segments alone would lack more than the allowed loss. TARNEL_KILL_TRIALS sets the kills per case
// (default 1), TARNEL_KILL_SEGMENT_SECONDS the segment length (default 4), TARNEL_KILL_SEED the random seed,
// and TARNEL_KILL_ANYWHERE=1 spreads the kills over the whole segment (for measuring).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <random>
#include <thread>

#include "fake_service.hpp"
#include "meeting_fixtures.hpp"
#include "meeting_recorder/capture.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/upload.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using mr::CaptureInput;
using support::json::Value;

namespace {

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::stoul(v)) : fallback;
}

class EventLog {
public:
    mr::EventSink sink() {
        return [this](const mr::MeetingEvent& e) {
            std::lock_guard l(mutex_);
            kinds_.push_back(mr::meeting_event_kind(e));
            changed_.notify_all();
        };
    }
    // "finalized" or "failed", whichever ends the capture; empty after a minute without either.
    std::string wait_for_end() {
        std::unique_lock l(mutex_);
        std::string end;
        changed_.wait_for(l, std::chrono::seconds(60), [&] {
            for (const auto& k : kinds_) {
                if (k == "finalized" || k == "failed") end = k;
            }
            return !end.empty();
        });
        return end;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> kinds_;
};

struct KillCase {
    const char* what;
    std::vector<CaptureInput> inputs;
    mr::CaptureMode mode;
    bool needs_pulse;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.what; }

class FfmpegKill : public testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        support::ignore_sigpipe();
        if (!support::run_and_capture({"ffmpeg", "-hide_banner", "-version"})) TARNEL_SERVICE_MISSING() << "no FFmpeg";
        auto started = tarnel_test::FakeService::start();
        if (!started) TARNEL_SERVICE_MISSING() << started.error();
        fake = std::move(*started);
    }

    struct Outcome {
        double captured = 0;  // seconds FFmpeg had written when it died
        double lost = 0;      // of them, seconds the service lacks
        double lost_listed_only = 0;  // seconds it would lack with the listed segments alone
    };

    // One capture whose FFmpeg dies once it has captured `moment` seconds: killed with SIGKILL, or, with
    // `stop_instead`, asked to stop and killed at the end of the (shortened) wait. Checks the service.
    Outcome run_capture(const KillCase& c, double moment, bool stop_instead, mr::StopReason expected_reason) {
        tarnel_test::Turn turn(tarnel_test::ffmpeg_runs_turn());
        tarnel_test::TempDir root("ffmpeg-kill");
        const tarnel_test::ReportingFfmpeg ffmpeg(root.path(), stop_instead);
        const fs::path dir = root.path() / "meeting";
        EventLog log;
        mr::MeetingCaptureSettings s;
        s.client = *mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token);
        s.meeting_dir = dir;
        s.ffmpeg = ffmpeg.script.string();
        s.inputs = c.inputs;
        s.mode = c.mode;
        s.title = "Killed";
        s.upload_interval = std::chrono::milliseconds(200);
        s.first_audio_timeout = std::chrono::seconds(30);
        s.events = log.sink();
        s.segment_seconds = segment_seconds;
        mr::CaptureHooks hooks;
        hooks.supervisor.quit_wait_ms = 1000;  // the production wait is 10 s; the test needs only its end
        auto capture = mr::start_meeting_capture(std::move(s), hooks);
        if (!capture) {
            ADD_FAILURE() << mr::meeting_error_text(capture.error());
            return {};
        }
        const pid_t pid = ffmpeg.pid();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ffmpeg.captured() < moment && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (stop_instead) {
            mr::stop_meeting_capture(*capture);  // "q" is ignored; the wait ends in the kill
        } else {
            ::kill(pid, SIGKILL);
        }
        EXPECT_EQ(log.wait_for_end(), "finalized");

        Outcome out;
        out.captured = ffmpeg.captured();
        const auto journal = mr::read_journal(dir);
        if (!journal) {
            ADD_FAILURE() << mr::meeting_error_text(journal.error());
            return out;
        }
        EXPECT_TRUE(journal->finalized);
        EXPECT_EQ(journal->stop_reason, expected_reason);
        const Value meeting = fake->meeting(capture->meeting_id);
        EXPECT_EQ(meeting["state"], "finalized");

        // Every chunk once, numbered from 0 without a gap, with the checksum of the file on disk.
        auto rows = mr::parse_segment_list(tarnel_test::slurp(dir / mr::segment_list_file_name));
        const double listed_until = rows.empty() ? 0.0 : rows.back().end_ms / 1000.0;
        if (journal->adopted) rows.push_back(*journal->adopted);
        EXPECT_EQ(meeting["chunks"].size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].file_name);
            EXPECT_EQ(rows[i].seq, i);
            Value stored;
            for (const auto& chunk : meeting["chunks"])
                if (chunk["seq"] == rows[i].seq) stored = chunk;
            if (!stored.is_object()) {
                ADD_FAILURE() << "chunk " << rows[i].seq << " is not on the service";
                continue;
            }
            EXPECT_EQ(stored["uploads"], 1);
            const std::string bytes = tarnel_test::slurp(dir / rows[i].file_name);
            EXPECT_EQ(stored["sha256"], mr::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
        }
        EXPECT_EQ(meeting["finalize_requests"].back()["last_seq"], rows.empty() ? 0 : rows.back().seq);
        out.lost = std::max(0.0, out.captured - tarnel_test::service_holds_until(meeting));
        out.lost_listed_only = std::max(0.0, out.captured - listed_until);
        std::printf("ffmpeg %s: %s at %.2f s captured; lost %.2f s (listed segments alone: %.2f s)\n",
                    stop_instead ? "stop ended in a kill" : "killed", c.what, out.captured, out.lost,
                    out.lost_listed_only);
        return out;
    }

    std::unique_ptr<tarnel_test::FakeService> fake;
    const unsigned segment_seconds = env_number("TARNEL_KILL_SEGMENT_SECONDS", 4);
    // A page or cluster reaches the file about a second after its first sound; the encoder and the mixer
    // hold back a little more.
    static constexpr double allowed_loss = 1.6;
};

TEST_P(FfmpegKill, KilledInsideASegmentLosesAtMostAboutASecond) {
    const KillCase& c = GetParam();
    if (c.needs_pulse && !std::getenv("PULSE_SERVER")) TARNEL_SERVICE_MISSING() << "no PulseAudio: run under scripts/with-test-services";
    const unsigned trials = env_number("TARNEL_KILL_TRIALS", 1);
    const unsigned seed = env_number("TARNEL_KILL_SEED", std::random_device{}());
    std::mt19937 random(seed);
    // Late inside the second or third segment; or, for measuring, anywhere inside the first or second.
    const bool anywhere = env_number("TARNEL_KILL_ANYWHERE", 0) != 0;
    std::uniform_real_distribution<double> within(anywhere ? 0.02 : 0.65, 0.95);
    for (unsigned trial = 0; trial < trials; ++trial) {
        const double moment = segment_seconds * ((anywhere ? 0 : 1) + within(random) + (trial % 2));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + ", kill at " +
                     std::to_string(moment) + " s");
        const Outcome o = run_capture(c, moment, false, mr::StopReason::device_lost);
        EXPECT_LE(o.lost, allowed_loss);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FfmpegKill,
    testing::Values(KillCase{"lavfi tone, audio", {CaptureInput::TestAudio{120, false}}, mr::CaptureMode::audio, false},
                    KillCase{"lavfi picture and tone, video",
                             {CaptureInput::TestVideo{120}, CaptureInput::TestAudio{120, false}},
                             mr::CaptureMode::video,
                             false},
                    KillCase{"PulseAudio microphone and computer sound, audio",
                             {CaptureInput::PulseSource{"default"}, CaptureInput::PulseDefaultMonitor{}},
                             mr::CaptureMode::audio,
                             true}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(FfmpegKill, AStopWhoseWaitEndsInTheKillLosesAtMostAboutASecond) {
    const KillCase c{"lavfi tone, FFmpeg deaf to q", {CaptureInput::TestAudio{120, false}}, mr::CaptureMode::audio, false};
    // Stopped so that the kill, a second later, falls late in the second segment.
    const double stop_at = segment_seconds * 1.8 - 1.0;
    const Outcome o = run_capture(c, stop_at, true, mr::StopReason::user_stopped);
    EXPECT_LE(o.lost, allowed_loss);
    EXPECT_GT(o.captured, stop_at + 0.5) << "FFmpeg went on during the wait, until it was killed";
}

}  // namespace
