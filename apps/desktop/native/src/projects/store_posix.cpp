// The projects store on Linux: folders opened with O_NOFOLLOW and reached through /proc/self/fd, so that
// records (read by support::open_for_reading_beneath) and the recorder's lock (platform::lock_folder) are found
// in the very folder that was opened.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "projects/store_os.hpp"
#include "support/files.hpp"

namespace projects::os {
namespace {

constexpr const char* app_identifier = "dev.ombrel.tarnel";

std::string error_text(const std::error_code& ec) { return support::os_error_text(ec.value()); }
std::unexpected<std::string> os_failure(int errnum) { return std::unexpected(support::os_error_text(errnum)); }

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Folder folder_of(int fd) {
    Folder f;
    f.fd = fd;
    return f;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Folder::Folder(Folder&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Folder::~Folder() {
    if (fd >= 0) ::close(fd);
}

std::expected<std::filesystem::path, std::string> local_data_dir() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / app_identifier;
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / app_identifier;
    return std::unexpected(std::string("unknown path"));
}

std::expected<void, std::string> make_projects_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(error_text(ec));
    // A link planted in its place would take every recording, record and deletion somewhere else.
    if (std::filesystem::is_symlink(dir, ec)) return os_failure(ELOOP);
    return {};
}

bool is_link(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A path that names the very folder `dir` was opened on, whatever happens to its name meanwhile.
std::filesystem::path inside(const Folder& dir, const char* name) {
    return std::filesystem::path("/proc/self/fd") / std::to_string(dir.fd) / name;
}

// The magic link stands before the last step: opening the path follows it, even with O_NOFOLLOW.
std::filesystem::path path_of(const Folder& dir) { return inside(dir, "."); }

std::expected<Folder, std::string> open_project_folder(const std::filesystem::path& folder, bool create) {
    const auto parent = folder.parent_path().empty() ? std::filesystem::path(".") : folder.parent_path();
    Fd up(::open(parent.c_str(), folder_flags));
    if (up.fd < 0 && errno == ENOENT && create) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(error_text(ec));
        up.fd = ::open(parent.c_str(), folder_flags);
    }
    if (up.fd < 0) return os_failure(errno);
    const auto name = folder.filename();
    int dir = ::openat(up.fd, name.c_str(), folder_flags);
    if (dir < 0 && errno == ENOENT && create) {
        if (::mkdirat(up.fd, name.c_str(), 0755) != 0 && errno != EEXIST) return os_failure(errno);
        dir = ::openat(up.fd, name.c_str(), folder_flags);
    }
    if (dir < 0) {
        // A link in the folder's place reads as "not a directory" when opened as one; say what it is.
        const int failure = errno;
        struct stat st{};
        if (::fstatat(up.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return os_failure(ELOOP);
        return os_failure(failure);
    }
    return folder_of(dir);
}

std::expected<Folder, std::string> open_root(const std::filesystem::path& root) {
    const int fd = ::open(root.c_str(), folder_flags);
    if (fd < 0) return os_failure(errno);
    return folder_of(fd);
}

std::expected<void, std::string> for_each_entry(
    const Folder& root, const std::function<std::optional<std::string>(const std::filesystem::path&)>& f) {
    std::error_code ec;
    std::filesystem::directory_iterator it(inside(root, ""), ec);
    if (ec) return std::unexpected(error_text(ec));
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        if (auto stop = f(it->path().filename())) return std::unexpected(std::move(*stop));
    }
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

std::optional<Folder> open_entry(const Folder& root, const std::filesystem::path& name) {
    const int fd = ::openat(root.fd, name.c_str(), folder_flags);
    if (fd < 0) return std::nullopt;
    return folder_of(fd);
}

bool has_attributes(const Folder& root, const std::filesystem::path& relative) {
    struct stat st{};
    return ::fstatat(root.fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Whether `path` names an entry of the folder `dir` itself (never one reached elsewhere).
bool names_entry_of(const Folder& dir, const std::filesystem::path& path) {
    if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return false;
    struct stat own{}, named{};
    if (::fstat(dir.fd, &own) != 0 || ::stat(path.parent_path().c_str(), &named) != 0) return false;
    return own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

// The holders of `dir`'s lock when every one is a recorder an earlier run left behind, else none. The program
// starts its recorder with the folder's holder mark (recorder.cpp); one that this run started is its child, one
// an earlier run started has lost its parent with that run.
std::optional<std::vector<pid_t>> left_recorders(const Folder& dir) {
    const auto holders = platform::folder_lock_holders(path_of(dir));
    if (holders.empty()) return std::nullopt;
    std::vector<pid_t> pids;
    for (const auto& holder : holders) {
        if (!holder.marked || holder.parent == ::getpid()) return std::nullopt;
        pids.push_back(static_cast<pid_t>(holder.pid));
    }
    return pids;
}

}  // namespace

bool media_present(const Folder& dir, const std::filesystem::path& media) {
    struct stat file{};
    return names_entry_of(dir, media) &&
           ::fstatat(dir.fd, media.filename().c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode);
}

bool held_by_left_recorders(const Folder& dir) { return left_recorders(dir).has_value(); }

// A recorder left behind normally has the one SIGTERM its program's end sent it, pending when it was paused.
// Each step signals only while the holders are still all such recorders, so no other process is ever ended.
std::optional<platform::FolderLock> end_left_recorders(const Folder& dir, std::chrono::milliseconds own_limit,
                                                       std::chrono::milliseconds term_limit) {
    const std::pair<int, std::chrono::milliseconds> steps[] = {
        {SIGCONT, own_limit}, {SIGTERM, term_limit}, {SIGKILL, std::chrono::seconds(2)}};
    for (const auto& [signal, limit] : steps) {
        auto recorders = left_recorders(dir);
        if (!recorders) return try_lock(dir);
        for (pid_t pid : *recorders) ::kill(pid, signal);
        if (auto lock = wait_for_lock(dir, limit)) return lock;
    }
    return std::nullopt;
}

// libstdc++'s remove_all reads entries with lstat here: a symbolic link is unlinked, never entered.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(support::os_error_text(ec.value()));
    return {};
}

}  // namespace projects::os
