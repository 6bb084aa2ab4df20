// A recorder that an earlier run left behind: only this program's recorder for that very folder is ended, and
// its record judged from the finished file; a folder held by anything else is left as it is.
#include "recording_safety_fixture.hpp"

namespace {

using namespace tarnel_test::safety;

TEST_F(LeftRecorderTest, AFolderHeldByAnythingElseIsLeftAsItIsAndItsHolderAlone) {
    const auto other = crashed("other");
    const auto fifo = base_ / "silent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Named like the recorder, and its last argument is the folder's media file, as the recorder's is.
    fs::create_directories(base_ / "bin");
    const auto impostor = base_ / "bin" / "ffmpeg";
    std::ofstream(impostor) << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n";
    fs::permissions(impostor, fs::perms::owner_all);
    struct Case {
        const char* name;
        std::function<pid_t(const fs::path& folder)> holder;
    };
    const std::vector<Case> cases = {
        {"a script deaf to SIGTERM", [&](const fs::path& folder) { return writer(folder, deaf_script); }},
        {"FFmpeg left with another folder's mark",
         [&](const fs::path& folder) {
             return left_ffmpeg(folder, waiting_into(fifo, folder / "source.mp4"), [] { return true; }, other);
         }},
        {"a program named ffmpeg writing the folder's media file, not marked",
         [&](const fs::path& folder) {
             return left_ffmpeg(folder, waiting_into(fifo, folder / "source.mp4"), [] { return true; }, fs::path(),
                                impostor.string());
         }},
        {"FFmpeg of this run",
         [&](const fs::path& folder) {
             auto lock = projects::lock_recording_folder(folder);
             EXPECT_TRUE(lock);
             support::SpawnOptions o;
             o.hold_fd = lock->fd();
             std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error"};
             for (auto& a : waiting_into(fifo, folder / "source.mp4")) argv.push_back(a);
             auto child = support::spawn(argv, o);
             EXPECT_TRUE(child) << child.error();
             children_.push_back(std::move(*child));
             return children_.back().pid();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = crashed("held");
        const pid_t pid = c.holder(folder);
        std::vector<fs::path> left_behind;
        auto list = projects::load_projects(root_, std::nullopt, &left_behind);
        ASSERT_TRUE(list) << list.error();
        EXPECT_TRUE(left_behind.empty());
        EXPECT_EQ(on_disk(folder), ProjectStatus::RECORDING);
        // Even when asked to, the end leaves a holder that is not the folder's recorder alone.
        projects::end_left_recorders(root_, {"held"}, {1ms, 1ms});
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(on_disk(folder), ProjectStatus::RECORDING);
        ::kill(pid, SIGKILL);
        while (alive(pid)) std::this_thread::sleep_for(10ms);
        fs::remove_all(folder);
    }
}

// FFmpeg dropped its writes when it was sent a second SIGTERM: one that got its program's SIGTERM is only
// continued and given time to finish; one that never got it is sent one; one that will not end is killed.
TEST_F(LeftRecorderTest, ARecorderLeftBehindIsEndedAndItsRecordJudgedFromTheFinishedFile) {
    const auto fifo = base_ / "silent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool waits;           // blocked on its input, deaf to SIGTERM
        bool paused_with_term;  // stopped, its program's SIGTERM pending
        projects::EndLimits limits;
        ProjectStatus status;
    };
    const std::vector<Case> cases = {
        {"paused, its SIGTERM pending", false, true, {60s, 1ms}, ProjectStatus::RECOVERABLE},
        {"never told to end", false, false, {1ms, 60s}, ProjectStatus::RECOVERABLE},
        {"deaf to SIGTERM", true, false, {1ms, 1ms}, ProjectStatus::FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = crashed("left");
        const auto media = folder / "source.mp4";
        const pid_t pid = c.waits ? left_ffmpeg(folder, waiting_into(fifo, media), [] { return true; })
                                  : left_ffmpeg(folder, picture_into(media), [&] { return writing(media); });
        if (c.paused_with_term) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
        }
        std::vector<fs::path> left_behind;
        auto list = projects::load_projects(root_, std::nullopt, &left_behind);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(left_behind, std::vector<fs::path>{"left"});
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().status, ProjectStatus::RECORDING) << "the listing judged a folder still written";
        EXPECT_TRUE(alive(pid)) << "the listing ended the recorder";

        projects::end_left_recorders(root_, left_behind, c.limits);
        EXPECT_FALSE(alive(pid));
        EXPECT_EQ(on_disk(folder), c.status);
        if (!c.waits) {
            EXPECT_TRUE(finished(media)) << "the recorder did not finish its file";
        }
        fs::remove_all(folder);
    }
}


}  // namespace
