// The projects store's system calls: the folders it opens without following links and their listing. One
// implementation per system (store_posix.cpp, store_windows.cpp); the store's rules (what is repaired, the order
// of the listing) live in store.cpp, and records are read, and folders locked, by the support and platform
// libraries.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/folder_lock.hpp"
#include "projects/project.hpp"

namespace projects::os {

// An open folder, reached without following a link.
class Folder {
public:
    Folder() = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    ~Folder();
#ifdef _WIN32
    void* handle = nullptr;       // the folder, held without delete sharing so it cannot be moved meanwhile
    std::filesystem::path path;   // the name it was opened by
#else
    int fd = -1;
#endif
};

std::expected<std::filesystem::path, std::string> local_data_dir();
// Creates `dir` with its missing parents; a link in its place is refused.
std::expected<void, std::string> make_projects_dir(const std::filesystem::path& dir);
// Whether a symbolic link (on Windows a reparse point) stands in `path`'s own place.
bool is_link(const std::filesystem::path& path);

// Opens a project's folder without following a link in its place; with `create`, a missing folder (and its
// missing parents) is made first.
std::expected<Folder, std::string> open_project_folder(const std::filesystem::path& folder, bool create);
// The projects folder, for a listing.
std::expected<Folder, std::string> open_root(const std::filesystem::path& root);
// Calls `f` with the name of each entry of `root`, in the listing's order; an error text from `f` ends the
// listing and is answered, as is the system's text for an entry that cannot be read.
std::expected<void, std::string> for_each_entry(
    const Folder& root, const std::function<std::optional<std::string>(const std::filesystem::path&)>& f);
// An entry that is a folder (not a link), or none.
std::optional<Folder> open_entry(const Folder& root, const std::filesystem::path& name);

enum class EntryRead { read, skipped, failed };
// The record of one entry into `out`: `skipped` when the entry is no folder, is a link, or holds no
// project.json (or a link in its place); `failed` with the reader's text in `out` when the record is there but
// cannot be read (a FIFO, a device or a folder in its place included), or "project.json is too large (over N
// bytes)" when it holds more than project_file_bytes_bound (no more of it is read).
EntryRead read_entry_record(const Folder& root, const std::filesystem::path& name, std::string& out);

// Whether the attributes of `relative` (a path inside `root`, a link in its own place included) can be read.
bool has_attributes(const Folder& root, const std::filesystem::path& relative);

// "project.json is too large (over N bytes)".
std::string record_too_large_text();

// The path of `name` inside `dir`, naming the very folder that was opened where the system allows it.
std::filesystem::path inside(const Folder& dir, const char* name);
// A path that opens `dir` itself again (its lock is taken through it).
std::filesystem::path path_of(const Folder& dir);

// Whether the record's media file is there: only a plain file inside the record's own folder counts, never a
// path elsewhere or a link.
bool media_present(const Folder& dir, const std::filesystem::path& media);

// The recorder lock of `dir` when no recorder holds it; it is held until the answer is dropped.
std::optional<platform::FolderLock> try_lock(const Folder& dir);
// Tries try_lock until it succeeds or `limit` has passed.
std::optional<platform::FolderLock> wait_for_lock(const Folder& dir, std::chrono::milliseconds limit);
// Whether the lock of `dir` is held by nothing but this program's recorders for the folder, started by an
// earlier run: the only holders the program may end.
bool held_by_left_recorders(const Folder& dir);
// Ends those recorders (projects::end_left_recorders says how), as long as they are the only holders; the lock
// once it could be taken.
std::optional<platform::FolderLock> end_left_recorders(const Folder& dir, std::chrono::milliseconds own_limit,
                                                       std::chrono::milliseconds term_limit);

// Removes `path` and everything below it without going through a link; a missing `path` is no error.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace projects::os
