// Recovery of unfinished meetings: a pass over the meetings folder that uploads what is left of each meeting
// whose journal is not finalized and finalizes it with the meetings service, first under the meeting's own
// saved token, then (after taking the meeting over) under the current device token.
//
// A meeting is finished at the address its journal names: its own token goes there once that address passes
// the same checks as the built-in one; the device token, and taking the meeting over, only when the journal
// names the built-in address. A folder that a capture of this run (or another pass) works on is skipped, as is
// anything that is not a plain folder, and so is a folder whose lock another process still holds (a killed
// run's FFmpeg still closing its segments): the pass that met it tries it again once the lock is free.
//
// Threads: each pass runs on a detached thread of its own and shares no lock with captures or commands. It
// works on each meeting on a thread of its own, waits for it up to `meeting_budget`, and then goes on with the
// next folder, leaving a meeting that takes longer (a planted folder, a slow service) to finish alone, at most
// four at once: no meeting holds up the others. The finalized events of the meetings done within their budget are
// emitted after the pass has visited every folder, in visiting order; a meeting left running is announced once
// it is done. Every failure inside a pass is absorbed; nothing is written to standard error.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "meeting_recorder/server_client.hpp"

namespace meeting {

inline constexpr const char* meetings_folder_name = "meetings";

// What a pass needs around it; the defaults are the program's.
struct RecoveryEnv {
    std::function<std::expected<std::string, std::string>()> server_url;  // empty: the built-in address
    std::function<std::expected<std::filesystem::path, std::string>()> data_folder;  // empty: the app's
    meeting_recorder::ClientLimits client_limits;
    // How often a pass looks again at the folders it found held.
    std::chrono::milliseconds held_retry_interval{1000};
    // How long a pass waits for one meeting before it goes on with the next, leaving that one to finish on its
    // own thread.
    std::chrono::milliseconds meeting_budget{5000};
};

struct FinalizedMeeting {
    std::string meeting_id;
    std::string token;  // the token under which finalizing succeeded
};

// The meetings folder: the application data folder joined with "meetings" (not created). `data_folder`, when
// given, stands in for the application's (tests place the folder with it).
std::expected<std::filesystem::path, std::string> meetings_dir(
    const framework::App& app,
    const std::function<std::expected<std::filesystem::path, std::string>()>& data_folder = {});

// One pass over `dir`, in listing order; answers the meetings it finalized: those done within their budget in
// visiting order, then those it left running, in visiting order, once they are done (it waits for them). Never
// fails. The folders it left because another process still holds their lock go to `held`, when given.
std::vector<FinalizedMeeting> recover_meetings(const std::filesystem::path& dir, const RecoveryEnv& env = {},
                                               std::vector<std::filesystem::path>* held = nullptr);

// A pass, then for each finalized meeting: its credential deleted, "meeting-event" {finalized} emitted. Then,
// while meetings it left are running or folders it met are held, it announces each left meeting once it is done
// and looks at the held folders again every `held_retry_interval`, finishing each one once its lock is free, in
// the same way; it stops waiting when the program exits.
void run_meeting_recovery(const framework::App& app, const std::filesystem::path& dir, const RecoveryEnv& env = {});

// Starts a pass on a detached thread and returns at once; nothing when the data folder cannot be resolved or
// the thread cannot be started.
void spawn_meeting_recovery(const framework::App& app, RecoveryEnv env = {});

}  // namespace meeting
