#include "meeting/start.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "lib/capture.hpp"
#include "lib/recorder.hpp"
#include "meeting/control.hpp"
#include "meeting/credentials.hpp"
#include "platform/desktop_sources.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "support/uuid.hpp"

namespace meeting {

namespace mr = meeting_recorder;

std::string credential_not_saved_text(std::string_view store_text) {
    return "Tarnel stopped because it could not save this meeting's credential in the system keyring (" +
           std::string(store_text) + "). Unlock the keyring and start again.";
}

std::string early_stop_credential_not_saved_text(std::string_view store_text) {
    return "Recording stopped as it began because the audio device stopped, and Tarnel could not save this "
           "meeting's credential in the system keyring (" +
           std::string(store_text) +
           "). What was captured is kept on this device but was not sent. Unlock the keyring and start again.";
}

namespace {

#if TARNEL_TEST_BUILD
// A whole number within [low, high] from the environment, or none.
std::optional<std::uint64_t> test_setting(const char* name, std::uint64_t low, std::uint64_t high) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}
#endif

}  // namespace

MeetingEnv meeting_env(const framework::App& app) {
    MeetingEnv env;
    env.pairing = pairing_env(app);
#if TARNEL_TEST_BUILD
    // Test builds only (compiled out of releases): the end-to-end tests record short segments and reach the
    // inactivity warning in seconds.
    if (auto seconds = test_setting("TARNEL_TEST_SEGMENT_SECONDS", 1, 30))
        env.timings.segment_seconds = static_cast<std::uint32_t>(*seconds);
    if (auto limit = test_setting("TARNEL_TEST_INACTIVITY_LIMIT_MS", 1000, 360000))
        env.timings.limits.inactivity_limit_ms = *limit;
#endif
    return env;
}

bool watched_window_open(const std::string& watched, const WindowTitles& titles) {
    auto listed = titles ? titles() : platform::list_session_window_titles();
    // Not knowing is not a reason to end a meeting.
    if (!listed) return true;
    for (const auto& title : *listed)
        if (lowercase(title).find(watched) != std::string::npos) return true;
    return false;
}

void emit_meeting_event(const framework::App& app, const mr::MeetingEvent& event) {
    if (const auto* finalized = std::get_if<mr::FinalizedEvent>(&event))
        delete_meeting_credential(finalized->meeting_id);
    if (auto payload = support::json::to_value(event)) (void)app.emit(meeting_event_name, std::move(*payload));
}

std::expected<std::vector<mr::CaptureInput>, std::string> resolve_meeting_inputs_blocking(
    const mr::MeetingInputChoices& choices, mr::Platform platform, const std::string& ffmpeg) {
    const auto devices = mr::list_capture_devices(ffmpeg, platform);
    return mr::resolve_meeting_inputs(platform, choices, devices);
}

std::expected<mr::MeetingCapture, std::string> save_meeting_credential(mr::MeetingCapture capture,
                                                                      const std::string& device_token) {
    auto saved = save_meeting_token(capture.meeting_id, device_token);
    if (saved) return capture;
    // Without its own credential the meeting could not be finished after a crash: stop now, while the uploader
    // can still finalize it under the token it has.
    mr::stop_meeting_capture(capture);
    return std::unexpected(credential_not_saved_text(saved.error()));
}

StartFailure save_credential_after_early_stop(const std::string& meeting_id, const std::string& device_token) {
    auto saved = save_meeting_token(meeting_id, device_token);
    if (saved) return StartFailure{device_stopped_text, true};
    return StartFailure{early_stop_credential_not_saved_text(saved.error()), false};
}

namespace {

// The capture's event sink. It holds the folder's claim and counts as background work until the uploader has
// reported its last word (or the engine drops the sink), so no recovery pass takes the folder meanwhile and the
// program's exit waits for the finalize. After that last word it holds no application handle either, so a
// detached engine thread never drops the application's last reference while the program exits.
struct SinkState {
    std::mutex mutex;                  // guards app
    std::optional<framework::App> app;
    std::shared_ptr<OwnedFolders::Claim> claim;
    std::shared_ptr<BackgroundWork::Token> work;
};

mr::EventSink make_event_sink(const framework::App& app, std::shared_ptr<OwnedFolders::Claim> claim) {
    auto state = std::make_shared<SinkState>();
    state->app = app;
    state->claim = std::move(claim);
    state->work = meeting_background_work().begin();
    return [state](const mr::MeetingEvent& event) {
        const bool last =
            std::holds_alternative<mr::FinalizedEvent>(event) || std::holds_alternative<mr::FailedEvent>(event);
        {
            std::optional<framework::App> target;
            {
                std::lock_guard l(state->mutex);
                target = state->app;
                if (last) state->app.reset();
            }
            if (target) emit_meeting_event(*target, event);
        }
        if (last) {
            state->claim->release();
            state->work->release();
        }
    };
}

std::optional<std::string> display_name() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !support::json::is_valid_utf8(display)) return std::nullopt;
    return std::string(display);
}

}  // namespace

std::expected<mr::MeetingCapture, StartFailure> start_meeting_blocking(const framework::App& app,
                                                                       StartRequest request,
                                                                       const MeetingEnv& env) {
    auto client = mr::new_server_client(request.server_url, request.device_token, env.client_limits);
    if (!client) return std::unexpected(StartFailure{mr::meeting_error_text(client.error()), false});

    // The folder is new (a fresh name), so nobody else can hold it; the claim keeps recovery passes away until
    // this capture's uploader is done with it.
    auto claim = owned_meeting_folders().claim(request.meeting_dir);
    if (!claim) return std::unexpected(StartFailure{std::string(already_recording_text), false});

    mr::MeetingCaptureSettings settings = env.timings;
    settings.client = std::move(*client);
    settings.meeting_dir = request.meeting_dir;
    settings.ffmpeg = env.ffmpeg ? env.ffmpeg() : lib::ffmpeg_path();
    settings.inputs = std::move(request.inputs);
    settings.title = request.title;
    settings.events = make_event_sink(app, claim);
    settings.liveness = std::move(request.probe);
    settings.mode = request.mode;

    auto started = mr::start_meeting_capture(std::move(settings), env.hooks);
    if (started) {
        auto saved = save_meeting_credential(std::move(*started), request.device_token);
        if (!saved) return std::unexpected(StartFailure{std::move(saved.error()), false});
        return std::move(*saved);
    }
    if (started.error().kind == mr::MeetingError::Kind::DeviceStoppedAtStart) {
        // The engine has ended everything; the folder goes to the recovery pass the caller may start.
        claim->release();
        return std::unexpected(save_credential_after_early_stop(started.error().text, request.device_token));
    }
    return std::unexpected(StartFailure{mr::meeting_error_text(started.error()), false});
}

std::expected<std::string, std::string> meeting_start(const framework::App& app, MeetingState& state,
                                                      const MeetingOptions& options) {
    return meeting_start(app, state, options, meeting_env(app));
}

std::expected<std::string, std::string> meeting_start(const framework::App& app, MeetingState& state,
                                                      const MeetingOptions& options, const MeetingEnv& env) {
    // 1-2. Busy check. The starting mark refuses a second start that overlaps this one, which would otherwise
    //      replace this capture in the state and leave it running with nobody able to stop it.
    {
        auto slot = state.slot.lock();
        if (!slot) return std::unexpected(slot.error());
        if ((*slot)->starting || ((*slot)->capture && mr::meeting_capture_running(*(*slot)->capture)))
            return std::unexpected(std::string(already_recording_text));
        (*slot)->starting = true;
    }
    StartingMark mark(state);

    // 3-6. Pairing, address, token.
    auto pairing = read_pairing(env.pairing);
    if (!pairing) return std::unexpected(std::string(pair_first_text));
    auto server = env.pairing.server_url ? env.pairing.server_url() : meeting_server_url();
    if (!server) return std::unexpected(server.error());
    if (pairing->serverUrl != *server) return std::unexpected(std::string(pair_again_text));
    auto token = read_device_token();
    if (!token) return std::unexpected(std::string(pair_first_text));

    // 7-8. The choices.
    mr::MeetingInputChoices choices;
    choices.microphone_id = options.microphoneId;
    if (options.mode == mr::CaptureMode::video && options.videoSourceId) {
        auto rect = lib::parse_capture_source(*options.videoSourceId);
        if (!rect) return std::unexpected(rect.error());
        choices.screen = *rect;
    }
    choices.display = display_name();
    choices.system_audio = options.systemAudio;
    choices.mode = options.mode;

    // 9. Devices and inputs.
    const std::string ffmpeg = env.ffmpeg ? env.ffmpeg() : lib::ffmpeg_path();
    auto inputs = app.spawn_blocking([choices, platform = env.platform, ffmpeg] {
                         return resolve_meeting_inputs_blocking(choices, platform, ffmpeg);
                     }).join();
    if (!inputs) return std::unexpected(inputs.error());
    if (!*inputs) return std::unexpected(inputs->error());

    // 10-11. The meeting's folder, named by a local id nothing else carries.
    auto meetings = meetings_dir(app, env.pairing.data_folder);
    if (!meetings) return std::unexpected(meetings.error());
    const std::filesystem::path meeting_dir = *meetings / support::Uuid::new_v4().hyphenated();

    // 12. The probe, when a window is named; its text keeps any white space around it.
    std::optional<mr::LivenessProbe> probe;
    if (options.watchWindow && !lib::trim_white_space(*options.watchWindow).empty()) {
        probe = [watched = lowercase(*options.watchWindow), titles = env.window_titles] {
            return watched_window_open(watched, titles);
        };
    }

    // 13. The start.
    StartRequest request{*server, *token, meeting_dir, std::move(**inputs), options.title, std::move(probe),
                         options.mode};
    auto started = app.spawn_blocking([app, request = std::move(request), &env]() mutable {
                          return start_meeting_blocking(app, std::move(request), env);
                      }).join();
    if (!started) return std::unexpected(started.error());
    if (!*started) {
        if (started->error().recover) {
            RecoveryEnv recovery = env.recovery;
            if (!recovery.data_folder) recovery.data_folder = env.pairing.data_folder;
            if (!recovery.server_url) recovery.server_url = env.pairing.server_url;
            spawn_meeting_recovery(app, std::move(recovery));
        }
        return std::unexpected(std::move(started->error().message));
    }

    // 14. Store it.
    mr::MeetingCapture capture = std::move(**started);
    const std::string meeting_id = capture.meeting_id;
    const bool running = mr::meeting_capture_running(capture);
    std::optional<mr::MeetingCapture> replaced;
    {
        auto slot = state.slot.lock();
        if (!slot) {
            // Nobody could stop a capture that cannot be stored: stop it now (its events still reach the page).
            std::string poisoned = slot.error();  // the lock is not held past the failed lock()
            (void)app.spawn_blocking([capture = std::move(capture)]() mutable {
                    stop_meeting_blocking(std::move(capture));
                }).join();
            return std::unexpected(std::move(poisoned));
        }
        replaced = std::exchange((*slot)->capture, std::move(capture));
        (*slot)->starting = false;
        mark.disarm();
    }
    if (replaced) {
        // Releasing a handle never stops its capture; a finished one's uploader may still be finalizing.
        (void)app.spawn_blocking([old = std::move(*replaced)]() mutable { (void)old; });
    }
    if (running) return meeting_id;
    return std::unexpected(std::string(device_stopped_text));
}

}  // namespace meeting
