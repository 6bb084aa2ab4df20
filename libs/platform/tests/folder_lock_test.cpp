// The folder lock that the screen recorder's and the meeting's FFmpeg share with the program: one holder at a
// time, kept by a child that inherited it after the program let go, and never taken through a link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/folder_lock.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path path;
    Scratch() {
        char tmpl[] = "/tmp/tarnel-folder-lock-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Scratch() { fs::remove_all(path); }
};

}  // namespace

TEST(FolderLock, OneHolderAtATimeAndAChildKeepsItAfterTheProgramLetsGo) {
    Scratch dir;
    auto first = platform::lock_folder(dir.path);
    ASSERT_TRUE(first) << first.error().text;
    auto second = platform::lock_folder(dir.path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);

    support::SpawnOptions o;
    o.hold_fd = first->fd();
    o.in = support::Stdio::pipe;
    auto child = support::spawn({"cat"}, o);
    ASSERT_TRUE(child) << child.error();
    *first = platform::FolderLock();
    EXPECT_FALSE(platform::lock_folder(dir.path)) << "the child's part was let go with the program's";
    child->close_stdin();
    child->wait();
    EXPECT_TRUE(platform::lock_folder(dir.path));
}

TEST(FolderLock, ALinkOrAMissingFolderIsNoLockAndNotHeld) {
    Scratch dir;
    fs::create_directory(dir.path / "real");
    fs::create_directory_symlink(dir.path / "real", dir.path / "link");
    auto linked = platform::lock_folder(dir.path / "link");
    ASSERT_FALSE(linked);
    EXPECT_FALSE(linked.error().held);
    EXPECT_EQ(linked.error().text, "Too many levels of symbolic links (os error 40)");
    auto missing = platform::lock_folder(dir.path / "none");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().held);
}
