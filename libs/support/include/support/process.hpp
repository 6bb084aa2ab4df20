// Child processes: explicit standard streams, every other descriptor closed on exec, default signal
// dispositions in the child. The program ignores SIGPIPE (ignore_sigpipe), so a write to a dead child's pipe
// answers EPIPE instead of killing us.
//
// A child never outlives the program: every child is started from one thread that lives as long as the
// program and gets SIGTERM when the program ends, however it ends (a crash or SIGKILL included). FFmpeg
// finishes its file on SIGTERM; a paused (stopped) child gets it once it is continued.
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
    // held until the child has ended; -1 for none.
    int hold_fd = -1;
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
std::expected<SeparateOutput, std::string> run_and_capture_apart(const std::vector<std::string>& argv);

// Sets SIGPIPE to ignored for the whole program. Call once at start-up (tests call it too).
void ignore_sigpipe();

}  // namespace support
