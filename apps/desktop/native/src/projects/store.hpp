// The projects store: one folder per screen recording under the projects folder, each with its project.json.
//
// Errors are the texts the page shows: the system's text for file failures ("… (os error N)"), the record
// reader's text for a damaged project.json. The store keeps nothing in memory and takes no lock; its callers
// (start-up and the recording commands) run one at a time on the event-loop thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "projects/project.hpp"

namespace projects {

inline constexpr const char* interrupted_recording_text = "The previous recording process ended unexpectedly";

// The application's local data folder: $XDG_DATA_HOME (else $HOME/.local/share) joined with the application
// identifier. "unknown path" when neither variable gives an absolute folder.
std::expected<std::filesystem::path, std::string> local_data_dir();

// `<local data>/projects`, created with its missing parents.
std::expected<std::filesystem::path, std::string> projects_dir(const std::filesystem::path& local_data);
std::expected<std::filesystem::path, std::string> projects_dir();

// Replaces `<folder>/project.json` atomically (sibling .tmp, flush, rename); creates the folder when missing.
std::expected<void, std::string> save_project(const std::filesystem::path& folder, const Project& project);

// Every record under `root`, newest `createdAt` first (ties keep the listing's order). Records left in
// RECORDING by a recording that ended without a stop are repaired and saved: RECOVERABLE when their media file
// exists, FAILED otherwise. `live_folder`, when given, is the folder of the recording running now: its record
// is listed as it is and never repaired.
std::expected<std::vector<Project>, std::string> load_projects(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& live_folder = std::nullopt);

}  // namespace projects
