// The projects store on Windows: folders opened as themselves (never through a reparse point) and held without
// delete sharing while they are used, so their names cannot be moved elsewhere meanwhile. The recorder's lock is
// platform::lock_folder's (folder_lock_windows.cpp says how it passes to FFmpeg).
#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "projects/store_os.hpp"
#include "support/files.hpp"

namespace projects::os {
namespace {

constexpr const wchar_t* app_identifier = L"dev.ombrel.tarnel";

std::unexpected<std::string> failure(DWORD code) { return std::unexpected(support::os_error_text(static_cast<int>(code))); }
std::unexpected<std::string> last_failure() { return failure(GetLastError()); }

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// A folder itself, never what a reparse point (a link or junction) in its place leads to. No delete sharing:
// while it is open, the folder cannot be renamed or replaced.
std::expected<Folder, std::string> open_folder(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_failure();
    Folder folder;
    folder.handle = h;
    folder.path = path;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return last_failure();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return failure(ERROR_CANT_RESOLVE_FILENAME);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return failure(ERROR_DIRECTORY);
    return folder;
}

// Creates `path` and its missing parents.
std::expected<void, std::string> make_folders(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return {};  // whatever it is, opening it tells
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto made = make_folders(parent); !made) return made;
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return last_failure();
    return {};
}

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), path(std::move(other.path)) {}

Folder::~Folder() {
    if (handle) CloseHandle(handle);
}

std::expected<std::filesystem::path, std::string> local_data_dir() {
    wchar_t* known = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known);
    std::filesystem::path base;
    if (SUCCEEDED(found) && known) base = known;
    CoTaskMemFree(known);
    if (base.empty()) return std::unexpected(std::string("unknown path"));
    return base / app_identifier;
}

std::expected<void, std::string> make_projects_dir(const std::filesystem::path& dir) {
    if (auto made = make_folders(dir); !made) return made;
    // A link planted in its place would take every recording, record and deletion somewhere else.
    auto opened = open_folder(dir);
    if (!opened) return std::unexpected(opened.error());
    return {};
}

bool is_link(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::filesystem::path inside(const Folder& dir, const char* name) { return dir.path / name; }

std::filesystem::path path_of(const Folder& dir) { return dir.path; }

std::expected<Folder, std::string> open_project_folder(const std::filesystem::path& folder, bool create) {
    if (create) {
        if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
    }
    return open_folder(folder);
}

std::expected<Folder, std::string> open_root(const std::filesystem::path& root) { return open_folder(root); }

std::expected<void, std::string> for_each_entry(
    const Folder& root, const std::function<std::optional<std::string>(const std::filesystem::path&)>& f) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileExW((root.path / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return {};
        return last_failure();
    }
    std::optional<std::string> stop;
    DWORD code = ERROR_NO_MORE_FILES;
    do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        if ((stop = f(std::filesystem::path(name)))) break;
    } while (FindNextFileW(search, &entry) || ((code = GetLastError()), false));
    FindClose(search);
    if (stop) return std::unexpected(std::move(*stop));
    if (code != ERROR_NO_MORE_FILES) return failure(code);
    return {};
}

std::optional<Folder> open_entry(const Folder& root, const std::filesystem::path& name) {
    auto dir = open_folder(root.path / name);
    if (!dir) return std::nullopt;
    return std::move(*dir);
}

bool has_attributes(const Folder& root, const std::filesystem::path& relative) {
    return GetFileAttributesW((root.path / relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool media_present(const Folder& dir, const std::filesystem::path& media) {
    if (!media.has_filename() || media.filename() == "." || media.filename() == "..") return false;
    auto named = open_folder(media.parent_path());
    if (!named || !same_file(dir.handle, named->handle)) return false;
    Handle file(CreateFileW((dir.path / media.filename()).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return file.ok() && GetFileInformationByHandle(file.h, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// FFmpeg cannot outlive the run that started it here: every child is in a job that ends it with the program.
// A lock still held is that run's last moment or a process of another kind; nothing is ended, the lock is
// only waited for.
bool held_by_left_recorders(const Folder&) { return true; }

std::optional<platform::FolderLock> end_left_recorders(const Folder& dir, std::chrono::milliseconds own_limit,
                                                       std::chrono::milliseconds term_limit) {
    return wait_for_lock(dir, own_limit + term_limit);
}

namespace {

// Removes one entry whose attributes are known: a reparse point (junction, symbolic link) is removed as
// itself, a folder is emptied first, a read-only file loses that mark.
DWORD remove_entry(const std::wstring& path, DWORD attributes) {
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND) return code;
        } else {
            DWORD failed = ERROR_SUCCESS;
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                failed = remove_entry(path + L"\\" + name, found.dwFileAttributes);
            } while (failed == ERROR_SUCCESS && FindNextFileW(search, &found));
            const DWORD code = failed == ERROR_SUCCESS ? GetLastError() : failed;
            FindClose(search);
            if (failed != ERROR_SUCCESS) return failed;
            if (code != ERROR_NO_MORE_FILES) return code;
        }
    }
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    const BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return removed ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

// std::filesystem::remove_all in mingw's libstdc++ cannot tell a junction from a folder and would empty the
// folder it leads to; this walk never enters one.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return failure(code);
    }
    if (const DWORD code = remove_entry(path.native(), attributes); code != ERROR_SUCCESS) return failure(code);
    return {};
}

}  // namespace projects::os
