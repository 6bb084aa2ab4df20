// The screen recorder on Windows: one FFmpeg with gdigrab and libopenh264, the sound through a named pipe,
// and a pause that suspends every thread of FFmpeg at once.
#include <windows.h>
#include <winternl.h>

#include <algorithm>

#include "lib/recorder_os.hpp"
#include "support/files.hpp"
#include "support/utf16.hpp"

// ntdll's process-wide suspension: each of the process's threads is suspended (or resumed) in one call, so the
// recorder never runs with some threads stopped and others going.
extern "C" {
NTSTATUS NTAPI NtSuspendProcess(HANDLE process);
NTSTATUS NTAPI NtResumeProcess(HANDLE process);
}

namespace lib {
namespace os {

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;  // longer than any path the system takes
        buffer.resize(buffer.size() * 2);
    }
}

const char* const ffmpeg_file_name = "ffmpeg.exe";

std::vector<std::string> recorder_args(const CaptureOptions& options, const RecordingPlan& plan, SoundInput sound,
                                       std::string_view audio_pipe, const std::filesystem::path& output) {
    return windows_recorder_args(options, plan, sound, audio_pipe, output);
}

std::string path_text(const std::filesystem::path& path) { return support::to_utf8(path.native()); }

std::string signal_name(int) { return "unknown"; }

}  // namespace os

std::expected<void, std::string> set_process_suspended(const support::Child& child, bool suspend) {
    if (child.pid() <= 0 || child.reaped()) return std::unexpected(std::string(recorder_state_text));
    // The Child keeps its process handle open, so until it is reaped its id names no other process.
    HANDLE process = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(child.pid()));
    if (!process) return std::unexpected(support::os_error_text(static_cast<int>(GetLastError())));
    const NTSTATUS status = suspend ? NtSuspendProcess(process) : NtResumeProcess(process);
    CloseHandle(process);
    // A process that is ending (or has ended) cannot be suspended or resumed.
    if (status < 0) return std::unexpected(std::string(recorder_state_text));
    return {};
}

// A write to a pipe whose reader has gone: "The pipe is being closed." or, once it is closed, "The pipe has
// been ended.".
bool broken_pipe_error(std::string_view error) {
    return error == support::os_error_text(ERROR_NO_DATA) || error == support::os_error_text(ERROR_BROKEN_PIPE);
}

}  // namespace lib
