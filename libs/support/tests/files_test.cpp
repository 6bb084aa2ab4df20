#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.hpp"

namespace fs = std::filesystem;

namespace {

class Folder : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnel-files-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(Folder, ReplacesContentAndLeavesNoTemporaryFile) {
    const auto target = dir_ / "project.json";
    ASSERT_TRUE(support::replace_file_atomically(target, "old").has_value());
    ASSERT_TRUE(support::replace_file_atomically(target, "new", support::Flush::none).has_value());
    EXPECT_EQ(support::read_file(target).value(), "new");
    EXPECT_FALSE(fs::exists(dir_ / "project.json.tmp"));
}

TEST_F(Folder, AFailedReplaceLeavesTheOldFile) {
    const auto target = dir_ / "meeting.json";
    ASSERT_TRUE(support::replace_file_atomically(target, "kept").has_value());
    // The target is now a folder's name that cannot be renamed over: the write fails, the old file stays.
    fs::create_directory(dir_ / "sub");
    const auto failed = support::replace_file_atomically(dir_ / "sub", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir_ / "sub.tmp"));
    EXPECT_EQ(support::read_file(target).value(), "kept");
}

TEST_F(Folder, RefusesALinkPlantedAsTheTemporaryFile) {
    const auto victim = dir_ / "victim";
    ASSERT_TRUE(support::replace_file_atomically(victim, "precious").has_value());
    fs::create_symlink(victim, dir_ / "project.json.tmp");
    const auto r = support::replace_file_atomically(dir_ / "project.json", "attack");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(support::read_file(victim).value(), "precious");
}

TEST(OsErrorText, NamesTheCode) {
    EXPECT_EQ(support::os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(support::read_file("/nonexistent/x").error(), "No such file or directory (os error 2)");
}

}  // namespace
