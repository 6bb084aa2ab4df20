// meeting_start, meeting_signal and meeting_recording with the real engine: FFmpeg on the private PulseAudio
// and Xvfb, the fake meetings service, the events a page receives.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "lib/recording_commands.hpp"
#include "lib/update.hpp"
#include "meeting/control.hpp"
#include "meeting_fixture.hpp"

namespace {

using namespace meeting_test;
namespace mr = meeting_recorder;

// The one meeting folder under `meetings`.
std::filesystem::path only_folder(const std::filesystem::path& meetings) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(meetings)) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::filesystem::path() : found.front();
}

std::size_t segment_rows(const std::filesystem::path& folder) {
    std::ifstream in(folder / "segments.csv");
    std::size_t rows = 0;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ++rows;
    return rows;
}

// The FFmpeg process recording into `folder` (found by its command line), or 0.
pid_t capture_ffmpeg(const std::filesystem::path& folder) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline");
        std::stringstream text;
        text << in.rdbuf();
        const std::string cmd = text.str();
        if (cmd.find("ffmpeg") != std::string::npos && cmd.find(folder.string()) != std::string::npos)
            return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class MeetingStartTest : public MeetingFixture {
protected:
    // Every listed segment stored once, under its own checksum; the service finalized with `reason`.
    void expect_delivered(const std::string& id, const std::string& reason) {
        Value m = fake_->meeting(id);
        ASSERT_TRUE(m.is_object()) << "no meeting " << id;
        EXPECT_EQ(m.value("state", std::string()), "finalized");
        ASSERT_FALSE(m.at("finalize_requests").empty());
        EXPECT_EQ(m.at("finalize_requests").back().value("stop_reason", std::string()), reason);
        const auto folder = only_folder(meetings_folder());
        EXPECT_EQ(m.at("chunks").size(), segment_rows(folder));
        for (const auto& chunk : m.at("chunks")) EXPECT_EQ(chunk.value("uploads", 0), 1) << chunk.dump();
    }
};

TEST_F(MeetingStartTest, AudioMeetingIsKeptStoppedAndFinalizedWithItsCredentialGone) {
    auto id = start(audio_options());
    ASSERT_TRUE(id) << id.error();
    // The answer is the service's id, not the folder's local name.
    ASSERT_TRUE(fake_->meeting(*id).is_object());
    EXPECT_NE(only_folder(meetings_folder()).filename().string(), *id);
    EXPECT_TRUE(has_meeting_token(*id));
    EXPECT_EQ(meeting::meeting_recording(state()).value(), std::optional<std::string>(*id));

    // An update is refused while the meeting records.
    lib::DesktopState desktop;
    EXPECT_EQ(lib::install_update(lib::update_env(*app_), desktop).error(), lib::stop_recording_before_update_text);

    ASSERT_TRUE(eventually([&] { return fake_->meeting(*id).at("chunks").size() >= 2; }));
    ASSERT_TRUE(meeting::meeting_signal(*app_, state(), "keep"));
    ASSERT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));
    // The stop answers once the stop sequence is done: `stopped` is already out.
    auto events = page_->events();
    ASSERT_EQ(kinds(events), std::vector<std::string>{"stopped"});
    EXPECT_EQ(events[0], (Value{{"kind", "stopped"}, {"meeting_id", *id}, {"reason", "user_stopped"}}));
    EXPECT_EQ(meeting::meeting_recording(state()).value(), std::nullopt);
    EXPECT_FALSE(meeting::is_meeting_recording(state()));
    // A second stop finds nothing.
    EXPECT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));

    events = page_->wait_for(2);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"stopped", "finalized"}));
    EXPECT_EQ(events[1], (Value{{"kind", "finalized"}, {"meeting_id", *id}}));
    EXPECT_FALSE(has_meeting_token(*id)) << "deleted before the page heard of it";
    expect_delivered(*id, "user_stopped");
}

TEST_F(MeetingStartTest, VideoMeetingRecordsTheChosenScreenArea) {
    auto options = audio_options("Design review");
    options.mode = meeting::CaptureMode::video;
    options.videoSourceId = "monitor:0:0:0:320:240";
    auto id = start(options);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(eventually([&] { return !fake_->meeting(*id).at("chunks").empty(); }));
    ASSERT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));
    ASSERT_EQ(kinds(page_->wait_for(2)), (std::vector<std::string>{"stopped", "finalized"}));
    Value m = fake_->meeting(*id);
    EXPECT_EQ(m.value("capture_mode", std::string()), "video");
    EXPECT_EQ(m.at("chunks").at(0).value("content_type", std::string()), "video/webm");
    expect_delivered(*id, "user_stopped");
}

// Each stop rule the engine applies, reached with short timings; the stored capture then counts as finished.
TEST_F(MeetingStartTest, EachStopRuleEndsTheMeetingAndItIsStillFinalized) {
    struct Case {
        const char* name;
        const char* reason;
        const char* warning;  // expected before the stop, or nullptr
    };
    const Case cases[] = {{"inactivity", "prolonged_inactivity", "inactivity"},
                          {"hard limit", "hard_limit", "hard_limit"},
                          {"closed window", "window_closed", nullptr},
                          {"lost device", "device_lost", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        auto env = env_;
        auto options = audio_options();
        auto window_open = std::make_shared<std::atomic<bool>>(true);
        if (name == "inactivity") {
            // The virtual microphone is silent.
            // The clock runs from before the first audio, which may take two seconds to come.
            env.timings.limits.inactivity_limit_ms = 5000;
            env.timings.limits.inactivity_grace_ms = 2000;
        } else if (name == "hard limit") {
            env.timings.limits.hard_limit_ms = 6000;
            env.timings.limits.hard_limit_warning_ms = 4000;
        } else if (name == "closed window") {
            // The watched text keeps its spaces and matches in any case.
            options.watchWindow = " Standup ";
            env.window_titles = [window_open]() -> std::expected<std::vector<std::string>, std::string> {
                if (*window_open) return std::vector<std::string>{"Editor", "Daily STANDUP call"};
                return std::vector<std::string>{"Editor", "Daily-Standup call"};
            };
        }
        std::swap(env, env_);
        auto id = start(options);
        std::swap(env, env_);
        ASSERT_TRUE(id) << id.error();
        const auto folder = only_folder(meetings_folder());
        if (name == "closed window") {
            ASSERT_TRUE(eventually([&] { return !fake_->meeting(*id).at("chunks").empty(); }));
            EXPECT_TRUE(meeting::meeting_recording(state()).value().has_value()) << "open window keeps it";
            *window_open = false;
        } else if (name == "lost device") {
            // Once something was recorded (else there is nothing to finalize: `failed`, "nothing was recorded").
            ASSERT_TRUE(eventually([&] { return !fake_->meeting(*id).at("chunks").empty(); }));
            ASSERT_NE(capture_ffmpeg(folder), 0);
            ::kill(capture_ffmpeg(folder), SIGKILL);
        }
        Value finalized = page_->wait_for_kind("finalized");
        auto events = page_->events();
        ASSERT_FALSE(finalized.is_null()) << support::json::write(Value(events));
        std::vector<std::string> expected;
        if (c.warning) expected.push_back("warning");
        expected.insert(expected.end(), {"stopped", "finalized"});
        auto got = kinds(events);
        got.erase(std::unique(got.begin(), got.end()), got.end());  // warnings may repeat
        EXPECT_EQ(got, expected);
        for (const auto& e : events) {
            const std::string kind = e.value("kind", std::string());
            if (kind == "warning") {
                EXPECT_EQ(e.value("reason", std::string()), c.warning);
            } else if (kind == "stopped") {
                EXPECT_EQ(e.value("reason", std::string()), c.reason);
            }
        }
        // Stored but finished: nothing records, and an update would not be refused for it.
        EXPECT_EQ(meeting::meeting_recording(state()).value(), std::nullopt);
        EXPECT_FALSE(meeting::is_meeting_recording(state()));
        expect_delivered(*id, c.reason);

        // Clean slate for the next case: the stored capture taken out, the folder and the page's events gone.
        ASSERT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));
        ASSERT_TRUE(meeting::meeting_background_work().wait_idle(std::chrono::seconds(30)));
        std::filesystem::remove_all(meetings_folder());
        page_ = std::make_shared<Page>();
        const auto page_id = app_->events().attach_page(page_);
        ASSERT_TRUE(app_->events().listen(page_id, meeting::meeting_event_name, 1));
    }
}

// A watched window given as blanks only names no window: no probe is made, so the window list is never read
// and no window can end the meeting.
TEST_F(MeetingStartTest, AWatchWindowOfOnlyBlanksWatchesNoWindow) {
    auto listings = std::make_shared<std::atomic<int>>(0);
    auto env = env_;
    env.window_titles = [listings]() -> std::expected<std::vector<std::string>, std::string> {
        ++*listings;
        return std::vector<std::string>{"Editor", "Weekly sync"};
    };
    auto options = audio_options();
    options.watchWindow = " \t  ";
    std::swap(env, env_);
    auto id = start(options);
    std::swap(env, env_);
    ASSERT_TRUE(id) << id.error();
    // The fixture's supervisor asks a probe every 100 ms: by the first uploaded segment it would have asked.
    ASSERT_TRUE(eventually([&] { return !fake_->meeting(*id).at("chunks").empty(); }));
    EXPECT_EQ(listings->load(), 0);
    EXPECT_EQ(meeting::meeting_recording(state()).value(), std::optional<std::string>(*id));
    ASSERT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));
    const auto events = page_->wait_for(2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], (Value{{"kind", "stopped"}, {"meeting_id", *id}, {"reason", "user_stopped"}}));
}

// Every refusal in the order the checks run; none leaves a capture, a start mark or a folder behind.
TEST_F(MeetingStartTest, RefusalsComeInTheOrderOfTheChecks) {
    const std::string url = fake_->base_url();
    auto ffmpeg_calls = std::make_shared<std::atomic<int>>(0);
    struct Case {
        std::string name;
        std::function<void(meeting::MeetingEnv&, meeting::MeetingOptions&)> arrange;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"start in progress",
         [&](auto&, auto&) { state().slot.lock_ignoring_poison()->starting = true; },
         meeting::already_recording_text},
        {"no pairing", [&](auto&, auto&) { std::filesystem::remove(data_ / meeting::pairing_file_name); },
         meeting::pair_first_text},
        {"expired pairing, looked at before the address",
         [&](auto& env, auto&) {
             pair_with(url, -60);
             env.pairing.server_url = []() -> std::expected<std::string, std::string> {
                 return std::unexpected(std::string("Invalid server URL"));
             };
         },
         meeting::pair_first_text},
        {"address invalid",
         [&](auto& env, auto&) {
             env.pairing.server_url = []() -> std::expected<std::string, std::string> {
                 return std::unexpected(std::string("Invalid server URL"));
             };
         },
         "Invalid server URL"},
        {"paired with another address (a trailing slash)", [&](auto&, auto&) { pair_with(url + "/"); },
         meeting::pair_again_text},
        {"no device token",
         [&](auto&, auto&) { (void)store_->remove(meeting::credential_service, meeting::device_token_user); },
         meeting::pair_first_text},
        {"video source unreadable, before any device listing",
         [&](auto&, auto& options) {
             options.mode = meeting::CaptureMode::video;
             options.videoSourceId = "monitor:0:left:0:100:100";
         },
         "Invalid monitor x"},
        {"video without a source", [&](auto&, auto& options) { options.mode = meeting::CaptureMode::video; },
         "Choose a screen to record."},
        {"audio ignores a malformed source (and gets as far as the capture)",
         [&](auto& env, auto& options) {
             options.videoSourceId = "nonsense";
             env.ffmpeg = [] { return std::string("/nonexistent/ffmpeg"); };
         },
         "could not start FFmpeg: No such file or directory (os error 2)"},
        {"the service refuses the meeting",
         [&](auto&, auto&) { fake_->script(Value{{"call", "create"}, {"status", 500}}); },
         "Tarnel server: creating the meeting returned 500"},
        // Nothing under the data folder follows a link (last: the link stays).
        {"the meetings folder is a link",
         [&](auto&, auto&) {
             std::filesystem::create_directories(root_ / "elsewhere");
             std::filesystem::remove_all(meetings_folder());
             std::filesystem::create_directory_symlink(root_ / "elsewhere", meetings_folder());
         },
         "Too many levels of symbolic links (os error 40)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair_with(url);
        ASSERT_TRUE(meeting::write_device_token(tarnel_test::fake_service_token));
        auto env = env_;
        auto options = audio_options();
        c.arrange(env, options);
        auto inner = env.ffmpeg;
        env.ffmpeg = [inner, ffmpeg_calls] {
            ++*ffmpeg_calls;
            return inner ? inner() : std::string("ffmpeg");
        };
        *ffmpeg_calls = 0;
        auto answer = meeting::meeting_start(*app_, state(), options, env);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.answer);
        if (c.answer == "Invalid monitor x") {
            EXPECT_EQ(*ffmpeg_calls, 0);
        }
        {
            auto slot = state().slot.lock_ignoring_poison();
            EXPECT_FALSE(slot->capture.has_value());
            slot->starting = false;
        }
        // Nothing for a recovery pass to finish.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(meetings_folder(), ec))
            EXPECT_FALSE(std::filesystem::exists(e.path() / "meeting.json")) << e.path();
    }
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "elsewhere"));
    // A poisoned lock is reported before anything else, and stays poisoned.
    try {
        auto guard = state().slot.lock_ignoring_poison();
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(start(audio_options()).error(), support::poisoned_lock_text);
    EXPECT_EQ(meeting::meeting_signal(*app_, state(), "keep").error(), support::poisoned_lock_text);
    EXPECT_EQ(meeting::meeting_signal(*app_, state(), "stop").error(), support::poisoned_lock_text);
    EXPECT_EQ(meeting::meeting_recording(state()).error(), support::poisoned_lock_text);
    EXPECT_TRUE(meeting::is_meeting_recording(state()));
    EXPECT_EQ(meeting::hold_while_no_meeting(state()), nullptr);
    EXPECT_TRUE(page_->events().empty());
}

// A meeting id that holds a NUL would be cut short by the credential store's C names, so that this meeting's
// credential overwrote, and later deleted, another meeting's. It is an invalid answer: nothing is stored or
// started.
TEST_F(MeetingStartTest, AServiceIdThatCannotNameACredentialIsAnInvalidAnswer) {
    ASSERT_TRUE(meeting::save_meeting_token("victim", "victim-token"));
    const auto before = store_->entries();
    fake_->script(Value{{"call", "create"},
                        {"status", 201},
                        {"json", Value{{"id", std::string("victim\0x", 8)}, {"pairing_kind", "staff_client"},
                                       {"capture_mode", "audio"}, {"title", "t"}, {"state", "recording"},
                                       {"received_chunks", 0}, {"missing_chunks", Value::array()}}}});
    auto answer = start(audio_options());
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error(),
              "Tarnel server: invalid value: string \"victim\\0x\", expected a meeting id without NUL characters");
    EXPECT_EQ(store_->entries(), before);
    EXPECT_FALSE(state().slot.lock_ignoring_poison()->capture.has_value());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(meetings_folder(), ec))
        EXPECT_FALSE(std::filesystem::exists(e.path() / "meeting.json")) << e.path();
    EXPECT_TRUE(page_->events().empty());
}

TEST_F(MeetingStartTest, SignalsOtherThanKeepAndStopAreUnknownAndNothingStoredIsNoError) {
    for (const char* action : {"Keep", "STOP", "", "pause", "stop "})
        EXPECT_EQ(meeting::meeting_signal(*app_, state(), action).error(), meeting::unknown_action_text) << action;
    EXPECT_TRUE(meeting::meeting_signal(*app_, state(), "keep"));
    EXPECT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));
    EXPECT_EQ(meeting::meeting_recording(state()).value(), std::nullopt);
}

// Two starts at once: the second is refused while the first is starting, instead of replacing it and leaving a
// capture nobody can stop.
TEST_F(MeetingStartTest, OverlappingStartIsRefused) {
    fake_->script(Value{{"call", "create"}, {"delay_ms", 1500}});
    std::expected<std::string, std::string> first;
    std::thread t([&] { first = start(audio_options("First")); });
    ASSERT_TRUE(eventually([&] { return state().slot.lock_ignoring_poison()->starting; }));
    EXPECT_EQ(start(audio_options("Second")).error(), meeting::already_recording_text);
    t.join();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(meeting::meeting_recording(state()).value(), std::optional<std::string>(*first));
    EXPECT_EQ(fake_->meetings().size(), 1u);
    ASSERT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));
    EXPECT_EQ(kinds(page_->wait_for(2)), (std::vector<std::string>{"stopped", "finalized"}));
}

// The lock poisoned while the capture started: the capture cannot be stored, so it is stopped before the answer.
TEST_F(MeetingStartTest, PoisonedLockAtTheStoreStopsTheNewCapture) {
    fake_->script(Value{{"call", "create"}, {"delay_ms", 1500}});
    std::expected<std::string, std::string> answer;
    std::thread t([&] { answer = start(audio_options()); });
    ASSERT_TRUE(eventually([&] { return !fake_->requests().empty(); }));  // the create is on its way
    try {
        auto guard = state().slot.lock_ignoring_poison();
        throw 1;
    } catch (int) {
    }
    t.join();
    EXPECT_EQ(answer.error(), support::poisoned_lock_text);
    auto events = page_->wait_for(2);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"stopped", "finalized"}));
    EXPECT_EQ(events[0].value("reason", std::string()), "user_stopped");
}

TEST_F(MeetingStartTest, CredentialThatCannotBeSavedStopsTheMeetingWhichIsStillFinalized) {
    store_->fail_writes("Platform secure storage failure: the keyring is locked");
    auto answer = start(audio_options());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), meeting::credential_not_saved_text("Platform secure storage failure: the keyring is locked"));
    EXPECT_EQ(answer.error(),
              "Tarnel stopped because it could not save this meeting's credential in the system keyring (Platform "
              "secure storage failure: the keyring is locked). Unlock the keyring and start again.");
    EXPECT_FALSE(state().slot.lock_ignoring_poison()->capture.has_value());
    auto events = page_->wait_for(2);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"stopped", "finalized"}));
    EXPECT_EQ(events[0].value("reason", std::string()), "user_stopped");
}

// The engine reports a capture that ended as it began (here: the system refuses the supervisor's thread).
void fail_third_thread(meeting::MeetingEnv& env) {
    auto started = std::make_shared<std::atomic<int>>(0);
    env.hooks.start_thread = [started](std::function<void()> body) -> std::thread {
        if (++*started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
}

TEST_F(MeetingStartTest, EarlyStopWithSavedCredentialIsFinishedByARecoveryPass) {
    fail_third_thread(env_);
    // A slow create lets FFmpeg close a few segments first, so the pass has something to send.
    fake_->script(Value{{"call", "create"}, {"delay_ms", 2500}});
    auto answer = start(audio_options());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), meeting::device_stopped_text);
    EXPECT_FALSE(state().slot.lock_ignoring_poison()->capture.has_value());
    Value finalized = page_->wait_for_kind("finalized");
    ASSERT_FALSE(finalized.is_null()) << "the recovery pass finalizes it";
    const std::string id = finalized.value("meeting_id", std::string());
    ASSERT_TRUE(meeting::meeting_background_work().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(kinds(page_->events()), std::vector<std::string>{"finalized"});
    EXPECT_FALSE(has_meeting_token(id));
    EXPECT_EQ(fake_->meeting(id).value("state", std::string()), "finalized");
}

TEST_F(MeetingStartTest, EarlyStopWithoutCredentialKeepsTheMeetingForALaterStart) {
    fail_third_thread(env_);
    store_->fail_writes("Platform secure storage failure: no");
    auto answer = start(audio_options());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), meeting::early_stop_credential_not_saved_text("Platform secure storage failure: no"));
    EXPECT_EQ(meeting::meeting_background_work().active(), 0u) << "no recovery pass started";
    auto journal = meeting_recorder::read_journal(only_folder(meetings_folder()));
    ASSERT_TRUE(journal) << journal.error().text;
    EXPECT_FALSE(journal->finalized);
    EXPECT_TRUE(page_->events().empty());
}

// A capture that stopped by itself stays stored; a new start replaces it without stopping anything.
TEST_F(MeetingStartTest, FinishedCaptureIsReplacedByTheNextStart) {
    auto env = env_;
    env_.timings.limits.hard_limit_ms = 1500;
    env_.timings.limits.hard_limit_warning_ms = 0;
    auto first = start(audio_options("First"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(page_->wait_for_kind("finalized").is_null());
    EXPECT_TRUE(state().slot.lock_ignoring_poison()->capture.has_value());
    env_ = env;
    auto second = start(audio_options("Second"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(meeting::meeting_recording(state()).value(), std::optional<std::string>(*second));
    ASSERT_TRUE(meeting::meeting_signal(*app_, state(), "stop"));
    ASSERT_EQ(page_->wait_for(4).size(), 4u);
}

// The program's end stops a meeting that still records, and waits (bounded) for its upload to finish.
TEST_F(MeetingStartTest, ExitStopsARunningMeetingAndWaitsForItsFinalize) {
    auto id = start(audio_options());
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(eventually([&] { return !fake_->meeting(*id).at("chunks").empty(); }));
    EXPECT_TRUE(meeting::finish_meetings_at_exit(state(), std::chrono::seconds(60)));
    EXPECT_EQ(kinds(page_->events()), (std::vector<std::string>{"stopped", "finalized"}));
    EXPECT_EQ(meeting::meeting_background_work().active(), 0u);
    expect_delivered(*id, "user_stopped");
}

// While an update holds meetings off, a start waits: it can only answer after the holder is gone.
TEST_F(MeetingStartTest, AnUpdateHoldingMeetingsOffLetsNoStartThrough) {
    std::mutex log_mutex;
    std::vector<std::string> log;
    auto note = [&](std::string what) {
        std::lock_guard l(log_mutex);
        log.push_back(std::move(what));
    };
    auto held = meeting::hold_while_no_meeting(state());
    ASSERT_NE(held, nullptr);
    std::thread starter([&] {
        (void)start(audio_options());
        note("start answered");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    note("released");
    held.reset();
    starter.join();
    EXPECT_EQ(log, (std::vector<std::string>{"released", "start answered"}));
    // And none is given while a start is in progress.
    state().slot.lock_ignoring_poison()->starting = true;
    EXPECT_EQ(meeting::hold_while_no_meeting(state()), nullptr);
    EXPECT_TRUE(meeting::is_meeting_recording(state()));
    state().slot.lock_ignoring_poison()->starting = false;
}

}  // namespace

namespace {

// The values every capture of the program gets (the test build's environment knobs unset).
TEST(MeetingEnvTimings, CapturesUseTheProgramsTimingsAndThisMachinesDevices) {
    ::unsetenv("TARNEL_TEST_SEGMENT_SECONDS");
    ::unsetenv("TARNEL_TEST_INACTIVITY_LIMIT_MS");
    auto runtime = std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 1});
    auto app = framework::App::create({"dev.ombrel.tarnel", std::make_shared<meeting_test::ThisThread>(), runtime});
    const auto env = meeting::meeting_env(app);
    const auto& t = env.timings;
    EXPECT_EQ(t.upload_interval, std::chrono::seconds(3));
    EXPECT_EQ(t.first_audio_timeout, std::chrono::seconds(15));
    EXPECT_EQ(t.limits.inactivity_limit_ms, 360000u);
    EXPECT_EQ(t.limits.inactivity_grace_ms, 180000u);
    EXPECT_EQ(t.limits.signal_grace_ms, 90000u);
    EXPECT_EQ(t.limits.hard_limit_ms, 14400000u);
    EXPECT_EQ(t.limits.hard_limit_warning_ms, 300000u);
    EXPECT_EQ(t.limits.min_speech_ms, 200u);
    EXPECT_EQ(t.limits.noise_margin_db, 10.0f);
    EXPECT_EQ(t.limits.speech_threshold_dbfs, -55.0f);
    EXPECT_EQ(t.segment_seconds, 30u);
    EXPECT_EQ(env.platform, meeting_recorder::Platform::linux);
}

}  // namespace
