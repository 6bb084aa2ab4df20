#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/process.hpp"

namespace {

TEST(Process, CapturesBothStreamsTogetherAndTheExitCode) {
    const auto r = support::run_and_capture({"sh", "-c", "echo out; echo err >&2; exit 3"}).value();
    EXPECT_EQ(r.out, "out\nerr\n");
    EXPECT_EQ(r.status.code, 3);
}

TEST(Process, UnknownProgramIsAnError) {
    const auto r = support::spawn({"/nonexistent/program"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Process, ChildSeesNoInheritedDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    const auto r = support::run_and_capture({"sh", "-c", "ls /proc/self/fd | wc -l"}).value();
    ::close(fd);
    // 0, 1, 2 and the descriptor ls opens to read the folder.
    EXPECT_EQ(std::stoi(r.out), 4);
}

TEST(Process, WritingToAChildThatEndedAnswersBrokenPipe) {
    support::ignore_sigpipe();
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    auto child = support::spawn({"true"}, o).value();
    child.wait();
    const std::string block(1 << 16, 'q');
    auto w = child.write_stdin(block);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
}

TEST(Process, StdinReachesTheChildAndWaitForTimesOut) {
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    o.out = support::Stdio::pipe;
    auto child = support::spawn({"sh", "-c", "read line; echo got:$line"}, o).value();
    EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(100)).has_value());
    ASSERT_TRUE(child.write_stdin("q\n").has_value());
    EXPECT_EQ(child.read_all_stdout(), "got:q\n");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(5))->code, 0);
}

TEST(Process, KillEndsTheChildWithTheSignal) {
    auto child = support::spawn({"sleep", "30"}).value();
    child.kill();
    EXPECT_EQ(child.wait().signal, 9);
}

}  // namespace
