#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "support/files.hpp"

extern char** environ;

namespace support {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

struct Pipe {
    int read = -1, write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

std::expected<void, std::string> make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    p.read = fds[0];
    p.write = fds[1];
    return {};
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

std::expected<void, std::string> Child::write_stdin(std::string_view bytes) {
    if (in_ < 0) return std::unexpected(os_error_text(EBADF));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void Child::close_stdin() { close_fd(in_); }

std::string Child::read_all_stdout() {
    std::string out;
    if (out_ < 0) return out;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) status_ = decode(raw);
    else if (r < 0 && errno == ECHILD) status_ = ExitStatus{};
    return status_;
}

ExitStatus Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return ExitStatus{};
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode(raw) : ExitStatus{};
    return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto s = try_wait()) return s;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(step);
    }
}

void Child::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
    Pipe in, out, err;
    if (options.in == Stdio::pipe) {
        if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
    }
    if (options.out == Stdio::pipe) {
        if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
    }
    if (options.err == Stdio::pipe && !options.err_to_out) {
        if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto stream = [&](Stdio how, int pipe_end, int target) {
        if (how == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        else if (how == Stdio::null)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    };
    stream(options.in, in.read, 0);
    stream(options.out, out.write, 1);
    if (options.err_to_out) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else stream(options.err, err.write, 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    // Descriptors that someone opened without close-on-exec (a library, our own parent) stay out too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : options.env) {
            if (std::string_view(extra).substr(0, extra.find('=')) == name) replaced = true;
        }
        if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& extra : options.env) env_storage.push_back(extra);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(os_error_text(rc));

    Child child;
    child.pid_ = pid;
    child.in_ = std::exchange(in.write, -1);
    child.out_ = std::exchange(out.read, -1);
    child.err_ = std::exchange(err.read, -1);
    return child;
}

std::expected<Output, std::string> run_and_capture(const std::vector<std::string>& argv) {
    SpawnOptions o;
    o.out = Stdio::pipe;
    o.err_to_out = true;
    auto child = spawn(argv, o);
    if (!child) return std::unexpected(child.error());
    Output result;
    result.out = child->read_all_stdout();
    result.status = child->wait();
    return result;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace support
