// Child processes: explicit standard streams, every other descriptor closed on exec, default signal
// dispositions in the child. The program ignores SIGPIPE (ignore_sigpipe), so a write to a dead child's pipe
// answers EPIPE instead of killing us.
//
// A child never outlives the program: every child is started from one thread that lives as long as the
// program and gets SIGTERM when the program ends, however it ends (a crash or SIGKILL included). FFmpeg
// finishes its file on SIGTERM; a stopped child is continued with it.
//
// On Windows the children are started with CreateProcessW, only their standard handles (and the held handle)
// inherited, and join one job object that ends them all when the program ends (it closes with the program's
// last handle, however the program ends); there is no signal, so they are ended outright. Descriptors are the
// C runtime's, and error texts are the system's for its own error codes.
//
// A Child is owned by one thread at a time; its methods are not synchronised.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
    bool err_to_out = false;  // standard error joins standard output's pipe (out must be pipe)
    std::optional<std::filesystem::path> cwd;
    // Extra environment entries "NAME=value"; the rest is inherited.
    std::vector<std::string> env;
    // A descriptor the child keeps as its descriptor 3 for as long as it lives, such as a lock that must be
    // held until the child has ended; -1 for none. On Windows the child inherits the file's handle, which keeps
    // the file open (and its share mode in force) for as long as the child lives; a byte-range lock of
    // LockFileEx belongs to our handle alone and does not pass to the child.
    int hold_fd = -1;
    // The child gets its SIGTERM at the program's end exactly once. A parent-death signal comes again each
    // time the child passes to another of the program's threads while they end one after another, and FFmpeg
    // abandons the writes of its last segment on a second SIGTERM (and exits at once on a fourth). With this
    // option a small watcher (a shell, the child's own child) waits for the program's end and sends the one
    // signal instead. Nothing changes on Windows.
    bool single_end_signal = false;
    // FIFOs the child opens for reading (with single_end_signal). A child still waiting in that open when the
    // program ends waits for a writer that died with the program, and a SIGTERM does not end the wait: the
    // watcher then opens and closes each FIFO until the child has gone, which lets its open through to an end of
    // file. A child already reading sees that end of file anyway. Nothing changes on Windows.
    std::vector<std::filesystem::path> release_on_end;
    // Added to the child's scheduling niceness, for helpers whose answer can wait while the program itself
    // (or the window it shows) needs the processor; 0 leaves it as ours. Windows gives a positive value the
    // below-normal priority class.
    int nice = 0;
};

// The answer of spawn for an argument, environment entry or folder that holds a NUL character.
inline constexpr const char* nul_argument_text = "A command-line argument holds a NUL character";

struct ExitStatus {
    int code = -1;    // exit code, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
    bool success() const { return code == 0; }
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes our pipe ends; never waits for or kills the process (a caller that wants that says so).
    ~Child();

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }

    // Writes all bytes to standard input; errors are the system's text ("Broken pipe (os error 32)").
    std::expected<void, std::string> write_stdin(std::string_view bytes);
    void close_stdin();
    // Reads standard output (and standard error when joined) to its end.
    std::string read_all_stdout();
    // Hands standard output's pipe over to the caller, who reads it with read_pipe and closes it with
    // close_pipe (from any thread, also after this Child is gone); -1 when there is none.
    int take_stdout();
    // The same for standard error.
    int take_stderr();

    // Non-blocking: the status once the process has ended (it is then reaped).
    std::optional<ExitStatus> try_wait();
    ExitStatus wait();
    // Waits at most `limit` and answers as soon as the process ends; `step` is the polling interval used only
    // on kernels that give no process descriptor.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit,
                                       std::chrono::milliseconds step = std::chrono::milliseconds(20));
    // SIGKILL; harmless once the process has been reaped.
    void kill();
    bool reaped() const { return status_.has_value(); }

private:
    friend std::expected<Child, std::string> spawn(const std::vector<std::string>&, const SpawnOptions&);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<ExitStatus> status_;
#ifdef _WIN32
    void* process_ = nullptr;  // the process handle, closed with the Child
#endif
};

// Starts argv[0] (looked up on PATH when it has no "/"). Errors are the system's text for the failure, or
// nul_argument_text.
std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct Output {
    ExitStatus status;
    std::string out;  // standard output and standard error together, in the order written
};

// Runs a program to its end with both output streams drained together through one pipe.
std::expected<Output, std::string> run_and_capture(const std::vector<std::string>& argv);

struct SeparateOutput {
    ExitStatus status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end with its two output streams read apart, both drained as they fill, so neither
// can block the program and no line of one lands inside a line of the other.
// `options` gives the rest of the start (such as `nice`); its standard streams are set here.
std::expected<SeparateOutput, std::string> run_and_capture_apart(const std::vector<std::string>& argv,
                                                                 SpawnOptions options = {});

// Reads up to `size` bytes from a pipe taken from a child, waiting for the first; 0 at its end or on an error.
std::size_t read_pipe(int fd, char* data, std::size_t size);
void close_pipe(int fd);

// Sets SIGPIPE to ignored for the whole program. Call once at start-up (tests call it too). Nothing to do on
// Windows, where a write to a closed pipe fails with an error anyway.
void ignore_sigpipe();

// The Windows command line for argv, as the C runtime and CommandLineToArgvW split it back into the same
// arguments: an argument with a space, tab, newline or quote (or an empty one) is quoted, a quote inside is
// escaped, and backslashes are doubled where they come before a quote. The program name (argv[0]) is quoted
// without escapes, as Windows reads it; a name holding a quote is refused (none can name a file there).
std::expected<std::string, std::string> windows_command_line(const std::vector<std::string>& argv);

}  // namespace support
