// The screen-recording commands: start, pause, resume and stop a recording; list, delete and reveal projects.
//
// DesktopState holds the one active recording behind a guarded mutex. The commands run on the event-loop
// thread one at a time; the mutex also lets other threads (the update install) see whether a recording runs.
// Every error is a sentence the page shows as it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/recorder.hpp"
#include "projects/project.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"

namespace framework {
class App;
class CommandTable;
}  // namespace framework

namespace lib {

struct ActiveRecording {
    RecorderProcess recorder;
    projects::Project project;
    std::filesystem::path project_dir;
    std::chrono::steady_clock::time_point started;
    bool paused = false;
};

// The projects folder as it was when listed: anything created, removed or renamed in it since changes these.
struct FolderStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};
std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder);

// The listing that start-up's repair pass made, kept for the page's first list_projects a moment later, so that
// thousands of recordings are not read twice in a row.
struct StartListing {
    std::filesystem::path root;
    FolderStamp stamp;  // taken before the listing
    std::vector<projects::Project> projects;
};

// Start-up's repair listing, on a thread of its own so that the window is served meanwhile. Until it has ended
// nothing else may use the projects folder: the repair ends the recorders an earlier run left behind, and would
// take the lock of a recording started meanwhile for one of theirs. So every command that reads or changes the
// folder waits for it first. The listing needs nothing of the event-loop thread, so a wait there only lasts as
// long as the listing.
class StartRepair {
public:
    using Listing =
        std::function<std::expected<std::vector<projects::Project>, std::string>(const std::filesystem::path& root)>;

    StartRepair() = default;
    StartRepair(const StartRepair&) = delete;
    StartRepair& operator=(const StartRepair&) = delete;
    ~StartRepair();  // waits for a listing still running

    // Lists `root` with `listing` on a new thread, the folder's stamp taken first; a listing that succeeds is
    // kept for `wait`. Call once. When the system refuses a thread, the listing runs here.
    void start(std::filesystem::path root, Listing listing);
    // Returns once no listing runs. The first call after a successful listing answers it; later calls nothing.
    std::optional<StartListing> wait();
    // At exit: waits at most `limit` for the listing. False when it still runs; its thread is then let go and
    // must not meet the program's static destructors.
    bool finish(std::chrono::milliseconds limit);
    // How many callers are inside `wait` while the listing runs (tests hold a listing and watch a command wait).
    std::size_t waiting() const;

private:
    struct Shared {
        mutable std::mutex mutex;  // guards the members below
        std::condition_variable ended;
        bool running = false;
        std::size_t waiting = 0;
        std::optional<StartListing> result;
    };
    static void list(Shared& shared, const std::filesystem::path& root, const Listing& listing);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

struct DesktopState {
    support::Guarded<std::optional<ActiveRecording>> active;
    // Taken by the first list_projects; used only while no recording runs and the folder is unchanged, and
    // dropped by every command that changes the folder.
    support::Guarded<std::optional<StartListing>> start_listing;
    StartRepair start_repair;
};

inline constexpr const char* title_required_text = "A recording title between 1 and 160 characters is required";
inline constexpr const char* state_unavailable_text = "Recorder state is unavailable";
inline constexpr const char* already_active_text = "A recording is already active";
inline constexpr const char* no_active_text = "No active recording";
inline constexpr const char* stop_before_delete_text = "Stop the recording before deleting it";
inline constexpr const char* invalid_project_id_text = "Invalid project ID";

// What the commands need from the program around them; the framework provides it (see recording_env), tests
// provide their own.
struct RecordingEnv {
    std::function<std::expected<std::filesystem::path, std::string>()> projects_dir;
    std::function<std::expected<void, std::string>(std::string_view event, support::json::Value payload)> emit;
    std::function<std::expected<RecorderProcess, std::string>(const CaptureOptions&, const std::filesystem::path&)>
        spawn = [](const CaptureOptions& options, const std::filesystem::path& output) {
            return spawn_screen_recorder(options, output);
        };
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;
    std::chrono::milliseconds stop_limit{3000};  // how long FFmpeg may take to finish after Stop
};

std::expected<std::vector<projects::Project>, std::string> list_projects(const RecordingEnv& env, DesktopState& state);
std::expected<projects::Project, std::string> start_recording(const RecordingEnv& env, DesktopState& state,
                                                              const CaptureOptions& options);
std::expected<void, std::string> pause_recording(DesktopState& state);
std::expected<void, std::string> resume_recording(DesktopState& state);
std::expected<projects::Project, std::string> stop_recording(const RecordingEnv& env, DesktopState& state);
std::expected<void, std::string> delete_project(const RecordingEnv& env, DesktopState& state,
                                                const std::string& project_id);
std::expected<void, std::string> reveal_project(const RecordingEnv& env, const std::string& project_id);
// The commands above that use the projects folder (all but pause and resume, which only act on a recording
// that start_recording began) first wait for start-up's repair listing; this one too.
std::expected<void, std::string> reveal_project(const RecordingEnv& env, DesktopState& state,
                                                const std::string& project_id);

// The program is ending (its window closed) while a recording runs. FFmpeg does not end when its standard
// input closes, so without a stop it would go on recording, unowned, until the disk is full. Finishes the
// recording as `stop_recording` does, without events (the page is gone); the record is saved READY or FAILED.
// Does nothing when no recording is active or the recorder state is unavailable.
void stop_recording_at_exit(DesktopState& state);

// The environment of a running application: its local data folder, its events, FFmpeg, xdg-open.
RecordingEnv recording_env(const framework::App& app);

// Registers the eight screen-recorder commands (the seven above and capture_capabilities).
void register_recording_commands(framework::CommandTable& table);

}  // namespace lib
