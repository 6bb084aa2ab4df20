// The supervisor loop on a fake clock: control events arrive at scripted capture times, waits and sleeps
// advance the clock, so hours of capture run in milliseconds. FFmpeg is played by small stand-in programs
// that show what the stop sequence did to them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "meeting_fixtures.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/supervisor.hpp"
#include "support/process.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using mr::ControlEvent;
using mr::StopReason;

namespace {

using tarnel_test::slurp;

// A stand-in that reads one byte ("q"), copies the journal as it was at that moment, and exits.
std::vector<std::string> quits_on_q(const fs::path& dir) {
    return {"sh", "-c", "head -c1 > \"$1/q\"; cp \"$1/meeting.json\" \"$1/journal-at-q.json\" 2>/dev/null; exit 0",
            "sh", dir.string()};
}

struct Seen {
    std::uint64_t at;
    mr::MeetingEvent event;
    bool ffmpeg_gone = false;   // for `stopped`: the process had ended and been reaped
    bool uploader_told = false; // for `stopped`: uploader_stop was already set
};

// Runs run_supervisor on the test thread with a fake capture clock.
struct Rig {
    tarnel_test::TempDir dir{"supervisor"};
    std::uint64_t now = 0;
    std::deque<std::pair<std::uint64_t, ControlEvent>> script;  // events arriving during waits
    std::vector<Seen> seen;
    std::vector<std::chrono::milliseconds> sleeps;
    // Real sleeps leave the fake clock alone, so the quit wait lasts until a stand-in reacts to "q" however
    // slow the machine; fake sleeps only advance the clock.
    bool fake_sleeps = false;
    std::function<void(std::uint64_t)> on_fake_sleep;  // what FFmpeg makes meanwhile
    mr::ControlSender sender;
    mr::SupervisorParts parts;
    pid_t ffmpeg_pid = -1;

    explicit Rig(std::vector<std::string> ffmpeg_argv = {}) {
        support::ignore_sigpipe();
        auto [tx, rx] = mr::make_control_channel();
        sender = std::move(tx);
        parts.control = std::move(rx);
        if (ffmpeg_argv.empty()) ffmpeg_argv = quits_on_q(dir.path());
        for (auto& a : ffmpeg_argv) {
            if (a == "{dir}") a = dir.path().string();  // the stand-in writes into the rig's folder
        }
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        auto child = support::spawn(ffmpeg_argv, o);
        if (!child) throw std::runtime_error(child.error());
        ffmpeg_pid = child->pid();
        parts.ffmpeg = std::move(*child);
        parts.meeting_dir = dir.path();
        parts.clock = [this] { return now; };
        parts.tracker = std::make_shared<support::Guarded<mr::ActivityTracker>>();
        parts.level_stream_alive = std::make_shared<std::atomic<bool>>(true);
        parts.journal = std::make_shared<support::Guarded<mr::Journal>>(
            mr::Journal{"m-1", "http://127.0.0.1:1", mr::CaptureMode::audio, {0, 1}, {}, std::nullopt, false});
        parts.uploader_stop = std::make_shared<std::atomic<bool>>(false);
        parts.stop_reason_slot = std::make_shared<support::Guarded<std::optional<StopReason>>>();
        parts.events = [this](const mr::MeetingEvent& e) {
            Seen s{now, e};
            if (std::holds_alternative<mr::StoppedEvent>(e)) {
                s.ffmpeg_gone = ::kill(ffmpeg_pid, 0) != 0 && errno == ESRCH;
                s.uploader_told = parts_uploader_stop->load();
            }
            seen.push_back(std::move(s));
        };
        parts_uploader_stop = parts.uploader_stop;
        stop_slot = parts.stop_reason_slot;
        journal = parts.journal;
        parts.timing.wait_event = [this](mr::ControlReceiver& r, std::chrono::milliseconds limit) {
            const mr::Received got = r.try_receive();
            if (got.kind == mr::Received::Kind::Event) return got;
            if (!script.empty() && script.front().first <= now + static_cast<std::uint64_t>(limit.count())) {
                now = std::max(now, script.front().first);
                const ControlEvent e = script.front().second;
                script.pop_front();
                return mr::Received{mr::Received::Kind::Event, e};
            }
            if (got.kind == mr::Received::Kind::Closed) return got;
            now += static_cast<std::uint64_t>(limit.count());
            return got;
        };
        parts.timing.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            if (fake_sleeps) {
                now += static_cast<std::uint64_t>(d.count());
                if (on_fake_sleep) on_fake_sleep(static_cast<std::uint64_t>(d.count()));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
    }

    void run() { mr::run_supervisor(std::move(parts)); }

    std::vector<Seen> of_kind(const char* kind) const {
        std::vector<Seen> out;
        for (const auto& s : seen) {
            if (std::string(mr::meeting_event_kind(s.event)) == kind) out.push_back(s);
        }
        return out;
    }
    std::optional<StopReason> stored_reason() { return **stop_slot->lock(); }

    std::shared_ptr<std::atomic<bool>> parts_uploader_stop;
    mr::StopReasonSlot stop_slot;
    mr::SharedJournal journal;
};

struct Timed {
    std::string name;
    std::vector<std::pair<std::uint64_t, ControlEvent>> script;
    StopReason reason;
    std::uint64_t stopped_at;  // capture time of the `stopped` event
    std::vector<std::pair<std::string, std::uint64_t>> warnings;  // reason and stops_in_ms, in order
};

// Test output names the case, not its bytes.
void PrintTo(const Timed& c, std::ostream* os) { *os << c.name; }

class SupervisorRules : public testing::TestWithParam<Timed> {};

// Whole meetings on the fake clock: which warnings reach the page, when, and why the capture stops.
TEST_P(SupervisorRules, StopAndWarnAsTheRulesSay) {
    const Timed& c = GetParam();
    Rig rig;
    rig.script.assign(c.script.begin(), c.script.end());
    rig.run();
    const auto stopped = rig.of_kind("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(std::get<mr::StoppedEvent>(stopped[0].event), (mr::StoppedEvent{"m-1", c.reason}));
    EXPECT_EQ(stopped[0].at, c.stopped_at);
    std::vector<std::pair<std::string, std::uint64_t>> warnings;
    for (const auto& w : rig.of_kind("warning")) {
        const auto& e = std::get<mr::WarningEvent>(w.event);
        warnings.emplace_back(e.reason, e.stops_in_ms);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(rig.stored_reason(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    FakeClock, SupervisorRules,
    testing::Values(
        // Warned at 360 s, again after more than 30 s (at 390.25 s: the loop looks every 250 ms), stopped at 540 s.
        Timed{"Inactivity", {}, StopReason::prolonged_inactivity, 540'000,
              {{"inactivity", 180'000}, {"inactivity", 149'750}, {"inactivity", 119'500}, {"inactivity", 89'250},
               {"inactivity", 59'000}, {"inactivity", 28'750}}},
        Timed{"KeepAt300s", {{300'000, ControlEvent::Keep}}, StopReason::prolonged_inactivity, 840'000,
              {{"inactivity", 180'000}, {"inactivity", 149'750}, {"inactivity", 119'500}, {"inactivity", 89'250},
               {"inactivity", 59'000}, {"inactivity", 28'750}}},
        Timed{"AnnouncedEnd", {{10'000, ControlEvent::MeetingMayHaveEnded}}, StopReason::meeting_ended, 100'000,
              {{"signal", 90'000}, {"signal", 59'750}, {"signal", 29'500}}},
        Timed{"AnnouncedEndCancelled",
              {{10'000, ControlEvent::MeetingMayHaveEnded}, {20'000, ControlEvent::MeetingContinues},
               {30'000, ControlEvent::Stop}},
              StopReason::user_stopped, 30'000, {{"signal", 90'000}}},
        // Two kinds of warning within 30 s: only the first is shown, the second once 30 s have passed.
        Timed{"DifferentKindsShareTheThrottle",
              {{365'000, ControlEvent::MeetingMayHaveEnded}, {391'000, ControlEvent::Stop}}, StopReason::user_stopped,
              391'000, {{"inactivity", 180'000}, {"signal", 64'750}}},
        // After a pass without any warning, the next one is shown at once.
        Timed{"AQuietPassResetsTheThrottle",
              {{350'000, ControlEvent::MeetingMayHaveEnded}, {355'000, ControlEvent::MeetingContinues},
               {359'000, ControlEvent::Keep}, {360'000, ControlEvent::MeetingMayHaveEnded},
               {371'000, ControlEvent::Stop}},
              StopReason::user_stopped, 371'000, {{"signal", 90'000}, {"signal", 90'000}}}),
    [](const testing::TestParamInfo<Timed>& info) { return info.param.name; });

TEST(Supervisor, FourHoursEndAtTheHardLimitWithItsWarningFirst) {
    Rig rig;
    // Someone keeps talking every minute; only the hard limit can end this meeting.
    for (std::uint64_t t = 60'000; t < 14'400'000; t += 60'000) rig.script.emplace_back(t, ControlEvent::Keep);
    rig.run();
    const auto warnings = rig.of_kind("warning");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front().at, 14'100'000u);
    EXPECT_EQ(std::get<mr::WarningEvent>(warnings.front().event), (mr::WarningEvent{"hard_limit", 300'000}));
    const auto stopped = rig.of_kind("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].at, 14'400'000u);
    EXPECT_EQ(std::get<mr::StoppedEvent>(stopped[0].event).reason, StopReason::hard_limit);
}

// Journal before "q"; `stopped` after FFmpeg ended; the uploader told last.
TEST(Supervisor, TheStopSequenceRunsInOrder) {
    Rig rig;
    ASSERT_TRUE(rig.sender.send(ControlEvent::Stop));
    rig.run();
    const std::string at_q = slurp(rig.dir.path() / "journal-at-q.json");
    ASSERT_FALSE(at_q.empty()) << "the stand-in never saw q";
    EXPECT_NE(at_q.find("\"stop_reason\": \"user_stopped\""), std::string::npos) << at_q;
    EXPECT_EQ(slurp(rig.dir.path() / "q"), "q");  // one byte, no line end
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_TRUE(rig.seen[0].ffmpeg_gone);
    EXPECT_FALSE(rig.seen[0].uploader_told);
    EXPECT_TRUE(rig.parts_uploader_stop->load());
    EXPECT_EQ(rig.stored_reason(), StopReason::user_stopped);
    const auto journal = mr::read_journal(rig.dir.path());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->stop_reason, StopReason::user_stopped);
    EXPECT_EQ(journal->uploaded, (std::vector<std::uint32_t>{0, 1}));
}

TEST(Supervisor, FFmpegThatIgnoresQIsKilledAfterTheQuitWait) {
    Rig rig({"sleep", "1000"});
    rig.fake_sleeps = true;
    ASSERT_TRUE(rig.sender.send(ControlEvent::Stop));
    rig.run();
    // 10 s of 100 ms polls on the fake clock, then the kill.
    EXPECT_EQ(rig.sleeps.size(), 100u);
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_EQ(rig.seen[0].at, 10'000u);
    EXPECT_TRUE(rig.seen[0].ffmpeg_gone);
}

// What a stand-in FFmpeg that ignores "q" puts out at the stop (at 20 s of capture), on the fake clock, and
// when the supervisor kills it.
struct Progressing {
    std::string name;
    std::optional<std::int64_t> least_lag_ms;  // none: no level block ever came
    std::uint64_t media_at_stop_ms;
    std::uint64_t media_per_100_ms;  // how much sound each 100 ms of clock adds after the stop
    std::uint64_t writes_until_ms;   // the segment files grow until then
    std::uint64_t killed_at_ms;
};

void PrintTo(const Progressing& c, std::ostream* os) { *os << c.name; }

class SupervisorQuitWait : public testing::TestWithParam<Progressing> {};

TEST_P(SupervisorQuitWait, CountsFromTheLastProgressBeforeTheStopsMoment) {
    const Progressing& c = GetParam();
    Rig rig({"sleep", "1000"});
    rig.fake_sleeps = true;
    rig.script.emplace_back(20'000, ControlEvent::Stop);
    auto level = std::make_shared<mr::LevelProgress>();
    if (c.least_lag_ms) level->least_lag_ms = *c.least_lag_ms;
    level->media_ms = c.media_at_stop_ms;
    rig.parts.level_progress = level;
    rig.on_fake_sleep = [&](std::uint64_t ms) { level->media_ms += c.media_per_100_ms * ms / 100; };
    rig.parts.timing.written_bytes = [&] { return std::min(rig.now, c.writes_until_ms); };
    rig.run();
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_EQ(rig.seen[0].at, c.killed_at_ms);
    EXPECT_TRUE(rig.seen[0].ffmpeg_gone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorQuitWait,
    testing::Values(
        Progressing{"NothingAfterTheStopIsKilledTenSecondsLater", std::nullopt, 0, 0, 0, 30'000},
        Progressing{"WritingFor25SecondsIsKilledTenSecondsAfterItsLastByte", std::nullopt, 0, 0, 45'000, 55'000},
        // 12 s behind at half speed: 23.6 s to reach the stop's moment (less its 200 ms latency), then its
        // sound passes the stop by the flush margin 2 s later, which no longer counts: killed 10 s after that.
        Progressing{"BehindAtHalfSpeedCatchesUpThenRecordsPastTheStop", 200, 8'000, 50, 1'000'000, 55'600},
        // Keeping pace but ignoring "q": its sound passes the stop's moment by the flush margin after 1 s.
        Progressing{"ARecordingThatGoesOnPastTheStopKeepsNothingAlive", 0, 20'000, 100, 1'000'000, 31'000}),
    [](const testing::TestParamInfo<Progressing>& i) { return i.param.name; });

// The folder's own bytes are the progress when nothing else is given: a stand-in that still writes a segment
// after the quit wait is let finish; one that stops writing is killed a quit wait after its last byte.
TEST(Supervisor, AnFFmpegStillWritingItsSegmentIsNotKilled) {
    for (const bool hangs : {false, true}) {
        Rig rig({"sh", "-c",
                 std::string("i=0; while [ $i -lt 40 ]; do printf x >> \"$1/seg_000000.ogg\"; sleep 0.1; "
                             "i=$((i+1)); done; touch \"$1/wrote\"; ") +
                     (hangs ? "exec sleep 1000" : "touch \"$1/done\""),
                 "sh", "{dir}"});
        rig.parts.clock = mr::steady_capture_clock(std::chrono::steady_clock::now());
        rig.parts.timing.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        rig.parts.timing.quit_wait_ms = 2000;
        ASSERT_TRUE(rig.sender.send(ControlEvent::Stop));
        rig.run();
        ASSERT_EQ(rig.seen.size(), 1u);
        EXPECT_TRUE(rig.seen[0].ffmpeg_gone);
        EXPECT_TRUE(fs::exists(rig.dir.path() / "wrote")) << "killed while it still wrote, hangs=" << hangs;
        EXPECT_EQ(fs::exists(rig.dir.path() / "done"), !hangs);
    }
}

TEST(Supervisor, TheEndOfTheLevelStreamStopsWithDeviceLostButAStopInTheSamePassWins) {
    {
        Rig rig;
        rig.parts.level_stream_alive->store(false);
        rig.run();
        EXPECT_EQ(std::get<mr::StoppedEvent>(rig.seen.at(0).event).reason, StopReason::device_lost);
    }
    {
        Rig rig;
        rig.parts.level_stream_alive->store(false);
        ASSERT_TRUE(rig.sender.send(ControlEvent::Stop));
        rig.run();
        EXPECT_EQ(std::get<mr::StoppedEvent>(rig.seen.at(0).event).reason, StopReason::user_stopped);
    }
}

TEST(Supervisor, TheProbeRunsEveryFiveSecondsAndAFalseAnswerClosesTheWindow) {
    Rig rig;
    std::vector<std::uint64_t> probed;
    rig.parts.liveness = [&] {
        probed.push_back(rig.now);
        return probed.size() < 3;
    };
    rig.run();
    EXPECT_EQ(probed, (std::vector<std::uint64_t>{5'250, 10'500, 15'750}));
    EXPECT_EQ(std::get<mr::StoppedEvent>(rig.seen.at(0).event).reason, StopReason::window_closed);
}

TEST(Supervisor, AThrowingProbeCountsAsOpenAndAThrowingSinkIsIgnored) {
    Rig rig;
    int probes = 0;
    rig.parts.liveness = [&]() -> bool {
        ++probes;
        throw std::runtime_error("window list failed");
    };
    rig.parts.events = [](const mr::MeetingEvent&) { throw std::runtime_error("sink failed"); };
    rig.script.emplace_back(400'000, ControlEvent::Stop);  // after an inactivity warning that the sink refused
    rig.run();
    EXPECT_GT(probes, 70);
    EXPECT_EQ(rig.stored_reason(), StopReason::user_stopped);
    EXPECT_TRUE(rig.parts_uploader_stop->load());
    EXPECT_EQ(mr::read_journal(rig.dir.path())->stop_reason, StopReason::user_stopped);
}

TEST(Supervisor, APoisonedTrackerLockStillLetsStopThrough) {
    Rig rig;
    try {
        auto guard = rig.parts.tracker->lock();
        throw std::runtime_error("a defect while holding the tracker lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(rig.parts.tracker->is_poisoned());
    rig.script.emplace_back(1'000, ControlEvent::Keep);
    rig.script.emplace_back(2'000, ControlEvent::Stop);
    rig.run();
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_EQ(rig.seen[0].at, 2'000u);
    EXPECT_EQ(std::get<mr::StoppedEvent>(rig.seen[0].event).reason, StopReason::user_stopped);
}

// With every sender gone the channel's wait answers at once; the loop must still be paced, and the rules,
// here the inactivity stop, must still apply.
TEST(Supervisor, NeverSpinsWhenEverySenderIsGone) {
    Rig rig;
    rig.sender = mr::ControlSender();
    rig.fake_sleeps = true;
    rig.run();
    EXPECT_EQ(std::get<mr::StoppedEvent>(rig.seen.back().event).reason, StopReason::prolonged_inactivity);
    EXPECT_EQ(rig.stored_reason(), StopReason::prolonged_inactivity);
    EXPECT_GE(rig.sleeps.size(), 540'000u / 250u);
}

TEST(Supervisor, APoisonedJournalLockGivesAStoppedEventWithAnEmptyId) {
    Rig rig;
    try {
        auto guard = rig.journal->lock();
        throw std::runtime_error("defect");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(rig.sender.send(ControlEvent::TabClosed));
    rig.run();
    EXPECT_EQ(std::get<mr::StoppedEvent>(rig.seen.at(0).event), (mr::StoppedEvent{"", StopReason::tab_closed}));
    EXPECT_FALSE(fs::exists(rig.dir.path() / "meeting.json"));
    EXPECT_TRUE(rig.parts_uploader_stop->load());
}

}  // namespace
