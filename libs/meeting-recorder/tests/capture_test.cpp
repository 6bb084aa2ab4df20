// The capture start and the handle, with stand-ins for FFmpeg (small shell scripts) and with the real FFmpeg on
// lavfi and PulseAudio inputs, against the fake meetings service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_service.hpp"
#include "meeting_fixtures.hpp"
#include "meeting_recorder/capture.hpp"
#include "meeting_recorder/journal.hpp"
#include "testing/services.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using support::json::Value;
using tarnel_test::FakeService;
using mr::CaptureInput;
using mr::MeetingError;
using mr::StopReason;

namespace {

// Events as the sink receives them; waits are bounded only to keep a broken engine from hanging the run.
class EventLog {
public:
    mr::EventSink sink() {
        return [this](const mr::MeetingEvent& e) {
            std::lock_guard l(mutex_);
            events_.push_back(e);
            changed_.notify_all();
        };
    }
    bool wait_for_kind(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock l(mutex_);
        return changed_.wait_for(l, limit, [&] {
            for (const auto& e : events_) {
                if (mr::meeting_event_kind(e) == kind) return true;
            }
            return false;
        });
    }
    std::vector<mr::MeetingEvent> events() {
        std::lock_guard l(mutex_);
        return events_;
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(mr::meeting_event_kind(e));
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<mr::MeetingEvent> events_;
};

std::string text_of(const MeetingError& e) { return mr::meeting_error_text(e); }

// A process is gone once it is reaped, or left as a zombie for its parent to reap.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class Capture : public testing::Test {
protected:
    void SetUp() override {
        support::ignore_sigpipe();
        auto started = FakeService::start();
        if (!started) TARNEL_SERVICE_MISSING() << started.error();
        fake = std::move(*started);
    }

    mr::MeetingCaptureSettings settings(std::vector<CaptureInput> inputs = {CaptureInput::TestAudio{30, false}}) {
        mr::MeetingCaptureSettings s;
        s.client = *mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token);
        s.meeting_dir = meeting_dir;
        s.ffmpeg = "ffmpeg";
        s.inputs = std::move(inputs);
        s.title = "Weekly sync";
        s.upload_interval = std::chrono::milliseconds(50);
        s.first_audio_timeout = std::chrono::seconds(30);
        s.events = log.sink();
        s.segment_seconds = 1;
        return s;
    }

    // A stand-in for FFmpeg: a shell script that writes its process id into `pid` first.
    std::string stand_in(const std::string& body) {
        const fs::path script = scripts.path() / ("stand-in-" + std::to_string(++stand_ins) + ".sh");
        tarnel_test::write_text(script, "#!/bin/sh\necho $$ > '" + (scripts.path() / "pid").string() + "'\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        return script.string();
    }
    pid_t stand_in_pid() { return static_cast<pid_t>(std::stol(tarnel_test::slurp(scripts.path() / "pid"))); }
    // The stand-in's pid when it got as far as writing it: one ended before its first line leaves none.
    std::optional<pid_t> written_stand_in_pid() {
        std::error_code ec;
        if (!fs::exists(scripts.path() / "pid", ec)) return std::nullopt;
        const std::string text = tarnel_test::slurp(scripts.path() / "pid");
        if (text.find('\n') == std::string::npos) return std::nullopt;
        return static_cast<pid_t>(std::stol(text));
    }
    int calls(const std::string& call) {
        int n = 0;
        const Value requests = fake->requests();
        for (const auto& r : requests) n += r["call"] == call;
        return n;
    }

    std::unique_ptr<FakeService> fake;
    tarnel_test::TempDir root{"capture"};
    tarnel_test::TempDir scripts{"stand-ins"};
    fs::path meeting_dir = root.path() / "meetings" / "0f6c2d8e";
    EventLog log;
    int stand_ins = 0;
};

TEST_F(Capture, AProgramThatCannotStartIsNamedAsSuch) {
    auto s = settings();
    s.ffmpeg = (scripts.path() / "no-such-ffmpeg").string();
    const auto r = mr::start_meeting_capture(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "could not start FFmpeg: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(meeting_dir));  // made, and left empty
    EXPECT_TRUE(fs::is_empty(meeting_dir));
    EXPECT_EQ(calls("create"), 0);
}

// The level stream ends before its first block: the start fails at once, whatever the time-out.
TEST_F(Capture, AnFFmpegThatEndsAtOnceFailsWithTheNoAudioTextWithoutWaiting) {
    auto s = settings();
    s.ffmpeg = stand_in("exit 1");
    s.first_audio_timeout = std::chrono::hours(24);
    const auto r = mr::start_meeting_capture(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MeetingError::message(mr::no_audio_text));
    EXPECT_EQ(text_of(r.error()),
              "Tarnel could not start recording: no audio arrived from the microphone or the computer's sound. "
              "Check the devices and try again.");
    EXPECT_FALSE(fs::exists(meeting_dir));
    EXPECT_EQ(calls("create"), 0);
}

// The wait for audio starts once the level meter does. Until then the hook holds the start until the stand-in
// has written its pid: on a loaded machine its shell can take longer than the time-out to get there, and a
// stand-in killed first leaves no pid to check.
TEST_F(Capture, AnFFmpegThatNeverWritesTimesOutAndIsKilled) {
    auto s = settings();
    s.ffmpeg = stand_in("exec sleep 1000");
    s.first_audio_timeout = std::chrono::milliseconds(200);
    mr::CaptureHooks hooks;
    hooks.start_thread = [&](std::function<void()> body) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!written_stand_in_pid() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::thread(std::move(body));
    };
    const auto r = mr::start_meeting_capture(std::move(s), hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MeetingError::message(mr::no_audio_text));
    EXPECT_FALSE(fs::exists(meeting_dir));
    const auto pid = written_stand_in_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(process_ended(*pid));
    EXPECT_EQ(calls("create"), 0);
}

// One block of audio, then the device is gone while the meeting is being created: the meeting stays on disk
// with its journal for the recovery pass; no thread and no event.
TEST_F(Capture, ADeviceThatStopsAsTheCaptureBeginsKeepsTheJournal) {
    auto s = settings();
    s.ffmpeg = stand_in("head -c 3200 /dev/zero; exit 0");
    mr::CaptureHooks hooks;
    hooks.before_device_check = [&] {
        const pid_t pid = stand_in_pid();
        while (!process_ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const auto r = mr::start_meeting_capture(std::move(s), hooks);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, MeetingError::Kind::DeviceStoppedAtStart);
    EXPECT_EQ(text_of(r.error()),
              "Recording stopped as it began because the audio device stopped. What was captured will still be sent.");
    const auto journal = mr::read_journal(meeting_dir);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->meeting_id, r.error().text);
    EXPECT_EQ(journal->server, fake->base_url());
    EXPECT_EQ(journal->stop_reason, StopReason::device_lost);
    EXPECT_FALSE(journal->finalized);
    EXPECT_FALSE(fake->meeting(r.error().text).is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(calls("chunk") + calls("finalize"), 0);
}

TEST_F(Capture, ACreateFailureDeletesTheFolder) {
    struct Row {
        std::string name;
        std::function<void(FakeService&)> setup;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"RefusedToken", [](FakeService& f) { f.revoke_token(tarnel_test::fake_service_token); },
         "Tarnel needs to be paired again before this meeting can upload"},
        {"ServerError", [](FakeService& f) { f.script(Value{{"call", "create"}, {"status", 500}}); },
         "Tarnel server: creating the meeting returned 500"},
    };
    for (const auto& row : rows) {
        fake->reset(true);
        fake->add_token(tarnel_test::fake_service_token);
        row.setup(*fake);
        auto s = settings();
        s.ffmpeg = stand_in("exec cat /dev/zero");
        const auto r = mr::start_meeting_capture(std::move(s));
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error(), MeetingError::message(row.text)) << row.name;
        EXPECT_FALSE(fs::exists(meeting_dir)) << row.name;
        EXPECT_TRUE(process_ended(stand_in_pid())) << row.name;
    }
}

TEST_F(Capture, AFolderThatIsALinkIsRefused) {
    fs::create_directories(root.path() / "elsewhere");
    fs::create_directories(meeting_dir.parent_path());
    fs::create_directory_symlink(root.path() / "elsewhere", meeting_dir);
    auto s = settings();
    s.ffmpeg = stand_in("exec cat /dev/zero");
    const auto r = mr::start_meeting_capture(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MeetingError::io("the meeting folder is not a plain directory"));
    EXPECT_FALSE(fs::exists(scripts.path() / "pid"));  // nothing was started
}

// Nothing under the data folder follows a link: a meetings folder planted as one would take the recording
// somewhere else.
TEST_F(Capture, AMeetingsFolderThatIsALinkIsRefusedWithTheSystemsText) {
    fs::create_directories(root.path() / "elsewhere");
    fs::create_directory_symlink(root.path() / "elsewhere", meeting_dir.parent_path());
    auto s = settings();
    s.ffmpeg = stand_in("exec cat /dev/zero");
    const auto r = mr::start_meeting_capture(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MeetingError::io("Too many levels of symbolic links (os error 40)"));
    EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
    EXPECT_FALSE(fs::exists(scripts.path() / "pid"));  // nothing was started
    EXPECT_EQ(calls("create"), 0);
}

// The folder's lock is held by the capture and by its FFmpeg, which has it as its descriptor 3, so it stays
// held after the program is gone for as long as FFmpeg still writes; it is free once both have let go.
TEST_F(Capture, TheFolderIsLockedByTheCaptureAndItsFFmpegUntilBothAreDone) {
    auto s = settings();
    // Quits on the stop's "q" as FFmpeg does.
    s.ffmpeg = stand_in("cat /dev/zero & head -c 1 > /dev/null; kill $!");
    auto started = mr::start_meeting_capture(std::move(s));
    ASSERT_TRUE(started) << text_of(started.error());
    mr::MeetingCapture capture = std::move(*started);
    auto held = mr::lock_meeting_folder(meeting_dir);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().held) << held.error().text;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(stand_in_pid()) + "/fd/3", meeting_dir, ec)) << ec.message();

    mr::stop_meeting_capture(capture);
    // A stand-in records nothing, so the uploader gives up; after its last word the folder is free.
    ASSERT_TRUE(log.wait_for_kind("failed"));
    bool free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        free = mr::lock_meeting_folder(meeting_dir).has_value();
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(free);
}

TEST(CheckMeetingFolder, AcceptsOnlyAPlainDirectory) {
    tarnel_test::TempDir dir("check");
    tarnel_test::write_text(dir.path() / "file", "x");
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    EXPECT_TRUE(mr::check_meeting_folder(dir.path()));
    EXPECT_EQ(mr::check_meeting_folder(dir.path() / "file").error(), MeetingError::io(mr::not_plain_directory_text));
    EXPECT_EQ(mr::check_meeting_folder(dir.path() / "link").error(), MeetingError::io(mr::not_plain_directory_text));
    EXPECT_EQ(mr::check_meeting_folder(dir.path() / "none").error(),
              MeetingError::io("No such file or directory (os error 2)"));
}

// A system that refuses a new thread: before the meeting exists the start fails cleanly; after, the meeting
// is kept for the recovery pass, and no uploader runs for a capture that never ran.
TEST_F(Capture, AThreadThatCannotStartNeverEndsTheProgram) {
    for (int refused = 1; refused <= 3; ++refused) {
        fs::remove(scripts.path() / "pid");
        fake->reset(true);
        fake->add_token(tarnel_test::fake_service_token);
        auto s = settings();
        s.ffmpeg = stand_in("exec cat /dev/zero");
        mr::CaptureHooks hooks;
        int started = 0;
        hooks.start_thread = [&](std::function<void()> body) {
            if (++started == refused) throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(body));
        };
        const auto r = mr::start_meeting_capture(std::move(s), hooks);
        ASSERT_FALSE(r) << refused;
        // Refused at once, the stand-in can be ended before its shell wrote its pid; then there is nothing left.
        if (const auto pid = written_stand_in_pid()) {
            EXPECT_TRUE(process_ended(*pid)) << refused;
        }
        if (refused == 1) {
            EXPECT_EQ(r.error(), MeetingError::message("Resource temporarily unavailable (os error 11)"));
            EXPECT_FALSE(fs::exists(meeting_dir));
            EXPECT_EQ(calls("create"), 0);
        } else {
            ASSERT_EQ(r.error().kind, MeetingError::Kind::DeviceStoppedAtStart) << refused;
            const auto journal = mr::read_journal(meeting_dir);
            ASSERT_TRUE(journal);
            EXPECT_EQ(journal->stop_reason, StopReason::interrupted);
            EXPECT_EQ(calls("chunk") + calls("finalize"), 0);
            EXPECT_TRUE(log.events().empty());
            fs::remove_all(meeting_dir);
        }
    }
}

// Real segments, uploaded while recording, then the stop and the finalize: every segment that FFmpeg listed is
// at the service exactly once with its checksum.
void expect_every_segment_delivered(FakeService& fake, const fs::path& dir, const std::string& meeting_id) {
    const auto rows = mr::parse_segment_list(tarnel_test::slurp(dir / "segments.csv"));
    ASSERT_FALSE(rows.empty());
    const Value meeting = fake.meeting(meeting_id);
    std::map<std::uint32_t, Value> stored;
    for (const auto& c : meeting["chunks"]) stored[c["seq"].get<std::uint32_t>()] = c;
    EXPECT_EQ(stored.size(), rows.size());
    for (const auto& row : rows) {
        const std::string bytes = tarnel_test::slurp(dir / row.file_name);
        ASSERT_TRUE(stored.count(row.seq)) << row.seq;
        EXPECT_EQ(stored[row.seq]["sha256"],
                  mr::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
        EXPECT_EQ(stored[row.seq]["uploads"], 1) << row.seq;
    }
    EXPECT_EQ(meeting["state"], "finalized");
}

TEST_F(Capture, LavfiAudioFromStartToFinalized) {
    auto started = mr::start_meeting_capture(settings());
    ASSERT_TRUE(started) << text_of(started.error());
    mr::MeetingCapture capture = std::move(*started);
    EXPECT_TRUE(mr::meeting_capture_running(capture));
    EXPECT_FALSE(fake->meeting(capture.meeting_id).is_null());
    // Segments are sent while the meeting is recorded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls("chunk") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(calls("chunk"), 2);
    EXPECT_TRUE(mr::signal_meeting_capture(capture, mr::ControlEvent::Keep));
    mr::stop_meeting_capture(capture);
    EXPECT_FALSE(mr::meeting_capture_running(capture));
    EXPECT_FALSE(mr::signal_meeting_capture(capture, mr::ControlEvent::Keep));
    mr::stop_meeting_capture(capture);  // again: returns at once
    ASSERT_TRUE(log.wait_for_kind("finalized"));
    const auto events = log.events();
    ASSERT_EQ(log.kinds(), (std::vector<std::string>{"stopped", "finalized"}));
    EXPECT_EQ(std::get<mr::StoppedEvent>(events[0]), (mr::StoppedEvent{capture.meeting_id, StopReason::user_stopped}));
    EXPECT_EQ(std::get<mr::FinalizedEvent>(events[1]).meeting_id, capture.meeting_id);
    const auto journal = mr::read_journal(meeting_dir);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->finalized);
    EXPECT_EQ(journal->stop_reason, StopReason::user_stopped);
    expect_every_segment_delivered(*fake, meeting_dir, capture.meeting_id);
    const Value meeting = fake->meeting(capture.meeting_id);
    EXPECT_EQ(meeting["title"], "Weekly sync");
    EXPECT_EQ(meeting["stop_reason"], "user_stopped");
}

// A stop that arrives while FFmpeg is held up (SIGSTOP, as a busy machine holds up its encoder): when FFmpeg
// runs again it must first put out what it has to before the stop's moment (here its lavfi source, read late),
// where a "q" waiting for it would have ended it at once. FFmpeg's written media covers the time from the start
// to the stop, the service's chunks add up to what FFmpeg wrote, and the finalize comes after the last chunk.
TEST_F(Capture, AStopWhileFFmpegIsHeldUpStillDeliversEverySecondUpToTheStop) {
    using steady = std::chrono::steady_clock;
    auto seconds = [](steady::duration d) { return std::chrono::duration<double>(d).count(); };
    auto hold_for = [](steady::duration d) {
        const auto until = steady::now() + d;
        while (steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    const tarnel_test::ReportingFfmpeg ffmpeg(scripts.path(), false);
    auto s = settings({CaptureInput::TestAudio{120, false}});
    s.ffmpeg = ffmpeg.script.string();
    const auto before_start = steady::now();
    auto started = mr::start_meeting_capture(std::move(s));
    ASSERT_TRUE(started) << text_of(started.error());
    const auto running = steady::now();
    const auto give_up = running + std::chrono::seconds(60);
    while (calls("chunk") < 2 && steady::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(calls("chunk"), 2);

    const pid_t pid = ffmpeg.pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    hold_for(std::chrono::seconds(2));
    const auto stop_called = steady::now();
    std::thread stopper([&] { mr::stop_meeting_capture(*started); });
    // The stop has begun once the journal holds its reason; FFmpeg stays held a moment longer.
    while (steady::now() < give_up) {
        const auto journal = mr::read_journal(meeting_dir);
        if (journal && journal->stop_reason) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    hold_for(std::chrono::seconds(1));
    EXPECT_EQ(::kill(pid, SIGCONT), 0);
    stopper.join();
    const auto stop_returned = steady::now();
    ASSERT_TRUE(log.wait_for_kind("finalized"));

    const double wrote = ffmpeg.captured();
    EXPECT_GE(wrote, seconds(stop_called - running) - 0.3) << "FFmpeg lost the sound before the stop";
    EXPECT_LE(wrote, seconds(stop_returned - before_start) + 1.0);
    const Value meeting = fake->meeting(started->meeting_id);
    double delivered = 0;
    for (const auto& c : meeting["chunks"]) delivered += std::stod(c["duration_ms"].get<std::string>()) / 1000.0;
    EXPECT_GE(delivered, wrote - 0.5);
    EXPECT_LE(delivered, wrote + 0.5);
    expect_every_segment_delivered(*fake, meeting_dir, started->meeting_id);

    const Value requests = fake->requests();
    std::size_t i = 0, last_chunk = 0, finalize = 0;
    for (const auto& r : requests) {
        ++i;
        if (r["call"] == "chunk") last_chunk = i;
        if (r["call"] == "finalize" && finalize == 0) finalize = i;
    }
    EXPECT_GT(finalize, last_chunk) << "finalized before the last chunk was sent";
}

// Dropping the handle leaves the capture running; it ends by its own rules (here a short hard limit).
TEST_F(Capture, ADroppedHandleNeverStopsTheCapture) {
    auto s = settings();
    s.limits.hard_limit_ms = 2500;
    s.limits.hard_limit_warning_ms = 0;
    {
        auto started = mr::start_meeting_capture(std::move(s));
        ASSERT_TRUE(started) << text_of(started.error());
    }
    ASSERT_TRUE(log.wait_for_kind("finalized"));
    EXPECT_EQ(std::get<mr::StoppedEvent>(log.events().at(0)).reason, StopReason::hard_limit);
    EXPECT_TRUE(mr::read_journal(meeting_dir)->finalized);
}

TEST_F(Capture, ARuleStopEndsRunningWithoutACall) {
    auto s = settings();
    s.limits.hard_limit_ms = 1500;
    s.limits.hard_limit_warning_ms = 0;
    auto started = mr::start_meeting_capture(std::move(s));
    ASSERT_TRUE(started) << text_of(started.error());
    ASSERT_TRUE(log.wait_for_kind("stopped"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mr::meeting_capture_running(*started) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(mr::meeting_capture_running(*started));
    mr::stop_meeting_capture(*started);
    ASSERT_TRUE(log.wait_for_kind("finalized"));
    EXPECT_EQ(log.kinds().front(), "stopped");
}

bool have_pulse() { return std::getenv("PULSE_SERVER") != nullptr; }

TEST_F(Capture, PulseMicrophoneAndComputerSoundFromStartToFinalized) {
    if (!have_pulse()) TARNEL_SERVICE_MISSING() << "needs the private PulseAudio of scripts/with-test-services";
    auto started = mr::start_meeting_capture(
        settings({CaptureInput::PulseSource{"virtmic"}, CaptureInput::PulseDefaultMonitor{}}));
    ASSERT_TRUE(started) << text_of(started.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls("chunk") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mr::stop_meeting_capture(*started);
    ASSERT_TRUE(log.wait_for_kind("finalized"));
    expect_every_segment_delivered(*fake, meeting_dir, started->meeting_id);
}

TEST_F(Capture, APulseSourceThatDoesNotExistGivesTheNoAudioTextAtOnce) {
    if (!have_pulse()) TARNEL_SERVICE_MISSING() << "needs the private PulseAudio of scripts/with-test-services";
    auto s = settings({CaptureInput::PulseSource{"no-such-source"}});
    s.first_audio_timeout = std::chrono::hours(24);
    const auto r = mr::start_meeting_capture(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MeetingError::message(mr::no_audio_text));
    EXPECT_FALSE(fs::exists(meeting_dir));
    EXPECT_EQ(calls("create"), 0);
}

}  // namespace
