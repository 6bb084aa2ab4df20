// Update check and install: the check once per start, and the `install_update` command.
//
// `check_for_update` runs on a thread of its own at start-up and tells the page "update-available" (payload: the new version's
// normalized text) when a newer signed release is published; it never reports a failure. `install_update`
// refuses while a screen recording or a meeting capture runs, checks again, downloads, verifies, installs over
// the running program and restarts it; every failure is one sentence for the page.
//
// Thread safety: the check and the install share nothing. `install_update` takes the recorder lock only
// to look while it checks and downloads; from the last look on it holds the meeting lock, then the recorder
// lock, through the install and the restart, so no recording or meeting starts in between.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/updater.hpp"
#include "lib/update_os.hpp"

namespace framework {
class App;
class CommandTable;
}  // namespace framework

namespace lib {

struct DesktopState;

inline constexpr const char* update_available_event = "update-available";
inline constexpr const char* stop_recording_before_update_text = "Stop the recording before updating Tarnel.";
inline constexpr const char* already_up_to_date_text = "Tarnel is already up to date.";

// What the update operations need around them; `update_env` gives the running program's, tests their own.
struct UpdateEnv {
    framework::updater::Settings settings;
    std::string current_version;
    // Whether a meeting capture still runs (a poisoned meeting lock counts as running). Absent: meeting mode
    // is not part of this build, so there is no meeting to refuse for.
    std::function<bool()> meeting_recording;
    // Holds off every meeting start until the answer is dropped; null while a meeting is recorded or starting
    // (a poisoned meeting lock included). Absent: the check above is the last word.
    std::function<std::shared_ptr<void>()> hold_meetings;
    // Where the install goes: the file it replaces, or on Windows the folder the installer is written under.
    std::function<std::expected<std::filesystem::path, std::string>()> install_target = os::install_target;
    // Once the install is done, hands over to what was installed at the target: the running program's own
    // (os::hand_over) starts the new program in this one's place, or on Windows ends the program for the
    // installer. Absent: nothing follows the install.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> hand_over;
};

// The two refusals, in order: a poisoned recorder lock, an active recording (running or paused), then a running
// meeting. The recorder lock is released before the meeting is asked.
std::expected<void, std::string> refuse_while_recording(DesktopState& desktop,
                                                        const std::function<bool()>& meeting_recording);

// The version to announce, or none: every failure is dropped.
std::optional<std::string> find_update(const UpdateEnv& env);

// Start-up's check: on a thread of its own, a second from now (see start_up_check_delay); returns at once, and
// emits "update-available" when it finds one. The event is latched: the check may end before the page subscribes
// (a manifest that answers at once), and the page must still hear of the update. Once a start.
void check_for_update(const framework::App& app);
// At the exit: start-up's check is dropped if it has not begun, cut short if its request is under way (as is any
// other update transfer), and its thread joined, all within `limit`. Answers whether it ended in time; a thread
// still in libcurl must not meet the exit handlers of libcurl's TLS library, so the program must then end at once.
bool finish_update_check(std::chrono::milliseconds limit);
// The same at once, with the environment made by `env` on the worker.
void check_for_update(const framework::App& app, std::function<UpdateEnv()> env);

// The command's body. Answers only on failure or refusal: a successful install restarts the program (on
// Windows, starts the installer and ends the program for it).
std::expected<void, std::string> install_update(const UpdateEnv& env, DesktopState& desktop);

// The running program's environment: the built-in endpoint and key, the version, the restart with our own
// arguments.
UpdateEnv update_env(const framework::App& app);

// Registers `install_update` (on a worker; the desktop state injected under "desktop").
void register_update_commands(framework::CommandTable& table);

}  // namespace lib
