#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Folder, ReplacesContentAndLeavesNoTemporaryFile) {
    const auto target = dir_ / "project.json";
    ASSERT_TRUE(support::replace_file_atomically(target, "old").has_value());
    ASSERT_TRUE(support::replace_file_atomically(target, "new", support::Flush::none).has_value());
    EXPECT_EQ(support::read_file(target).value(), "new");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"project.json"});
}

TEST_F(Folder, AFailedReplaceLeavesTheOldFile) {
    const auto target = dir_ / "meeting.json";
    ASSERT_TRUE(support::replace_file_atomically(target, "kept").has_value());
    // The target is now a folder's name that cannot be renamed over: the write fails, the old file stays.
    fs::create_directory(dir_ / "sub");
    const auto failed = support::replace_file_atomically(dir_ / "sub", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"meeting.json", "sub"}));
    EXPECT_EQ(support::read_file(target).value(), "kept");
}

TEST_F(Folder, ALinkPlantedAsATemporaryFileIsRemovedNeverWrittenThrough) {
    const auto victim = dir_ / "victim";
    ASSERT_TRUE(support::replace_file_atomically(victim, "precious").has_value());
    fs::create_symlink(victim, dir_ / "project.json.tmp");
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "project.json", "new").has_value());
    EXPECT_EQ(support::read_file(victim).value(), "precious");
    EXPECT_EQ(support::read_file(dir_ / "project.json").value(), "new");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"project.json", "victim"}));
}

// Leftovers of a crashed writer (a process that no longer runs, or the fixed name of earlier versions) are
// removed at the next write; a live writer's temporary file and unrelated names are left alone.
TEST_F(Folder, RemovesTemporaryFilesOfDeadWritersOnly) {
    const pid_t dead = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const std::string live = std::to_string(::getppid());
    const std::vector<std::string> planted = {"meeting.json.tmp", "meeting.json." + std::to_string(dead) + "-0badf00d-3.tmp",
                                              "meeting.json." + live + "-0badf00d-1.tmp", "meeting.json.notes.tmp",
                                              "other.json.tmp"};
    for (const std::string& name : planted) {
        ASSERT_TRUE(support::replace_file_atomically(dir_ / name, "partial", support::Flush::none).has_value());
    }
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "meeting.json", "{}", support::Flush::none).has_value());
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"meeting.json", "meeting.json." + live + "-0badf00d-1.tmp",
                                                        "meeting.json.notes.tmp", "other.json.tmp"}));
}

// Two writers replacing one file at once (two threads here; two processes alike): every read sees one
// whole version, and no write fails.
TEST_F(Folder, ConcurrentWritersNeverTearTheFile) {
    const auto target = dir_ / "meeting.json";
    const std::string a(3000, 'a'), b(5000, 'b');
    ASSERT_TRUE(support::replace_file_atomically(target, a, support::Flush::none).has_value());
    std::atomic<bool> done{false};
    std::atomic<int> failed_writes{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            if (!support::replace_file_atomically(target, text, support::Flush::none)) ++failed_writes;
        }
    };
    int torn = 0, reads = 0;
    std::thread reader([&] {
        while (!done) {
            auto got = support::read_file(target);
            ++reads;
            if (!got || (*got != a && *got != b)) ++torn;
        }
    });
    std::thread w1(writer, a), w2(writer, b);
    w1.join();
    w2.join();
    done = true;
    reader.join();
    EXPECT_EQ(failed_writes, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"meeting.json"});
}

TEST_F(Folder, ReadingRefusesALinkWhenAsked) {
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "real", "x").has_value());
    fs::create_symlink(dir_ / "real", dir_ / "link");
    EXPECT_EQ(support::read_file(dir_ / "link").value(), "x");
    EXPECT_EQ(support::read_file(dir_ / "link", support::Links::refuse).error(),
              "Too many levels of symbolic links (os error 40)");
}

TEST(OsErrorText, NamesTheCode) {
    EXPECT_EQ(support::os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(support::read_file("/nonexistent/x").error(), "No such file or directory (os error 2)");
}

}  // namespace
