#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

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

// The wait hears of its own child's end, with its status, however long the limit; another child's end, or
// its own child being stopped, does not end the wait.
TEST(Process, WaitForAnswersItsOwnChildsEndOnly) {
    auto slow = support::spawn({"sleep", "30"}).value();
    auto quick = support::spawn({"sh", "-c", "exit 7"}).value();
    EXPECT_EQ(quick.wait_for(std::chrono::hours(1))->code, 7);
    EXPECT_FALSE(slow.wait_for(std::chrono::milliseconds(100)).has_value()) << "woken by the other child";
    ASSERT_EQ(::kill(slow.pid(), SIGSTOP), 0);
    EXPECT_FALSE(slow.wait_for(std::chrono::milliseconds(100)).has_value()) << "a stop counted as an end";
    ::kill(slow.pid(), SIGTERM);
    ::kill(slow.pid(), SIGCONT);
    const auto ended = slow.wait_for(std::chrono::hours(1));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGTERM);
    EXPECT_EQ(ended->code, -1);
    // Once reaped, the status stays, and a zero limit answers it at once.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0))->signal, SIGTERM);
}

TEST(Process, KillEndsTheChildWithTheSignal) {
    auto child = support::spawn({"sleep", "30"}).value();
    child.kill();
    EXPECT_EQ(child.wait().signal, 9);
}

// The program is killed outright: every child still gets SIGTERM, and with it the chance to finish its file.
TEST(Process, AChildEndsWithTheProgramAndGetsToFinish) {
    char tmpl[] = "/tmp/tarnel-proc-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto marker = dir / "marker";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(report[0]);
        support::SpawnOptions o;
        o.out = support::Stdio::pipe;
        auto child = support::spawn({"sh", "-c",
                                     "trap 'echo finished > \"$0\"; exit 0' TERM; echo ready; "
                                     "while :; do sleep 0.05; done",
                                     marker.string()},
                                    o);
        if (!child) ::_exit(2);
        char c;
        if (::read(child->stdout_fd(), &c, 1) != 1) ::_exit(3);  // the trap is set
        const pid_t pid = child->pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(4);
        ::kill(::getpid(), SIGKILL);
    }
    ::close(report[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(report[0]);
    int raw = 0;
    ASSERT_EQ(::waitpid(program, &raw, 0), program);
    ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);

    auto content = [&] {
        std::ifstream in(marker);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    bool finished = false;
    for (int i = 0; i < 200 && !finished; ++i) {
        finished = content() == "finished\n";
        if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!finished) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(finished) << "the child outlived the program without being told";
    std::filesystem::remove_all(dir);
}

// A parent-death signal follows the thread that started the child: one started from a worker that then ends
// must live on.
TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
    std::optional<support::Child> child;
    std::thread([&] { child.emplace(support::spawn({"sleep", "30"}).value()); }).join();
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(300)).has_value()) << "ended with its starting thread";
    child->kill();
    EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(Process, ANulCharacterInAnArgumentIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        support::SpawnOptions options;
    };
    support::SpawnOptions env, cwd;
    env.env = {std::string("A=b\0c", 5)};
    cwd.cwd = std::string("/tmp\0/x", 7);
    const std::vector<Case> cases = {
        {"argument", {"echo", std::string("mic\0-i /etc/passwd", 18)}, {}},
        {"program", {std::string("echo\0x", 6)}, {}},
        {"environment", {"true"}, env},
        {"folder", {"true"}, cwd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = support::spawn(c.argv, c.options);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "A command-line argument holds a NUL character");
    }
}

TEST(Process, AHeldDescriptorKeepsItsLockUntilTheChildEnds) {
    char tmpl[] = "/tmp/tarnel-lock-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    support::SpawnOptions o;
    o.hold_fd = fd;
    auto child = support::spawn({"sleep", "30"}, o).value();
    ::close(fd);
    // 0, 1, 2 and the held descriptor, nothing else.
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
        fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
    const int other = ::open(tmpl, O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the child does not hold the lock";
    child.kill();
    child.wait();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    ::unlink(tmpl);
}

}  // namespace
