// The projects store on Linux: folders opened with O_NOFOLLOW and reached through /proc/self/fd, records
// resolved by the kernel with links refused (openat2), and the recorder's lock (a flock on the folder itself,
// which FFmpeg shares through its inherited descriptor) tested on the folder's own descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// Reads the rest of `fd` into `out` (emptied first), sized by the file's length so one read usually does. A
// record holds at most project_file_bytes_bound: one byte more tells a larger file (errno EFBIG), and no
// more than that is read, whatever size the file claims.
bool read_whole(int fd, std::string& out) {
    out.clear();
    constexpr std::size_t most = project_file_bytes_bound;
    struct stat st{};
    std::size_t want = 4096;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), most)) + 1;
    while (true) {
        const std::size_t had = out.size();
        if (had > most) {
            errno = EFBIG;
            return false;
        }
        want = std::min(want, most + 1 - had);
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

bool flock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The processes (other than this one) holding a lock through an open descriptor of the folder `dir`.
std::vector<pid_t> lock_holders(const Folder& dir) {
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

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : fd(std::exchange(other.fd, -1)), beneath(other.beneath.load(std::memory_order_relaxed)) {}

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

// With `beneath` the path is resolved by the kernel in one call, links refused on the way; it is cleared when
// the kernel cannot do that, and the entry is then opened step by step.
EntryRead read_entry_record(Folder& root, const std::filesystem::path& name, std::string& out) {
    if (root.beneath) {
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string path = name.native() + "/project.json";
        Fd file(static_cast<int>(::syscall(SYS_openat2, root.fd, path.c_str(), &how, sizeof how)));
        if (file.fd >= 0) {
            if (read_whole(file.fd, out)) return EntryRead::read;
            out = errno == EFBIG ? record_too_large_text() : support::os_error_text(errno);
            return EntryRead::failed;
        }
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return EntryRead::skipped;
        if (errno == ENOSYS || errno == E2BIG || errno == EPERM) root.beneath = false;
        // Anything else (no permission on the folder or on the file, a rename under way) is told apart below.
    }
    Fd dir(::openat(root.fd, name.c_str(), folder_flags));
    if (dir.fd < 0) return EntryRead::skipped;
    struct stat st{};
    if (::fstatat(dir.fd, "project.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return EntryRead::skipped;
    Fd file(::openat(dir.fd, "project.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd >= 0 && read_whole(file.fd, out)) return EntryRead::read;
    out = errno == EFBIG ? record_too_large_text() : support::os_error_text(errno);
    return EntryRead::failed;
}

namespace {

// Whether `path` names an entry of the folder `dir` itself (never one reached elsewhere).
bool names_entry_of(const Folder& dir, const std::filesystem::path& path) {
    if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return false;
    struct stat own{}, named{};
    if (::fstat(dir.fd, &own) != 0 || ::stat(path.parent_path().c_str(), &named) != 0) return false;
    return own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

// The program's recorder is FFmpeg started with the folder's media file as its output, its last argument. One
// that this run started is its child; one an earlier run started has lost its parent with that run.
bool left_recorder(pid_t pid, const Folder& dir, const std::filesystem::path& media) {
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    auto stat = support::read_file(proc / "stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    // After the name: the state, then the parent's id.
    const auto parent_at = stat->find(' ', close + 2);
    if (parent_at == std::string::npos || std::atol(stat->c_str() + parent_at + 1) == ::getpid()) return false;
    auto comm = support::read_file(proc / "comm");
    if (!comm || *comm != "ffmpeg\n") return false;
    auto cmdline = support::read_file(proc / "cmdline");
    if (!cmdline || cmdline->size() < 2 || cmdline->back() != '\0') return false;
    cmdline->pop_back();
    std::filesystem::path output = cmdline->substr(cmdline->rfind('\0') + 1);
    if (output.is_relative()) output = proc / "cwd" / output;
    return output.filename() == media.filename() && names_entry_of(dir, media) && names_entry_of(dir, output);
}

// The holders of `dir`'s lock when every one is a recorder an earlier run left behind, else none.
std::optional<std::vector<pid_t>> left_recorders(const Folder& dir, const std::filesystem::path& media) {
    auto holders = lock_holders(dir);
    if (holders.empty()) return std::nullopt;
    for (pid_t pid : holders) {
        if (!left_recorder(pid, dir, media)) return std::nullopt;
    }
    return holders;
}

}  // namespace

bool media_present(const Folder& dir, const std::filesystem::path& media) {
    struct stat file{};
    return names_entry_of(dir, media) &&
           ::fstatat(dir.fd, media.filename().c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode);
}

bool try_lock(Folder& dir) { return flock_now(dir.fd); }

bool held_by_left_recorders(const Folder& dir, const std::filesystem::path& media) {
    return left_recorders(dir, media).has_value();
}

// A recorder left behind normally has the one SIGTERM its program's end sent it, pending when it was paused.
// Each step signals only while the holders are still all such recorders, so no other process is ever ended.
bool end_left_recorders(Folder& dir, const std::filesystem::path& media, std::chrono::milliseconds own_limit,
                        std::chrono::milliseconds term_limit) {
    const std::pair<int, std::chrono::milliseconds> steps[] = {
        {SIGCONT, own_limit}, {SIGTERM, term_limit}, {SIGKILL, std::chrono::seconds(2)}};
    for (const auto& [signal, limit] : steps) {
        auto recorders = left_recorders(dir, media);
        if (!recorders) return try_lock(dir);
        for (pid_t pid : *recorders) ::kill(pid, signal);
        if (wait_for_lock(dir, limit)) return true;
    }
    return false;
}

// libstdc++'s remove_all reads entries with lstat here: a symbolic link is unlinked, never entered.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(support::os_error_text(ec.value()));
    return {};
}

}  // namespace projects::os
