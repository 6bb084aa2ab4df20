// The projects store: one folder per screen recording under the projects folder, each with its project.json.
//
// Errors are the texts the page shows: the system's text for file failures ("… (os error N)"), the record
// reader's text for a damaged project.json. The store keeps nothing in memory and takes no lock; its callers
// run one at a time: start-up's repair listing on a thread of its own, the recording commands on the event-loop
// thread once that listing has ended.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_lock.hpp"
#include "projects/project.hpp"

namespace projects {

inline constexpr const char* interrupted_recording_text = "The previous recording process ended unexpectedly";

// The application's local data folder: $XDG_DATA_HOME (else $HOME/.local/share) joined with the application
// identifier. "unknown path" when neither variable gives an absolute folder.
std::expected<std::filesystem::path, std::string> local_data_dir();

// Nothing under the projects folder is reached through a symbolic link: the folder itself, project folders,
// records and temporary files are opened without following one, and a linked entry is left alone.

// `<local data>/projects`, created with its missing parents; a link in its place is refused.
std::expected<std::filesystem::path, std::string> projects_dir(const std::filesystem::path& local_data);
std::expected<std::filesystem::path, std::string> projects_dir();
// Whether the projects folder under `local_data` is a link planted in its place: every projects command refuses
// it with the system's text, while the rest of the program goes on without the projects.
bool projects_dir_is_link(const std::filesystem::path& local_data);

// Removes a project's folder and all it holds; a missing folder counts as removed. A link inside (or in the
// folder's own place) is removed itself, never followed: nothing outside the folder is touched.
std::expected<void, std::string> remove_project_folder(const std::filesystem::path& folder);

// Replaces `<folder>/project.json` atomically (sibling .tmp, flush, rename); creates the folder when missing.
// A folder that is a link is refused.
std::expected<void, std::string> save_project(const std::filesystem::path& folder, const Project& project);

// The lock that a recorder holds on its project's folder for as long as anything may write the media file:
// the program holds it, and so does FFmpeg (it inherits the descriptor), so it is free only once both have
// ended, however they ended (platform/folder_lock.hpp). A listing reads a locked folder as a recording still
// being written.
using FolderLock = platform::FolderLock;

// Locks a project's folder for its recorder. Fails with the system's text when the folder cannot be opened
// (a link in its place included) or when another recorder holds it. The recorder is started with
// platform::folder_holder_mark of this lock in its environment: that mark, and nothing else about the process,
// is how a later run tells its own recorder left behind (end_left_recorders).
std::expected<FolderLock, std::string> lock_recording_folder(const std::filesystem::path& folder);

// Every record under `root`, newest `createdAt` first (ties keep the listing's order). Records left in
// RECORDING by a recording that ended without a stop are repaired and saved: RECOVERABLE when their media file
// (looked for only in the record's own folder) exists, FAILED otherwise. A record whose folder a recorder still
// locks is live and is listed as it is, as is the record in `live_folder` (the recording running now).
//
// `left_behind` is for the start-up listing, which runs before any recording of this run: a folder still locked
// then is written by a recorder the previous run left behind, or held by some other process. When every holder
// is this program's recorder for that folder (it carries the folder's mark), started by an earlier run, the
// folder's name is added to `left_behind` for end_left_recorders. The listing itself never waits for a holder
// nor ends one.
std::expected<std::vector<Project>, std::string> load_projects(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& live_folder = std::nullopt,
    std::vector<std::filesystem::path>* left_behind = nullptr);

// How long a recorder left behind is given at each step of its end.
struct EndLimits {
    // To end by itself once continued: it normally got its one SIGTERM when its program ended, and FFmpeg drops
    // its writes from a second one, so it is not sent another before this has passed.
    std::chrono::milliseconds own{10000};
    std::chrono::milliseconds term{5000};  // after the one SIGTERM sent here, before it is killed
};

// Ends the recorders that an earlier run left writing into the folders `names` of `root` (as load_projects
// found them), then repairs their records as a listing does. Each is continued at once (a paused one is left
// stopped by its program's end), then given `limits.own`, one SIGTERM and `limits.term`, and is killed last.
// A folder whose holders are no longer only such recorders is left as it is. Blocking: it takes seconds.
void end_left_recorders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& names,
                        EndLimits limits = {});

}  // namespace projects
