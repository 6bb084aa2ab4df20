// The Windows install's pure decisions, checked on every platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "framework/updater.hpp"

using namespace framework::updater;
namespace fs = std::filesystem;

TEST(UpdaterWindowsInstall, PlansTheShellStartByInstallerKind) {
    const fs::path temp = "C:\\Users\\u\\AppData\\Local\\Temp\\tarnel-update";
    // The explicit length keeps the final zero byte, at which a plain literal would end.
    auto exe = plan_windows_install(std::string("MZ\x90\0", 4), temp);
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->kind, WindowsInstallerKind::nsis);
    EXPECT_EQ(exe->shell_file, exe->installer_path.string());
    // 13 is the 8 leading bytes plus the 5 of " rest"; a larger count would read past the literal.
    auto msi = plan_windows_install(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 rest", 13), temp);
    ASSERT_TRUE(msi);
    EXPECT_EQ(msi->kind, WindowsInstallerKind::msi);
    EXPECT_EQ(msi->shell_file, "msiexec.exe");
    EXPECT_NE(msi->shell_parameters.find(msi->installer_path.string()), std::string::npos);
    // The literal is split after \x7f because E is a hex digit and would otherwise be taken into
    // the escape. "M" covers input shorter than the two bytes of "MZ".
    for (std::string bad : {std::string(), std::string("M"), std::string("\x7f" "ELF"), std::string("PK\3\4")}) {
        auto r = plan_windows_install(bad, temp);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid updater binary format");
    }
    EXPECT_EQ(shell_execute_error_text(2), "ShellExecuteW failed with code 2");
}
