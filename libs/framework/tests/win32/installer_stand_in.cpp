// Stands in for an installer in the Windows install tests. Two roles:
//   installer_stand_in parent <temp folder> <report file>
//       the program that installs: starts its own bytes as the installer with start_windows_installer, writes
//       the installer's path (or the error) to the report file and ends as the program does for its installer;
//   installer_stand_in witness
//       a process that only waits (two minutes at most), to see when a job has ended its processes;
//   installer_stand_in <anything else>
//       the installer the shell starts: writes "started.txt" beside itself (its process id, its arguments, its
//       working folder), then waits for the event "Local\<its folder's name>" and writes "outlived.txt" and ends
//       with exit code 7; without the event it ends with 3 after two minutes.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/updater.hpp"
#include "support/utf16.hpp"

namespace {

std::filesystem::path own_path() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::filesystem::path(std::wstring(buffer, n));
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

int as_parent(const std::filesystem::path& temp_root, const std::filesystem::path& report) {
    std::ifstream in(own_path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plan = framework::updater::start_windows_installer(bytes, temp_root);
    write_text(report, plan ? "started " + support::to_utf8(plan->installer_path.native()) : "failed " + plan.error());
    if (!plan) return 1;
    framework::updater::end_for_installer();
}

int as_installer() {
    const auto self = own_path();
    const auto folder = self.parent_path();
    const std::wstring event_name = L"Local\\" + folder.filename().native();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    if (!event) return 2;
    wchar_t cwd[32768];
    const DWORD cwd_size = GetCurrentDirectoryW(32768, cwd);
    std::string report = std::to_string(GetCurrentProcessId()) + "\n" + support::to_utf8(GetCommandLineW()) + "\n" +
                         support::to_utf8(std::wstring(cwd, cwd_size)) + "\n";
    write_text(folder / "started.tmp", report);
    MoveFileExW((folder / "started.tmp").c_str(), (folder / "started.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    if (WaitForSingleObject(event, 120000) != WAIT_OBJECT_0) return 3;
    write_text(folder / "outlived.txt", "outlived");
    return 7;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc == 4 && std::wstring(argv[1]) == L"parent") return as_parent(argv[2], argv[3]);
    if (argv && argc == 2 && std::wstring(argv[1]) == L"witness") {
        Sleep(120000);
        return 3;
    }
    return as_installer();
}
