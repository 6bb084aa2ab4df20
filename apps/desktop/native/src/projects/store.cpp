#include "projects/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "support/files.hpp"

namespace projects {
namespace {

constexpr const char* app_identifier = "dev.ombrel.tarnel";

std::string error_text(const std::error_code& ec) { return support::os_error_text(ec.value()); }

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_data_dir() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / app_identifier;
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / app_identifier;
    return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> projects_dir(const std::filesystem::path& local_data) {
    auto dir = local_data / "projects";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(error_text(ec));
    return dir;
}

std::expected<std::filesystem::path, std::string> projects_dir() {
    auto base = local_data_dir();
    if (!base) return std::unexpected(base.error());
    return projects_dir(*base);
}

std::expected<void, std::string> save_project(const std::filesystem::path& folder, const Project& project) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(error_text(ec));
    auto text = write_project_file(project);
    if (!text) return std::unexpected(text.error());
    return support::replace_file_atomically(folder / "project.json", *text, support::Flush::to_device);
}

std::expected<std::vector<Project>, std::string> load_projects(const std::filesystem::path& root,
                                                               const std::optional<std::filesystem::path>& live_folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return std::unexpected(error_text(ec));

    std::vector<Project> list;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        const auto folder = it->path();
        const auto file = folder / "project.json";
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0) continue;  // plain files and folders without a record

        auto bytes = support::read_file(file);
        if (!bytes) return std::unexpected(bytes.error());
        auto project = read_project_file(*bytes);
        if (!project) return std::unexpected(project.error());

        const bool live = live_folder && same_folder(folder, *live_folder);
        if (project->status == ProjectStatus::RECORDING && !live) {
            struct stat media{};
            project->status = ::stat(project->mediaPath.c_str(), &media) == 0 ? ProjectStatus::RECOVERABLE
                                                                                : ProjectStatus::FAILED;
            project->failure = interrupted_recording_text;
            project->updatedAt = support::UtcDateTime::now();
            if (auto saved = save_project(folder, *project); !saved) return std::unexpected(saved.error());
        }
        list.push_back(std::move(*project));
    }
    if (ec) return std::unexpected(error_text(ec));

    std::stable_sort(list.begin(), list.end(),
                     [](const Project& a, const Project& b) { return a.createdAt > b.createdAt; });
    return list;
}

}  // namespace projects
