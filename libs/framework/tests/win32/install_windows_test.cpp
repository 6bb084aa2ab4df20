// The Windows install's start, with a small program of the test build standing in for the installer: it
// reports how it was started and ends when the test tells it to (tests/win32/installer_stand_in.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/updater.hpp"
#include "support/utf16.hpp"
#include "support/uuid.hpp"

using namespace framework::updater;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
}

// A fresh folder under the user's temporary folder; `name` may hold letters beyond ASCII.
struct TempRoot {
    fs::path path;
    explicit TempRoot(const std::wstring& name) {
        path = windows_temp_folder().value() / (name + support::to_utf16(support::Uuid::new_v4().simple()).value());
        fs::create_directories(path);
    }
    // The installer file stays held until the test program ends, so what is left is removed as far as it can.
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle = nullptr) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) CloseHandle(h);
    }
};

// What the stand-in wrote when it started: its process id, its command line and its working folder.
struct Started {
    DWORD pid = 0;
    std::string command_line, folder;
};

// Waits for the stand-in's report beside the installer file. The limit only keeps a broken start from hanging
// the test; a start that works reports at once.
std::optional<Started> wait_for_start(const fs::path& installer) {
    const fs::path report = installer.parent_path() / "started.txt";
    for (int i = 0; i < 3000 && !fs::exists(report); ++i) Sleep(20);
    std::istringstream in(read(report));
    Started s;
    std::string pid;
    if (!std::getline(in, pid) || !std::getline(in, s.command_line) || !std::getline(in, s.folder)) return std::nullopt;
    s.pid = static_cast<DWORD>(std::stoul(pid));
    return s;
}

// Tells the stand-in to end and answers its exit code: 7 when it ran until it was told.
DWORD release_stand_in(const fs::path& installer, HANDLE process) {
    const std::wstring name = L"Local\\" + installer.parent_path().filename().native();
    Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (!event.h) return 1000 + GetLastError();
    SetEvent(event.h);
    if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) return 2000;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

}  // namespace

TEST(WindowsInstall, StartsTheVerifiedBytesFromAFolderOfTheirOwnAndHoldsThemUnchanged) {
    const std::string bytes = read(TARNEL_INSTALLER_STAND_IN);
    ASSERT_EQ(bytes.substr(0, 2), "MZ");
    TempRoot root(L"tarnel-install-\u00fc\u65e5-");

    auto plan = start_windows_installer(bytes, root.path);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->kind, WindowsInstallerKind::nsis);
    const fs::path folder = plan->installer_path.parent_path();
    EXPECT_EQ(folder.parent_path(), root.path);
    EXPECT_EQ(entries(root.path), std::vector<fs::path>{folder});

    auto started = wait_for_start(plan->installer_path);
    ASSERT_TRUE(started) << "the installer did not start";
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started->pid));
    ASSERT_TRUE(process.h);
    // The installer's own arguments reach it, and it runs in its own folder, not in ours.
    EXPECT_TRUE(started->command_line.ends_with(" /P /R")) << started->command_line;
    EXPECT_TRUE(fs::equivalent(fs::path(support::to_utf16(started->folder).value()), folder)) << started->folder;

    // Until the program ends nobody may change, replace or delete what was checked.
    Handle writer(CreateFileW(plan->installer_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.h) << "the installer file could be opened for writing";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(plan->installer_path.c_str()));
    EXPECT_FALSE(MoveFileW(plan->installer_path.c_str(), (folder / "moved.exe").c_str()));
    EXPECT_EQ(read(plan->installer_path), bytes);

    EXPECT_EQ(release_stand_in(plan->installer_path, process.h), 7u);
}

TEST(WindowsInstall, BytesThatAreNoInstallerAreNeverWritten) {
    TempRoot root(L"tarnel-install-");
    for (const std::string& bad : {std::string(), std::string("MZ", 1), std::string("\x7f" "ELF program"),
                                  std::string("#!/bin/sh\nrm -rf /\n")}) {
        auto r = start_windows_installer(bad, root.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid updater binary format");
    }
    EXPECT_TRUE(entries(root.path).empty());
}

TEST(WindowsInstall, AFolderThatCannotBeWrittenFailsWithTheSystemsTextAndLeavesNothing) {
    TempRoot root(L"tarnel-install-");
    const fs::path missing = root.path / "no" / "such" / "folder";
    auto r = start_windows_installer(std::string("MZ installer"), missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("(os error 3)")) << r.error();
    EXPECT_TRUE(entries(root.path).empty());
}

TEST(WindowsInstall, AnInstallerTheSystemCannotStartFailsWithTheShellsCodeAndLeavesNothing) {
    TempRoot root(L"tarnel-install-");
    auto r = start_windows_installer(std::string("MZ but no program follows"), root.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("ShellExecuteW failed with code ")) << r.error();
    EXPECT_TRUE(entries(root.path).empty());
}

// A program that runs in a job which ends its processes when it closes (as a launcher or a service may run
// it): the installer breaks away from that job, so it still runs once the program has ended and the job has
// closed.
TEST(WindowsInstall, TheInstallerOutlivesAProgramWhoseJobEndsItsProcesses) {
    TempRoot root(L"tarnel-install-");
    const fs::path report = root.path / "parent.txt";
    Handle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job.h);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ASSERT_TRUE(SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits));

    // Starts a stand-in in the job, suspended until it is in.
    auto start_in_job = [&](const std::wstring& arguments) {
        const std::wstring program = fs::path(TARNEL_INSTALLER_STAND_IN).native();
        std::wstring command = L"\"" + program + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION p{};
        if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                            nullptr, &startup, &p))
            return (HANDLE) nullptr;
        if (!AssignProcessToJobObject(job.h, p.hProcess)) TerminateProcess(p.hProcess, 1);
        ResumeThread(p.hThread);
        CloseHandle(p.hThread);
        return p.hProcess;
    };
    Handle parent(start_in_job(L"parent \"" + root.path.native() + L"\" \"" + report.native() + L"\""));
    ASSERT_TRUE(parent.h);
    ASSERT_EQ(WaitForSingleObject(parent.h, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD parent_code = 1;
    GetExitCodeProcess(parent.h, &parent_code);
    const std::string said = read(report);
    ASSERT_EQ(parent_code, 0u) << said;
    ASSERT_TRUE(said.starts_with("started ")) << said;
    const fs::path installer(support::to_utf16(said.substr(8)).value());

    auto started = wait_for_start(installer);
    ASSERT_TRUE(started) << "the installer did not start";
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, started->pid));
    ASSERT_TRUE(process.h);
    BOOL in_job = TRUE;
    ASSERT_TRUE(IsProcessInJob(process.h, job.h, &in_job)) << GetLastError();
    EXPECT_FALSE(in_job) << "the installer was started inside the program's job";

    // A witness in the job: once it has been ended, the job's closing has ended what it holds.
    Handle witness(start_in_job(L"witness"));
    ASSERT_TRUE(witness.h);
    CloseHandle(job.h);
    job.h = nullptr;
    ASSERT_EQ(WaitForSingleObject(witness.h, 60000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the job did not end its processes";
    EXPECT_EQ(release_stand_in(installer, process.h), 7u) << "the installer ended with the program's job";
}
