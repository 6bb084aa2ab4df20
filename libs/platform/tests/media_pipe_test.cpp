// The media pipe's FIFO on Linux: a writer that never waits for its reader, and the sweep of the private
// folders a killed program left behind, which must touch nothing but those.
#include "platform/media_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

class MediaPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnel-pipes-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) old_runtime_ = old;
        ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    }
    void TearDown() override {
        if (old_runtime_) ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(base_);
    }
    // A folder as a program would have left it, with its FIFO.
    fs::path left_folder(const std::string& name) {
        const fs::path folder = base_ / name;
        fs::create_directory(folder);
        ::mkfifo((folder / "fifo").c_str(), 0600);
        return folder;
    }
    // A process id that names no process: a child that has ended and been reaped.
    static pid_t ended_pid() {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid;
    }

    fs::path base_;
    std::optional<std::string> old_runtime_;
};

TEST_F(MediaPipeTest, AWriterNeverWaitsForAReaderThatDoesNotRead) {
    auto pipe = platform::create_media_pipe("tarnel-mic", support::Uuid::new_v4());
    ASSERT_TRUE(pipe);
    const std::string name = (*pipe)->name();
    EXPECT_EQ(fs::path(name).parent_path().filename().string().rfind("tarnel-mic-" + std::to_string(::getpid()) + "-", 0),
              0u);
    std::atomic<bool> stop{false};
    const int reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE((*pipe)->wait_for_reader(stop));
    // The reader takes nothing (a suspended FFmpeg): the pipe fills, and the writer is told so at once.
    const std::string chunk(1 << 20, 'x');
    std::size_t taken = 0;
    for (int i = 0; i < 4; ++i) {
        auto n = (*pipe)->write_some(chunk.data(), chunk.size());
        ASSERT_TRUE(n);
        taken += *n;
    }
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, 4 * chunk.size());
    auto none = (*pipe)->write_some(chunk.data(), chunk.size());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    ::close(reader);  // the reader has gone
    EXPECT_FALSE((*pipe)->write_some(chunk.data(), 8));
    const fs::path folder = fs::path(name).parent_path();
    pipe->reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MediaPipeTest, OnlyTheFoldersOfAKilledProgramAreRemoved) {
    const std::string dead = std::to_string(ended_pid()), live = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"tarnel-mic-" + dead + "-a1B2c3", true},        // its program has gone
        {"tarnel-loopback-" + dead + "-Zz9yY8", true},
        {"tarnel-picture-q1w2e3", true},                  // an older version's name
        {"tarnel-loopback-" + live + "-a1B2c3", false},  // its program still runs
        {"tarnel-mic-" + dead + "-a1B2", false},         // not a name we make
        {"tarnel-micro-" + dead + "-a1B2c3", false},
        {"other-" + dead + "-a1B2c3", false},
    };
    for (const auto& c : cases) left_folder(c.name);
    // A link named like ours is not followed, and what it points to stays.
    const fs::path target = left_folder("target");
    fs::create_directory_symlink(target, base_ / ("tarnel-mic-" + dead + "-l1n2k3"));
    // Something else than a FIFO in a folder of ours stays, and so does the folder.
    const fs::path kept = left_folder("tarnel-mic-" + dead + "-f1l2e3");
    { std::ofstream(kept / "notes.txt") << "mine"; }

    platform::remove_stale_media_pipes({"tarnel-loopback", "tarnel-mic", "tarnel-picture"});

    for (const auto& c : cases) EXPECT_EQ(fs::exists(base_ / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(base_ / ("tarnel-mic-" + dead + "-l1n2k3")));
    EXPECT_TRUE(fs::exists(target / "fifo"));
    EXPECT_TRUE(fs::exists(kept / "notes.txt"));
    EXPECT_FALSE(fs::exists(kept / "fifo"));
}

}  // namespace
