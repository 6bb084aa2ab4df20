// The Windows halves of the screen recorder: the folder lock that FFmpeg shares through its inherited handle,
// the suspension of the whole recorder process, and the invariant-locale lower-casing of window titles.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <fstream>

#include "lib/recorder.hpp"
#include "meeting/start.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/uuid.hpp"
#include "under_wine.hpp"
#include "testing/remove_tree.hpp"

namespace fs = std::filesystem;

namespace {

class RecorderLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tarnel-lock-" + support::Uuid::new_v4().hyphenated());
        fs::create_directories(root_ / "rec");
        projects::Project p;
        p.id = "rec";
        p.title = "T";
        p.status = projects::ProjectStatus::RECORDING;
        p.mediaPath = root_ / "rec" / "source.mp4";
        p.createdAt = {100, 0};
        p.updatedAt = p.createdAt;
        ASSERT_TRUE(projects::save_project(root_ / "rec", p));
        std::ofstream(p.mediaPath).flush();
    }
    void TearDown() override { tarnel_test::remove_tree(root_); }
    projects::ProjectStatus listed_status() {
        auto list = projects::load_projects(root_);
        EXPECT_TRUE(list) << list.error();
        return list && list->size() == 1 ? list->front().status : projects::ProjectStatus::READY;
    }
    bool lock_file_present() { return fs::exists(root_ / "rec" / "recording.lock"); }

    fs::path root_;
};

TEST_F(RecorderLockTest, OneRecorderAtATimeAndALockedRecordIsLive) {
    {
        auto lock = projects::lock_recording_folder(root_ / "rec");
        ASSERT_TRUE(lock) << lock.error();
        auto second = projects::lock_recording_folder(root_ / "rec");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), support::os_error_text(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(listed_status(), projects::ProjectStatus::RECORDING);
    }
    // Free again: the record is an interrupted recording, and the lock file went with its last handle.
    EXPECT_EQ(listed_status(), projects::ProjectStatus::RECOVERABLE);
    EXPECT_FALSE(lock_file_present());
}

TEST_F(RecorderLockTest, TheChildKeepsTheLockUntilItEnds) {
    auto lock = projects::lock_recording_folder(root_ / "rec");
    ASSERT_TRUE(lock) << lock.error();
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    o.hold_fd = lock->fd();
    // The child copies its input until it ends; its copy of the handle is made as it is created.
    auto child = support::spawn({TARNEL_TEST_CHILD, "echo"}, o);
    ASSERT_TRUE(child) << child.error();
    *lock = projects::FolderLock();
    EXPECT_FALSE(projects::lock_recording_folder(root_ / "rec"));
    EXPECT_EQ(listed_status(), projects::ProjectStatus::RECORDING);

    child->close_stdin();
    EXPECT_TRUE(child->wait().success());
    if (under_wine()) {
        // Wine closes an ended process's handles a moment after its process handle is signalled (Windows
        // closes them first): wait for that, however long it takes, before the listing looks.
        for (int i = 0; i < 500 && !projects::lock_recording_folder(root_ / "rec"); ++i) Sleep(20);
    }
    EXPECT_EQ(listed_status(), projects::ProjectStatus::RECOVERABLE);
    EXPECT_TRUE(projects::lock_recording_folder(root_ / "rec"));
    EXPECT_FALSE(lock_file_present());
}

// A recorder cannot outlive its run here, so a held folder at start-up is that run's last moment or a process
// of another kind: the listing waits for neither, and the end only waits, bounded, for the lock to go.
TEST_F(RecorderLockTest, AStartUpListingLeavesAHeldFolderToItsHolder) {
    auto lock = projects::lock_recording_folder(root_ / "rec");
    ASSERT_TRUE(lock);
    std::vector<fs::path> left_behind;
    auto list = projects::load_projects(root_, std::nullopt, &left_behind);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().status, projects::ProjectStatus::RECORDING);
    ASSERT_EQ(left_behind, std::vector<fs::path>{"rec"});
    projects::end_left_recorders(root_, left_behind, {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    EXPECT_FALSE(projects::lock_recording_folder(root_ / "rec")) << "the holder's lock was taken";
    *lock = projects::FolderLock();
    projects::end_left_recorders(root_, left_behind, {std::chrono::minutes(10), std::chrono::minutes(10)});
    auto after = projects::read_project_file(support::read_file(root_ / "rec" / "project.json").value_or(""));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, projects::ProjectStatus::RECOVERABLE);
}

// The suspend counts of every thread of `pid`: SuspendThread answers the count before it adds one, which
// ResumeThread takes back at once.
std::vector<DWORD> suspend_counts(DWORD pid) {
    std::vector<DWORD> counts;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return counts;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        const DWORD before = SuspendThread(thread);
        ResumeThread(thread);
        CloseHandle(thread);
        counts.push_back(before);
    }
    CloseHandle(snapshot);
    return counts;
}

TEST(RecorderSuspension, EveryThreadStopsAndGoesOnAgain) {
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    o.out = support::Stdio::pipe;
    auto child = support::spawn({TARNEL_TEST_CHILD, "echo"}, o);
    ASSERT_TRUE(child) << child.error();
    const auto pid = static_cast<DWORD>(child->pid());

    ASSERT_TRUE(lib::set_process_suspended(*child, true));
    auto paused = suspend_counts(pid);
    ASSERT_FALSE(paused.empty());
    for (DWORD count : paused) EXPECT_GE(count, 1u);

    ASSERT_TRUE(lib::set_process_suspended(*child, false));
    for (DWORD count : suspend_counts(pid)) EXPECT_EQ(count, 0u);
    // Running again: it answers.
    ASSERT_TRUE(child->write_stdin("x"));
    child->close_stdin();
    EXPECT_EQ(child->read_all_stdout(), "x");
    EXPECT_TRUE(child->wait().success());

    // A recorder that has ended cannot be paused.
    auto ended = lib::set_process_suspended(*child, true);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), lib::recorder_state_text);
}

TEST(RecorderStdin, AWriteToAnEndedRecorderIsABrokenPipe) {
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    auto child = support::spawn({TARNEL_TEST_CHILD, "exit", "0"}, o);
    ASSERT_TRUE(child) << child.error();
    child->wait();
    // More than a pipe holds: wine takes a short write into the pipe's buffer even with its reader gone.
    auto written = child->write_stdin(std::string(1 << 16, 'q'));
    ASSERT_FALSE(written);
    EXPECT_TRUE(lib::broken_pipe_error(written.error())) << written.error();
    EXPECT_FALSE(lib::broken_pipe_error(support::os_error_text(ERROR_ACCESS_DENIED)));
}

TEST(WatchedWindow, TitlesAreLowerCasedWithoutRegardToLocale) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"Zoom MEETING", "zoom meeting"},
        {"\xC3\x89QUIPE", "\xC3\xA9quipe"},                                           // É
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
        {"TITLE", "title"},  // no Turkish dotless i, whatever the user's locale
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting::lowercase(c.text), c.lower) << c.text;
}

}  // namespace
