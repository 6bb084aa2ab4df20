// Shows a folder in Explorer: the Windows folder's explorer.exe, started directly (no shell, no search path)
// with the folder as its one quoted argument, inheriting no handle. Explorer is not waited for.
#include <windows.h>

#include "platform/reveal.hpp"
#include "support/files.hpp"
#include "windows_text.hpp"

namespace platform {

std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder) {
    wchar_t windows[MAX_PATH];
    const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::unexpected(support::os_error_text(static_cast<int>(::GetLastError())));
    std::wstring explorer(windows, n);
    if (explorer.back() != L'\\') explorer += L'\\';
    explorer += L"explorer.exe";

    const std::wstring& path = folder.native();
    auto line = windows_text::explorer_command_line(std::u16string(explorer.begin(), explorer.end()),
                                                    std::u16string(path.begin(), path.end()));
    if (!line) return std::unexpected(line.error());
    std::wstring command(line->begin(), line->end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(explorer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return std::unexpected(support::os_error_text(static_cast<int>(::GetLastError())));
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

}  // namespace platform
