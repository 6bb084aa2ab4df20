#include "projects/store.hpp"

#include <algorithm>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include "projects/store_os.hpp"
#include "support/files.hpp"

namespace projects {
namespace {

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

std::expected<void, std::string> write_record(const os::Folder& dir, const Project& project) {
    auto text = write_project_file(project);
    if (!text) return std::unexpected(text.error());
    return support::replace_file_atomically(os::inside(dir, "project.json"), *text, support::Flush::to_device);
}

// A record left in RECORDING whose folder nothing writes any more: judged from its media file, and saved.
std::expected<void, std::string> repair(const os::Folder& dir, Project& project) {
    project.status = os::media_present(dir, project.mediaPath) ? ProjectStatus::RECOVERABLE : ProjectStatus::FAILED;
    project.failure = interrupted_recording_text;
    project.updatedAt = support::UtcDateTime::now();
    return write_record(dir, project);
}

}  // namespace

std::string os::record_too_large_text() {
    return "project.json is too large (over " + std::to_string(project_file_bytes_bound) + " bytes)";
}

os::EntryRead os::read_entry_record(const os::Folder& root, const std::filesystem::path& name, std::string& out) {
    const std::filesystem::path relative = name / "project.json";
    auto file = support::open_for_reading_beneath(os::inside(root, ""), relative);
    if (!file) {
        // A record that is not there, or a link in its place or on the way, is no record; one whose
        // attributes cannot be read either (a folder that may not be searched).
        if (file.error().kind != support::OpenFailure::Kind::other || !os::has_attributes(root, relative))
            return os::EntryRead::skipped;
        out = std::move(file.error().text);
        return os::EntryRead::failed;
    }
    auto bytes = file->read_within(project_file_bytes_bound);
    if (!bytes) {
        out = std::move(bytes.error());
        return os::EntryRead::failed;
    }
    if (!*bytes) {
        out = os::record_too_large_text();
        return os::EntryRead::failed;
    }
    out = std::move(**bytes);
    return os::EntryRead::read;
}

std::optional<FolderLock> os::try_lock(const os::Folder& dir) {
    auto lock = platform::lock_folder(os::path_of(dir));
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

std::optional<FolderLock> os::wait_for_lock(const os::Folder& dir, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto lock = os::try_lock(dir)) return lock;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::expected<FolderLock, std::string> lock_recording_folder(const std::filesystem::path& folder) {
    auto lock = platform::lock_folder(folder);
    if (!lock) return std::unexpected(std::move(lock.error().text));
    return std::move(*lock);
}

std::expected<std::filesystem::path, std::string> local_data_dir() { return os::local_data_dir(); }

std::expected<std::filesystem::path, std::string> projects_dir(const std::filesystem::path& local_data) {
    auto dir = local_data / "projects";
    if (auto made = os::make_projects_dir(dir); !made) return std::unexpected(made.error());
    return dir;
}

bool projects_dir_is_link(const std::filesystem::path& local_data) { return os::is_link(local_data / "projects"); }

std::expected<std::filesystem::path, std::string> projects_dir() {
    auto base = local_data_dir();
    if (!base) return std::unexpected(base.error());
    return projects_dir(*base);
}

std::expected<void, std::string> remove_project_folder(const std::filesystem::path& folder) {
    return os::remove_tree(folder);
}

std::expected<void, std::string> save_project(const std::filesystem::path& folder, const Project& project) {
    auto dir = os::open_project_folder(folder, true);
    if (!dir) return std::unexpected(dir.error());
    return write_record(*dir, project);
}

std::expected<std::vector<Project>, std::string> load_projects(const std::filesystem::path& root,
                                                               const std::optional<std::filesystem::path>& live_folder,
                                                               std::vector<std::filesystem::path>* left_behind) {
    auto root_dir = os::open_root(root);
    if (!root_dir) return std::unexpected(root_dir.error());

    std::vector<std::filesystem::path> names;
    auto listed = os::for_each_entry(*root_dir, [&](const std::filesystem::path& name) -> std::optional<std::string> {
        names.push_back(name);
        return std::nullopt;
    });
    if (!listed) return std::unexpected(listed.error());

    // Every record is read and parsed first, on several threads when there are many (with thousands of
    // recordings this is most of a start-up's listing); what follows goes through them in the listing's order,
    // so the first bad record in that order is the one answered and repairs happen as before.
    struct Entry {
        os::EntryRead read = os::EntryRead::skipped;
        std::expected<Project, std::string> project = std::unexpected(std::string());
    };
    std::vector<Entry> entries(names.size());
    auto read_range = [&](std::size_t from, std::size_t to) {
        std::string bytes;
        for (std::size_t i = from; i < to; ++i) {
            // A linked entry, or one that is no folder, is left alone: neither read nor written.
            Entry& e = entries[i];
            e.read = os::read_entry_record(*root_dir, names[i], bytes);
            if (e.read == os::EntryRead::failed) e.project = std::unexpected(bytes);
            if (e.read == os::EntryRead::read) e.project = read_project_file(bytes);
        }
    };
    constexpr std::size_t per_thread = 1024;
    const std::size_t threads =
        std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()), names.size() / per_thread});
    if (threads <= 1) {
        read_range(0, names.size());
    } else {
        std::vector<std::thread> workers;
        const std::size_t step = (names.size() + threads - 1) / threads;
        try {
            for (std::size_t from = 0; from < names.size(); from += step)
                workers.emplace_back(read_range, from, std::min(names.size(), from + step));
        } catch (const std::system_error&) {
            // No thread to be had: what is left is read here.
            const std::size_t from = workers.size() * step;
            for (auto& w : workers) w.join();
            workers.clear();
            read_range(from, names.size());
        }
        for (auto& w : workers) w.join();
    }

    std::vector<Project> list;
    list.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        Entry& e = entries[i];
        const std::filesystem::path& name = names[i];
        if (e.read == os::EntryRead::skipped) continue;
        if (!e.project) return std::unexpected(std::move(e.project.error()));
        auto& project = e.project;
        if (project->status != ProjectStatus::RECORDING) {
            list.push_back(std::move(*project));
            continue;
        }

        // Only a record left in RECORDING needs its folder: its lock, its media file, its repair.
        auto dir = os::open_entry(*root_dir, name);
        if (!dir) continue;
        // A locked folder is still being written. At start-up that can only be an earlier run's recorder, which
        // is ended apart from the listing, or another process, which is left to itself.
        if (live_folder && same_folder(root / name, *live_folder)) {
            // The recording running now.
        } else if (auto lock = os::try_lock(*dir)) {
            if (auto saved = repair(*dir, *project); !saved) return std::unexpected(saved.error());
        } else if (left_behind && os::held_by_left_recorders(*dir)) {
            left_behind->push_back(name);
        }
        list.push_back(std::move(*project));
    }

    // Newest first. The positions are sorted, not the records: each record then moves once instead of about
    // log2(n) times, which shows with thousands of them.
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return list[a].createdAt > list[b].createdAt; });
    std::vector<Project> sorted;
    sorted.reserve(list.size());
    for (std::size_t i : order) sorted.push_back(std::move(list[i]));
    return sorted;
}

void end_left_recorders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& names,
                        EndLimits limits) {
    auto root_dir = os::open_root(root);
    if (!root_dir) return;
    auto recording = [&](const std::filesystem::path& name) -> std::optional<Project> {
        std::string bytes;
        if (os::read_entry_record(*root_dir, name, bytes) != os::EntryRead::read) return std::nullopt;
        auto project = read_project_file(bytes);
        if (!project || project->status != ProjectStatus::RECORDING) return std::nullopt;
        return std::move(*project);
    };
    // One after the other: a run leaves at most one recording behind.
    for (const auto& name : names) {
        auto dir = os::open_entry(*root_dir, name);
        auto project = recording(name);
        if (!dir || !project) continue;
        auto lock = os::try_lock(*dir);
        if (!lock) lock = os::end_left_recorders(*dir, limits.own, limits.term);
        if (!lock) continue;
        // Read again under the lock: a listing may have repaired it meanwhile.
        if (auto now = recording(name)) (void)repair(*dir, *now);
    }
}

}  // namespace projects
