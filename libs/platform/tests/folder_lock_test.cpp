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

// The holders of a folder's lock, found from outside: each child that holds it is listed with its parent, and
// only one started with the folder's own mark counts as marked; a mark for another folder, or none, does not.
TEST(FolderLock, HoldersAreFoundWithTheMarkTheProgramGaveThem) {
    Scratch dir;
    fs::create_directory(dir.path / "a");
    fs::create_directory(dir.path / "b");
    auto other = platform::lock_folder(dir.path / "b");
    ASSERT_TRUE(other) << other.error().text;
    const std::string other_mark = platform::folder_holder_mark(*other);
    *other = platform::FolderLock();

    const struct {
        const char* name;
        bool mark_of_a, mark_of_b, marked;
    } cases[] = {
        {"unmarked", false, false, false},
        {"marked for another folder", false, true, false},
        {"marked for its folder", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = platform::lock_folder(dir.path / "a");
        ASSERT_TRUE(lock) << lock.error().text;
        EXPECT_TRUE(platform::folder_lock_holders(dir.path / "a").empty()) << "this process is no holder to list";
        support::SpawnOptions o;
        o.hold_fd = lock->fd();
        o.in = support::Stdio::pipe;
        if (c.mark_of_a) o.env.push_back(platform::folder_holder_mark(*lock));
        if (c.mark_of_b) o.env.push_back(other_mark);
        auto child = support::spawn({"cat"}, o);
        ASSERT_TRUE(child) << child.error();
        *lock = platform::FolderLock();

        const auto holders = platform::folder_lock_holders(dir.path / "a");
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, child->pid());
        EXPECT_EQ(holders[0].parent, ::getpid());
        EXPECT_EQ(holders[0].marked, c.marked);
        EXPECT_TRUE(platform::folder_lock_holders(dir.path / "b").empty());
        child->close_stdin();
        child->wait();
        EXPECT_TRUE(platform::folder_lock_holders(dir.path / "a").empty());
    }
}
