#include "support/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "process_internal.hpp"
#include "support/files.hpp"

extern char** environ;

namespace support {
namespace {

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

// Every child is forked by one thread that lives as long as the program: a parent-death signal is tied to the
// thread that forked, so a child started from a short-lived worker would be signalled when that worker ends.
class Spawner {
public:
    // The spawner of this process (a forked copy of the program gets its own).
    static Spawner& get() {
        static std::mutex guard;
        static Spawner* instance = nullptr;
        std::lock_guard lock(guard);
        if (!instance || instance->owner_ != ::getpid()) {
            // A forked copy must not keep its parent's life pipe open: that would hide the parent's end.
            if (instance) instance->close_life_pipe();
            instance = new Spawner();  // never destroyed: see below
        }
        return *instance;
    }

    // The read end of the life pipe: its write end is held by this process alone, never written and never
    // closed, so a read answers end-of-file once the program has ended, however it ended. -1 when there is
    // none.
    int life_read() const { return life_[0]; }

    // Runs `job` on the spawner thread and waits for it.
    void run(const std::function<void()>& job) {
        if (std::this_thread::get_id() == thread_id_) return job();
        Request request{&job};
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&request);
        }
        wake_.notify_one();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return request.done; });
    }

private:
    struct Request {
        const std::function<void()>* job;
        bool done = false;
    };

    // The thread is detached and the object leaked on purpose: both must outlive every other thread, up to the
    // moment the process ends, and no static destructor may pull the mutex from under a waiting caller.
    Spawner() : owner_(::getpid()) {
        if (::pipe2(life_, O_CLOEXEC) != 0) life_[0] = life_[1] = -1;
        // The thread blocks every signal, so none is handled on it, and none reaches a child between its fork
        // and the reset of its signal dispositions.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread thread([this] { loop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_setname_np(thread.native_handle(), "tarnel-spawner");
        thread_id_ = thread.get_id();
        thread.detach();
    }

    void loop() {
        while (true) {
            Request* request;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                request = queue_.front();
                queue_.pop_front();
            }
            try {
                (*request->job)();
            } catch (...) {
            }
            {
                std::lock_guard lock(mutex_);
                request->done = true;
            }
            done_.notify_all();
        }
    }

    void close_life_pipe() {
        for (int& fd : life_) close_fd(fd);
    }

    pid_t owner_;
    int life_[2] = {-1, -1};
    std::thread::id thread_id_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Request*> queue_;
};

// The places execvp would try, in order: the name itself when it holds a "/", else each folder of PATH.
std::vector<std::string> program_candidates(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// What the forked child does before exec. Async-signal-safe calls only: the parent has other threads, and
// one of them may hold the allocator's lock at the moment of the fork.
struct ChildPlan {
    pid_t parent = 0;
    int stdio[3] = {-1, -1, -1};   // descriptor for 0, 1, 2; -1: inherit
    bool stdio_null[3] = {false, false, false};
    bool err_to_out = false;
    const char* cwd = nullptr;
    int hold_fd = -1;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::vector<const char*> programs;
    int report = -1;               // close-on-exec pipe: errno of a failure before exec
    int life_read = -1;            // the life pipe's read end when the child gets a watcher, else -1
    char* const* watcher_argv = nullptr;  // the watcher's shell and its script, with the FIFOs it releases
    int nice = 0;                  // added to the niceness before the exec
};

[[noreturn]] void fail_in_child(const ChildPlan& plan, int errnum) {
    ssize_t ignored = ::write(plan.report, &errnum, sizeof errnum);
    (void)ignored;
    ::_exit(127);
}

bool put_fd(int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;  // dup2 onto itself keeps close-on-exec
    return ::dup2(from, to) == to;
}

// In the child, before its exec: starts the watcher that sends the child one SIGTERM when the program ends.
// The watcher is the child's own child, a shell that reads the life pipe: end-of-file comes once the
// program's last descriptor of its write end is closed (ours closes at our exec), and the shell then signals
// its parent, the child. It dies with the child (SIGKILL as its parent-death signal, which needs no second
// delivery), so it never signals a process that took over the child's id. False when it cannot be started.
bool start_end_watcher(const ChildPlan& plan) {
    const pid_t child = ::getpid();
    // A raw fork: the C library's fork would run the program's fork handlers, whose locks may belong to
    // threads that do not exist in this copy.
    const long watcher = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (watcher < 0) return false;
    if (watcher > 0) return true;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != child) ::_exit(0);
    if (!put_fd(plan.life_read, 0)) ::_exit(0);
    for (int target = 1; target < 3; ++target) {
        const int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || !put_fd(fd, target)) ::_exit(0);
        if (fd != target) ::close(fd);
    }
    if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const envp[] = {nullptr};
    ::execve("/bin/sh", plan.watcher_argv, envp);
    ::_exit(0);
}

// The watcher's script: the one SIGTERM, then the CONT for a stopped child (a paused recorder), so that it is
// acted on at once. Then each FIFO in the arguments is opened read-write (which never waits) and closed again,
// every 0.2 s for at most 20 s, until the child has gone and the watcher with it. `<>` would make a plain file
// where the FIFO is gone, hence the test before it; a FIFO that cannot be opened fails only its own command.
constexpr const char* watcher_script =
    "read -r _; kill -TERM \"$PPID\"; kill -CONT \"$PPID\"; [ $# -gt 0 ] || exit 0; n=0; "
    "while [ $n -lt 100 ]; do for f; do if [ -p \"$f\" ]; then true 3<>\"$f\"; fi; done; "
    "sleep 0.2; n=$((n+1)); done";

[[noreturn]] void run_child(const ChildPlan& plan) {
    // Default dispositions for every signal, so a handler or an ignore of ours does not reach the program.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    // The child ends with the program, whichever way the program ends: SIGTERM lets FFmpeg finish its file
    // (it writes the trailer and exits), and ends every other child we start. If the program died before
    // this line, the child already belongs to another parent and must not run at all.
    if (plan.life_read < 0 || !start_end_watcher(plan)) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(plan, errno);
    }
    if (::getppid() != plan.parent) ::_exit(127);

    for (int target = 0; target < 3; ++target) {
        if (target == 2 && plan.err_to_out) {
            if (::dup2(1, 2) != 2) fail_in_child(plan, errno);
        } else if (plan.stdio_null[target]) {
            const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0 || !put_fd(fd, target)) fail_in_child(plan, errno);
            if (fd != target) ::close(fd);
        } else if (plan.stdio[target] >= 0) {
            if (!put_fd(plan.stdio[target], target)) fail_in_child(plan, errno);
        }
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(plan, errno);
    // A failure (raising the priority without the right to) leaves it as ours: the child still runs.
    if (plan.nice != 0) {
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, std::clamp(now + plan.nice, -20, 19));
    }
    int first_closed = 3;
    if (plan.hold_fd >= 0) {
        if (!put_fd(plan.hold_fd, 3)) fail_in_child(plan, errno);
        first_closed = 4;
    }
    // Descriptors that someone opened without close-on-exec (a library, our own parent) stay out too. They are
    // marked rather than closed, so the report pipe lives until the exec.
    if (::syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = first_closed; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // execvp's search: a folder without the program, or one we may not enter, does not end it.
    int failure = ENOENT;
    bool denied = false;
    for (const char* program : plan.programs) {
        ::execve(program, plan.argv, plan.envp);
        failure = errno;
        if (failure == EACCES) denied = true;
        else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE && failure != ENODEV &&
                 failure != ETIMEDOUT)
            break;
    }
    fail_in_child(plan, denied && (failure == ENOENT || failure == ENOTDIR) ? EACCES : failure);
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

long read_descriptor(int fd, char* data, unsigned size) { return ::read(fd, data, size); }

void close_descriptor(int fd) { ::close(fd); }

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
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    if (auto s = try_wait()) return s;
    // The process descriptor turns readable the moment the child ends, so the caller hears of the exit at
    // once instead of up to a polling step late. Until reaped, the pid cannot name another process.
    const int pidfd = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
    if (pidfd >= 0) {
        int r;
        do {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{pidfd, POLLIN, 0};
            r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        } while (r < 0 && errno == EINTR);
        ::close(pidfd);
        if (r >= 0) return try_wait();
    }
    // Kernels without process descriptors (before 5.3), or a failed poll.
    while (true) {
        if (auto s = try_wait()) return s;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(step);
    }
}

void Child::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
    if (auto refused = refuse_nul(argv, options)) return std::unexpected(*refused);

    Pipe in, out, err, report;
    if (options.in == Stdio::pipe) {
        if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
    }
    if (options.out == Stdio::pipe) {
        if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
    }
    if (options.err == Stdio::pipe && !options.err_to_out) {
        if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
    }
    if (auto r = make_pipe(report); !r) return std::unexpected(r.error());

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

    const auto candidates = program_candidates(argv[0]);
    ChildPlan plan;
    const Stdio how[3] = {options.in, options.out, options.err};
    const int ends[3] = {in.read, out.write, err.write};
    for (int i = 0; i < 3; ++i) {
        plan.stdio_null[i] = how[i] == Stdio::null;
        plan.stdio[i] = how[i] == Stdio::pipe ? ends[i] : -1;
    }
    plan.err_to_out = options.err_to_out;
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    plan.hold_fd = options.hold_fd;
    plan.nice = options.nice;
    plan.argv = args.data();
    plan.envp = envp.data();
    for (const auto& c : candidates) plan.programs.push_back(c.c_str());
    plan.report = report.write;
    std::vector<std::string> watcher_storage{"sh", "-c", watcher_script, "sh"};
    for (const auto& fifo : options.release_on_end) watcher_storage.push_back(fifo.string());
    std::vector<char*> watcher_argv;
    for (auto& w : watcher_storage) watcher_argv.push_back(w.data());
    watcher_argv.push_back(nullptr);
    plan.watcher_argv = watcher_argv.data();
    if (options.single_end_signal) plan.life_read = Spawner::get().life_read();

    pid_t pid = -1;
    int failure = 0;
    Spawner::get().run([&] {
        plan.parent = ::getpid();
        pid = ::fork();
        if (pid == 0) run_child(plan);
        if (pid < 0) {
            failure = errno;
            return;
        }
        close_fd(report.write);
        // The report pipe closes at the exec: nothing read means the program runs.
        int errnum = 0;
        ssize_t n;
        do {
            n = ::read(report.read, &errnum, sizeof errnum);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof errnum)) {
            failure = errnum;
            int raw;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }
    });
    if (failure != 0) return std::unexpected(os_error_text(failure));

    Child child;
    child.pid_ = pid;
    child.in_ = std::exchange(in.write, -1);
    child.out_ = std::exchange(out.read, -1);
    child.err_ = std::exchange(err.read, -1);
    return child;
}

void read_both_to_end(Child& child, std::string& out, std::string& err) {
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buf[8192];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fds[k].fd = -1;  // poll skips negative descriptors; the Child closes its own
            else sinks[k]->append(buf, static_cast<std::size_t>(n));
        }
    }
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace support
