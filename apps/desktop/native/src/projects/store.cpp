#include "projects/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "support/files.hpp"

namespace projects {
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

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A path that names the very folder `dir` was opened on, whatever happens to its name meanwhile.
std::filesystem::path through(const Fd& dir, const char* name) {
    return std::filesystem::path("/proc/self/fd") / std::to_string(dir.fd) / name;
}

// Opens a project's folder without following a link in its place; its parent (the projects folder) is not
// followed either. With `create`, a missing folder is made first.
std::expected<Fd, std::string> open_project_folder(const std::filesystem::path& folder, bool create) {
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
    Fd dir(::openat(up.fd, name.c_str(), folder_flags));
    if (dir.fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(up.fd, name.c_str(), 0755) != 0 && errno != EEXIST) return os_failure(errno);
        dir.fd = ::openat(up.fd, name.c_str(), folder_flags);
    }
    if (dir.fd < 0) {
        // A link in the folder's place reads as "not a directory" when opened as one; say what it is.
        const int failure = errno;
        struct stat st{};
        if (::fstatat(up.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return os_failure(ELOOP);
        return os_failure(failure);
    }
    return dir;
}

std::expected<void, std::string> write_record(const Fd& dir, const Project& project) {
    auto text = write_project_file(project);
    if (!text) return std::unexpected(text.error());
    return support::replace_file_atomically(through(dir, "project.json"), *text, support::Flush::to_device);
}

// Reads the rest of `fd` into `out` (emptied first), sized by the file's length so one read usually does.
bool read_whole(int fd, std::string& out) {
    out.clear();
    struct stat st{};
    std::size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    while (true) {
        const std::size_t had = out.size();
        out.resize(had + want);
        const ssize_t n = ::read(fd, out.data() + had, want);
        if (n < 0) {
            out.resize(had);
            if (errno == EINTR) continue;
            return false;
        }
        out.resize(had + static_cast<std::size_t>(n));
        if (n == 0) return true;
        // Shorter than asked: the end of a file whose length we knew; else the file grew, read on.
        if (static_cast<std::size_t>(n) < want && st.st_size > 0) return true;
        want = std::max<std::size_t>(want, 4096);
    }
}

enum class EntryRead { read, skipped, failed };

// The record of one entry of the projects folder into `out`: `skipped` when the entry is no folder, is a
// link, or holds no project.json (or a link in its place); `failed` with the system's text in `out` when the
// record is there but cannot be read. With `beneath` the path is resolved by the kernel in one call, links
// refused on the way; it is cleared when the kernel cannot do that, and the entry is then opened step by step.
EntryRead read_entry_record(const Fd& root, const std::filesystem::path& name, bool& beneath, std::string& out) {
    if (beneath) {
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string path = name.native() + "/project.json";
        Fd file(static_cast<int>(::syscall(SYS_openat2, root.fd, path.c_str(), &how, sizeof how)));
        if (file.fd >= 0) {
            if (read_whole(file.fd, out)) return EntryRead::read;
            out = support::os_error_text(errno);
            return EntryRead::failed;
        }
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return EntryRead::skipped;
        if (errno == ENOSYS || errno == E2BIG || errno == EPERM) beneath = false;
        // Anything else (no permission on the folder or on the file, a rename under way) is told apart below.
    }
    Fd dir(::openat(root.fd, name.c_str(), folder_flags));
    if (dir.fd < 0) return EntryRead::skipped;
    struct stat st{};
    if (::fstatat(dir.fd, "project.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return EntryRead::skipped;
    Fd file(::openat(dir.fd, "project.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd >= 0 && read_whole(file.fd, out)) return EntryRead::read;
    out = support::os_error_text(errno);
    return EntryRead::failed;
}

// Whether the record's media file is there: only a plain file inside the record's own folder counts, never a
// path elsewhere or a link.
bool media_present(const Fd& dir, const std::filesystem::path& media) {
    if (!media.has_filename() || media.filename() == "." || media.filename() == "..") return false;
    struct stat own{}, named{}, file{};
    if (::fstat(dir.fd, &own) != 0 || ::stat(media.parent_path().c_str(), &named) != 0) return false;
    if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) return false;
    return ::fstatat(dir.fd, media.filename().c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode);
}

bool try_lock(const Fd& dir) {
    while (::flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The processes holding a lock through an open descriptor of the folder `dir`: the recorders of that folder.
std::vector<pid_t> lock_holders(const Fd& dir) {
    std::vector<pid_t> holders;
    struct stat own{};
    if (::fstat(dir.fd, &own) != 0) return holders;
    std::error_code ec;
    for (std::filesystem::directory_iterator procs("/proc", ec), end; !ec && procs != end; procs.increment(ec)) {
        const std::string pid_text = procs->path().filename();
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        if (pid == ::getpid()) continue;
        std::error_code fd_ec;
        for (std::filesystem::directory_iterator fds(procs->path() / "fd", fd_ec); !fd_ec && fds != end;
             fds.increment(fd_ec)) {
            struct stat target{};
            if (::stat(fds->path().c_str(), &target) != 0 || target.st_dev != own.st_dev ||
                target.st_ino != own.st_ino)
                continue;
            auto info = support::read_file(procs->path() / "fdinfo" / fds->path().filename());
            if (info && info->find("lock:") != std::string::npos) {
                holders.push_back(pid);
                break;
            }
        }
    }
    return holders;
}

bool wait_for_lock(const Fd& dir, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!try_lock(dir)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ends what an earlier run left writing into `dir`, so its file is final. A paused recorder is stopped with
// its parent-death SIGTERM pending: continuing it lets that signal finish the file.
bool end_left_writers(const Fd& dir, std::chrono::milliseconds limit) {
    for (pid_t pid : lock_holders(dir)) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGTERM);
    }
    if (wait_for_lock(dir, limit)) return true;
    for (pid_t pid : lock_holders(dir)) ::kill(pid, SIGKILL);
    return wait_for_lock(dir, std::chrono::seconds(2));
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderLock, std::string> lock_recording_folder(const std::filesystem::path& folder) {
    auto dir = open_project_folder(folder, false);
    if (!dir) return std::unexpected(dir.error());
    if (!try_lock(*dir)) return os_failure(errno);
    return FolderLock(std::exchange(dir->fd, -1));
}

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
    // A link planted in its place would take every recording, record and deletion somewhere else.
    if (std::filesystem::is_symlink(dir, ec)) return os_failure(ELOOP);
    return dir;
}

std::expected<std::filesystem::path, std::string> projects_dir() {
    auto base = local_data_dir();
    if (!base) return std::unexpected(base.error());
    return projects_dir(*base);
}

std::expected<void, std::string> save_project(const std::filesystem::path& folder, const Project& project) {
    auto dir = open_project_folder(folder, true);
    if (!dir) return std::unexpected(dir.error());
    return write_record(*dir, project);
}

std::expected<std::vector<Project>, std::string> load_projects(const std::filesystem::path& root,
                                                               const std::optional<std::filesystem::path>& live_folder,
                                                               std::chrono::milliseconds writers_limit) {
    Fd root_dir(::open(root.c_str(), folder_flags));
    if (root_dir.fd < 0) return os_failure(errno);
    std::error_code ec;
    std::filesystem::directory_iterator it(through(root_dir, ""), ec);
    if (ec) return std::unexpected(error_text(ec));

    std::vector<Project> list;
    std::string bytes;
    bool beneath = true;  // the kernel resolves a record's path with links refused in one call
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        const auto name = it->path().filename();
        // A linked entry, or one that is no folder, is left alone: neither read nor written.
        auto read = read_entry_record(root_dir, name, beneath, bytes);
        if (read == EntryRead::skipped) continue;
        if (read == EntryRead::failed) return std::unexpected(bytes);
        auto project = read_project_file(bytes);
        if (!project) return std::unexpected(project.error());
        if (project->status != ProjectStatus::RECORDING) {
            list.push_back(std::move(*project));
            continue;
        }

        // Only a record left in RECORDING needs its folder: its lock, its media file, its repair.
        Fd dir(::openat(root_dir.fd, name.c_str(), folder_flags));
        if (dir.fd < 0) continue;
        // A locked folder is still being written; at start-up that can only be an earlier run's recorder.
        auto interrupted = [&] {
            if (live_folder && same_folder(root / name, *live_folder)) return false;
            if (try_lock(dir)) return true;
            return writers_limit.count() > 0 && end_left_writers(dir, writers_limit);
        };
        if (interrupted()) {
            project->status = media_present(dir, project->mediaPath) ? ProjectStatus::RECOVERABLE
                                                                       : ProjectStatus::FAILED;
            project->failure = interrupted_recording_text;
            project->updatedAt = support::UtcDateTime::now();
            if (auto saved = write_record(dir, *project); !saved) return std::unexpected(saved.error());
        }
        list.push_back(std::move(*project));
    }
    if (ec) return std::unexpected(error_text(ec));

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

}  // namespace projects
