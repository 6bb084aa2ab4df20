// Meeting start: the command that starts recording a meeting for the paired client, and the two callbacks the
// capture engine calls during a capture (the event sink to the page, the watched-window probe).
//
// `meeting_start` refuses while a capture runs or another start is in progress, then checks the pairing, the
// service's address and the device token, resolves the devices and starts the capture on the blocking pool,
// saves the device token under the meeting's own credential entry and stores the capture in MeetingState. It
// answers the meetings service's id of the meeting (never the local folder's name).
//
// Threads: `meeting_start` runs on a runtime worker and never holds the state lock across a wait; device
// listing, the capture start with the credential save, and the release of a replaced capture run on the
// blocking pool. The sink is called from the engine's threads, possibly at once; the probe from the capture's
// supervisor only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "meeting/pairing.hpp"
#include "meeting/records.hpp"
#include "meeting/recovery.hpp"
#include "meeting/state.hpp"
#include "meeting_recorder/capture.hpp"
#include "meeting_recorder/meeting_event.hpp"
#include "meeting_recorder/devices.hpp"

namespace meeting {

inline constexpr const char* meeting_event_name = "meeting-event";
inline constexpr const char* already_recording_text = "A meeting is already being recorded.";
inline constexpr const char* pair_first_text = "Pair Tarnel with a Tovani client first.";
inline constexpr const char* pair_again_text = "Pair Tarnel with a Tovani client again.";
inline constexpr const char* device_stopped_text =
    "Recording stopped as it began because the audio device stopped. What was captured will still be sent.";

// "Tarnel stopped because it could not save this meeting's credential in the system keyring (<store>). Unlock
// the keyring and start again."
std::string credential_not_saved_text(std::string_view store_text);
// The early-stop variant: what was captured stays on this device, unsent.
std::string early_stop_credential_not_saved_text(std::string_view store_text);

using WindowTitles = std::function<std::expected<std::vector<std::string>, std::string>()>;

// What a start needs around it; `meeting_env` gives the running program's.
struct MeetingEnv {
    PairingEnv pairing;  // the pairing record, the data folder and the service's address
    // The timings and thresholds of every capture (the engine's defaults are this program's values); each start
    // fills in the rest. Tests shorten them.
    meeting_recorder::MeetingCaptureSettings timings;
    // The devices and inputs of the machine the program runs on (PulseAudio and X11 on Linux).
    meeting_recorder::Platform platform = meeting_recorder::current_platform();
    std::function<std::string()> ffmpeg;  // empty: the program's FFmpeg locator
    meeting_recorder::ClientLimits client_limits;
    meeting_recorder::CaptureHooks hooks;
    WindowTitles window_titles;  // empty: every window of the session
    RecoveryEnv recovery;        // for the pass that an early stop starts
};
MeetingEnv meeting_env(const framework::App& app);

// What `start_meeting_blocking` answers when no capture is left running. `recover`: the device stopped as the
// capture began and the meeting's credential was saved, so a recovery pass can send what was captured.
struct StartFailure {
    std::string message;
    bool recover = false;
};

// The command.
std::expected<std::string, std::string> meeting_start(const framework::App& app, MeetingState& state,
                                                      const MeetingOptions& options, const MeetingEnv& env);
std::expected<std::string, std::string> meeting_start(const framework::App& app, MeetingState& state,
                                                      const MeetingOptions& options);

// Blocking pool: FFmpeg's device listing, then the inputs for the choices (or the user-facing text).
std::expected<std::vector<meeting_recorder::CaptureInput>, std::string> resolve_meeting_inputs_blocking(
    const meeting_recorder::MeetingInputChoices& choices, meeting_recorder::Platform platform,
    const std::string& ffmpeg);

// Blocking pool: the capture start and the credential save.
struct StartRequest {
    std::string server_url;
    std::string device_token;
    std::filesystem::path meeting_dir;
    std::vector<meeting_recorder::CaptureInput> inputs;
    std::string title;
    std::optional<meeting_recorder::LivenessProbe> probe;
    meeting_recorder::CaptureMode mode = meeting_recorder::CaptureMode::audio;
};
std::expected<meeting_recorder::MeetingCapture, StartFailure> start_meeting_blocking(const framework::App& app,
                                                                                     StartRequest request,
                                                                                     const MeetingEnv& env);

// Saves the device token as the meeting's own credential; on failure stops the capture (user stop, waiting for
// its stop sequence) and answers the keyring text.
std::expected<meeting_recorder::MeetingCapture, std::string> save_meeting_credential(
    meeting_recorder::MeetingCapture capture, const std::string& device_token);
StartFailure save_credential_after_early_stop(const std::string& meeting_id, const std::string& device_token);

// The event sink's body: a finalized meeting loses its own credential first; then "meeting-event" with the
// event to every page. Failures are ignored.
void emit_meeting_event(const framework::App& app, const meeting_recorder::MeetingEvent& event);

// Full Unicode lower-casing, independent of the locale.
std::string lowercase(std::string_view text);

// The probe's body: true while a window whose title, lower-cased, contains `watched` is open, and when the
// windows cannot be listed. An empty `watched` matches any window.
bool watched_window_open(const std::string& watched, const WindowTitles& titles = {});

}  // namespace meeting
