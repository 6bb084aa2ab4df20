// The data folders on Windows, checked against the folders the system itself names for the user: the
// environment's LOCALAPPDATA and APPDATA, which the profile sets at log-on (and wine in its prefix).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "test_loop.hpp"

using namespace framework;
namespace fs = std::filesystem;

namespace {

fs::path environment_folder(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return n == 0 || n >= 32768 ? fs::path() : fs::path(std::wstring(buffer, n));
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

}  // namespace

TEST(DataFoldersWindows, AreTheUsersLocalAndRoamingAppDataJoinedWithTheIdentifier) {
    auto loop = std::make_shared<framework::testing::TestLoop>();
    App app = App::create(AppOptions{"dev.ombrel.tarnel", loop, std::make_shared<Runtime>(RuntimeOptions{.workers = 1})});
    auto local = app.local_data_dir(), roaming = app.roaming_data_dir();
    ASSERT_TRUE(local) << local.error();
    ASSERT_TRUE(roaming) << roaming.error();

    EXPECT_EQ(local->filename(), "dev.ombrel.tarnel");
    EXPECT_EQ(roaming->filename(), "dev.ombrel.tarnel");
    EXPECT_TRUE(local->is_absolute()) << local->string();
    EXPECT_NE(*local, *roaming) << "the pairing record and the meetings roam; the projects stay on this computer";

    const fs::path local_app_data = environment_folder(L"LOCALAPPDATA"), app_data = environment_folder(L"APPDATA");
    ASSERT_FALSE(local_app_data.empty());
    ASSERT_FALSE(app_data.empty());
    EXPECT_TRUE(same_folder(local->parent_path(), local_app_data)) << local->string() << " vs " << local_app_data.string();
    EXPECT_TRUE(same_folder(roaming->parent_path(), app_data)) << roaming->string() << " vs " << app_data.string();
    // Asking does not make the folders.
    EXPECT_EQ(app.local_data_dir().value(), *local);
    loop->drain();
}
