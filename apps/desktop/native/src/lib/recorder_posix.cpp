// The screen recorder on Linux: one FFmpeg with x11grab on $DISPLAY and libx264; a pause suspends it with
// SIGSTOP and a resume continues it with SIGCONT.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/recorder_os.hpp"
#include "support/files.hpp"

namespace lib {
namespace os {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    // The kernel's link gives the absolute path of the running program; the error_code form turns
    // a failed read into nullopt instead of an exception.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

const char* const ffmpeg_file_name = "ffmpeg";

std::vector<std::string> recorder_args(const CaptureOptions& options, const RecordingPlan& plan, SoundInput sound,
                                       std::string_view audio_pipe, const std::filesystem::path& output) {
    const char* display = std::getenv("DISPLAY");
    // DISPLAY unset or set to an empty string both fall back to ":0".
    return linux_recorder_args(options, plan, sound, display && *display ? display : ":0", audio_pipe, output);
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::string signal_name(int signal) {
    // The abbreviation comes without its prefix: 9 gives "KILL", hence "SIGKILL"; an unknown
    // number gives null.
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? "SIG" + std::string(abbrev) : "unknown";
}

}  // namespace os

std::expected<void, std::string> set_process_suspended(const support::Child& child, bool suspend) {
    // kill() takes 0 or a negative pid as a process group, and a reaped pid may already belong to
    // another process.
    if (child.pid() <= 0 || child.reaped()) return std::unexpected(std::string(recorder_state_text));
    if (::kill(child.pid(), suspend ? SIGSTOP : SIGCONT) != 0) return std::unexpected(support::os_error_text(errno));
    return {};
}

// Compares whole texts, so a write error with anything added around the EPIPE text makes
// stop_recording abandon FFmpeg instead of reading its exit status.
bool broken_pipe_error(std::string_view error) { return error == support::os_error_text(EPIPE); }

}  // namespace lib
