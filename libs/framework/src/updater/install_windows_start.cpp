// Starting a verified installer on Windows: written into a folder of its own, held unchangeable from the last
// look at its bytes until the program ends, and started where it outlives the program.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/updater.hpp"
#include "support/files.hpp"
#include "support/utf16.hpp"
#include "support/uuid.hpp"

namespace framework::updater {
namespace {

inline constexpr const char* installer_changed_text = "The installer changed on disk before it could be started.";

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h; }
};

std::unexpected<std::string> failure(DWORD code) { return std::unexpected(support::os_error_text(static_cast<int>(code))); }
std::unexpected<std::string> last_failure() { return failure(GetLastError()); }

std::expected<void, std::string> write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_failure();
        if (written == 0) return failure(ERROR_WRITE_FAULT);
        bytes.remove_prefix(written);
    }
    return {};
}

// Whether the file behind `file` is a plain file holding exactly `bytes`, read from its start.
std::expected<bool, std::string> holds_exactly(HANDLE file, std::string_view bytes) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return last_failure();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size != bytes.size()) return false;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return last_failure();
    std::vector<char> buffer(1u << 20);
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return last_failure();
        if (n == 0 || n > bytes.size() || std::memcmp(buffer.data(), bytes.data(), n) != 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// A program of the system folder by its full path, so no file of the working folder can stand in for it.
std::expected<std::wstring, std::string> system_program(const wchar_t* name) {
    wchar_t folder[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return last_failure();
    return std::wstring(folder, n) + L"\\" + name;
}

// The folder and file made for one install, removed again unless the installer was started.
struct Staging {
    std::filesystem::path folder, file;
    bool keep = false;
    ~Staging() {
        if (keep) return;
        if (!file.empty()) DeleteFileW(file.c_str());
        if (!folder.empty()) RemoveDirectoryW(folder.c_str());
    }
};

// Outside the job when this program runs in one that lets its processes break away: a job that ends its
// processes as it closes would end the installer with us. False when that start is not possible (no job, a job
// that keeps its processes, an installer that must be started elevated): the shell then starts it.
bool start_breaking_away(const std::wstring& program, const std::wstring& parameters, const std::wstring& folder) {
    BOOL in_job = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) || !in_job) return false;
    std::wstring command = L"\"" + program + L"\" " + parameters;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(), &startup,
                        &started))
        return false;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

std::expected<void, std::string> shell_start(const std::wstring& program, const std::wstring& parameters,
                                             const std::wstring& folder) {
    // The shell may load extensions that want a single-threaded apartment on the calling thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto code = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), folder.c_str(), SW_SHOWNORMAL));
    if (SUCCEEDED(com)) CoUninitialize();
    if (code <= 32) return std::unexpected(shell_execute_error_text(static_cast<long>(code)));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> windows_temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) return last_failure();
    return std::filesystem::path(std::wstring(buffer, n));
}

std::expected<WindowsInstallPlan, std::string> start_windows_installer(std::string_view bytes,
                                                                       const std::filesystem::path& temp_root) {
    Staging staging;
    staging.folder = temp_root / ("tarnel-update-" + support::Uuid::new_v4().simple());
    // The bytes are judged before anything is written.
    auto plan = plan_windows_install(bytes, staging.folder);
    if (!plan) return std::unexpected(plan.error());

    // A new folder, never one that is there already: nothing planted beside the installer (a library it would
    // load from its own folder) comes from anyone else.
    if (!CreateDirectoryW(staging.folder.c_str(), nullptr)) {
        const DWORD code = GetLastError();
        staging.folder.clear();
        return failure(code);
    }
    {
        Handle out(CreateFileW(plan->installer_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.valid()) return last_failure();
        staging.file = plan->installer_path;
        if (auto written = write_all(out.h, bytes); !written) return std::unexpected(written.error());
        if (!FlushFileBuffers(out.h)) return last_failure();
    }
    // Held from here until the program ends: others may read it (the installer's own start does), nobody may
    // write, rename or delete it. What was checked is then what starts.
    Handle held(CreateFileW(plan->installer_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!held.valid()) return last_failure();
    auto same = holds_exactly(held.h, bytes);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(std::string(installer_changed_text));

    std::wstring program = plan->installer_path.native();
    if (plan->kind == WindowsInstallerKind::msi) {
        auto msiexec = system_program(L"msiexec.exe");
        if (!msiexec) return std::unexpected(msiexec.error());
        program = std::move(*msiexec);
    }
    auto parameters = support::to_utf16(plan->shell_parameters);
    if (!parameters) return std::unexpected(parameters.error());
    const std::wstring folder = staging.folder.native();
    if (!start_breaking_away(program, *parameters, folder)) {
        if (auto started = shell_start(program, *parameters, folder); !started) return std::unexpected(started.error());
    }
    staging.keep = true;
    held.h = INVALID_HANDLE_VALUE;  // kept open on purpose until the program ends
    return std::move(*plan);
}

void end_for_installer() {
    std::fflush(nullptr);
    ExitProcess(0);
}

}  // namespace framework::updater
