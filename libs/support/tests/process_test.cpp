#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/process.hpp"

namespace {

// Cases with POSIX tools, signals and /proc.
#ifndef _WIN32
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

// Forks a copy of this test as "the program": it runs `start`, which spawns a child and answers it once the
// child is ready (it wrote a first byte), reports the child's id and kills itself with SIGKILL. Answers the
// child's id once the program has been reaped, that is once every thread of it has ended; -1 on a failure.
pid_t child_of_killed_program(const std::function<std::optional<support::Child>()>& start) {
    int report[2];
    if (::pipe(report) != 0) return -1;
    const pid_t program = ::fork();
    if (program < 0) return -1;
    if (program == 0) {
        ::close(report[0]);
        auto child = start();
        if (!child) ::_exit(2);
        char c;
        if (::read(child->stdout_fd(), &c, 1) != 1) ::_exit(3);
        const pid_t pid = child->pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(4);
        ::kill(::getpid(), SIGKILL);
    }
    ::close(report[1]);
    pid_t grandchild = -1;
    if (::read(report[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) grandchild = -1;
    ::close(report[0]);
    int raw = 0;
    if (::waitpid(program, &raw, 0) != program || !WIFSIGNALED(raw) || WTERMSIG(raw) != SIGKILL) return -1;
    return grandchild;
}

// The program is killed outright: every child still gets SIGTERM, and with it the chance to finish its file.
TEST(Process, AChildEndsWithTheProgramAndGetsToFinish) {
    char tmpl[] = "/tmp/tarnel-proc-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto marker = dir / "marker";
    const pid_t grandchild = child_of_killed_program([&]() -> std::optional<support::Child> {
        support::SpawnOptions o;
        o.out = support::Stdio::pipe;
        auto child = support::spawn({"sh", "-c",
                                     "trap 'echo finished > \"$0\"; exit 0' TERM; echo ready; "
                                     "while :; do sleep 0.05; done",
                                     marker.string()},
                                    o);
        return child ? std::optional(std::move(*child)) : std::nullopt;  // "ready": the trap is set
    });
    ASSERT_GT(grandchild, 0);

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

// A program with many threads is killed outright: its threads end one after another, and a parent-death
// signal comes again each time the child passes to the next of them. FFmpeg abandons the writes of its last
// segment on a second SIGTERM, so a child started for that gets exactly one, whatever the threads do.
TEST(Process, AChildAskingForOneEndSignalGetsExactlyOneFromAProgramWithManyThreads) {
    char tmpl[] = "/tmp/tarnel-proc-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto count_file = dir / ("count" + std::to_string(trial));
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t grandchild = child_of_killed_program([&]() -> std::optional<support::Child> {
            ::close(go[1]);
            int idle[2];
            if (::pipe(idle) != 0) return std::nullopt;
            for (int i = 0; i < 40; ++i) {
                std::thread([fd = idle[0]] {
                    char c;
                    while (::read(fd, &c, 1) != 0) {
                    }
                }).detach();
            }
            support::SpawnOptions o;
            o.out = support::Stdio::pipe;
            o.hold_fd = go[0];
            o.single_end_signal = true;
            auto child = support::spawn({TARNEL_TEST_CHILD, "count-term", count_file.string()}, o);
            return child ? std::optional(std::move(*child)) : std::nullopt;  // "ready": the handler is set
        });
        ::close(go[0]);
        ASSERT_GT(grandchild, 0);
        // The program was reaped, so every parent-death signal has been sent.
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        std::string count;
        for (int i = 0; i < 400 && count.empty(); ++i) {
            std::ifstream in(count_file);
            std::getline(in, count);
            if (count.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (count.empty()) ::kill(grandchild, SIGKILL);
        EXPECT_EQ(count, "1") << "SIGTERMs received by the child";
    }
    std::filesystem::remove_all(dir);
}

// A child still waiting to open its FIFO when the program is killed waits for a writer that died with the
// program, and the SIGTERM does not end that wait (FFmpeg's handler restarts the open): the watcher lets it
// through to an end of file. The same child without the release still waits.
TEST(Process, AChildWaitingToOpenItsFifoIsLetThroughWhenTheProgramEnds) {
    char tmpl[] = "/tmp/tarnel-proc-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    auto start_reader = [&](const std::string& name, bool release) {
        const auto fifo = dir / name;
        if (::mkfifo(fifo.c_str(), 0600) != 0) return pid_t{-1};
        return child_of_killed_program([&]() -> std::optional<support::Child> {
            support::SpawnOptions o;
            o.out = support::Stdio::pipe;
            o.single_end_signal = true;
            if (release) o.release_on_end = {fifo};
            auto child =
                support::spawn({"sh", "-c", "trap '' TERM; echo ready; exec cat \"$0\"", fifo.string()}, o);
            return child ? std::optional(std::move(*child)) : std::nullopt;  // "ready": deaf to SIGTERM
        });
    };
    // Gone, or ended and not yet reaped by its new parent.
    auto ended = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) return true;
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
    };
    const pid_t released = start_reader("released", true);
    const pid_t held = start_reader("held", false);
    ASSERT_GT(released, 0);
    ASSERT_GT(held, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended(released) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(ended(released)) << "still waiting in its open";
    EXPECT_FALSE(ended(held)) << "the open ended without the release";
    ::kill(released, SIGKILL);
    ::kill(held, SIGKILL);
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

// A helper started below the program's priority runs below it; the program's own priority is untouched.
TEST(Process, ANiceChildRunsBelowTheProgram) {
    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    for (int step : {0, 7, 40}) {
        SCOPED_TRACE(step);
        support::SpawnOptions o;
        o.nice = step;
        const auto got = support::run_and_capture_apart({"nice"}, o);  // coreutils' nice prints the niceness
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->out, std::to_string(std::min(ours + step, 19)) + "\n");
        EXPECT_EQ(got->status.code, 0);
    }
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ours);
}

#endif  // !_WIN32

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

#ifndef _WIN32
TEST(Process, AHeldDescriptorKeepsItsLockUntilTheChildEnds) {
    char tmpl[] = "/tmp/tarnel-lock-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    support::SpawnOptions o;
    o.hold_fd = fd;
    o.in = support::Stdio::pipe;
    o.out = support::Stdio::pipe;
    auto child = support::spawn({"cat"}, o).value();
    ::close(fd);
    // Once cat echoes a line it is past the loader, whose library files come and go on descriptors of their own.
    ASSERT_TRUE(child.write_stdin("x\n").has_value());
    char echoed[2];
    ASSERT_EQ(::read(child.stdout_fd(), echoed, sizeof echoed), 2);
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
#endif  // !_WIN32

// ---- with a child program of our own, on every system --------------------------------------------------------

std::vector<std::string> split_at_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// Every argument reaches the child as it was given: spaces, quotes and backslashes (before a quote, at the end,
// a share's leading pair), empty ones, shell and cmd.exe metacharacters, and text beyond ASCII.
TEST(ProcessChild, ArgumentsReachTheChildIntact) {
    const std::vector<std::string> args = {
        "plain", "with space", "", "tab\there", "new\nline", "say \"hi\"", "\"", "\"\"", "a\\\"b",
        "trailing\\", "trailing space\\", "C:\\Program Files\\x\\", "\\\\server\\share\\", "\\\\",
        "-i", "x\\\\\"y", "%PATH%", "^&|<>()!", "$HOME `id`", "'single'", "caf\xC3\xA9 \xE2\x82\xAC",
        "\xF0\x9F\x8E\xA4"};
    std::vector<std::string> argv = {TARNEL_TEST_CHILD, "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions o;
    o.out = support::Stdio::pipe;
    auto child = support::spawn(argv, o);
    ASSERT_TRUE(child) << child.error();
    const auto got = split_at_nul(child->read_all_stdout());
    EXPECT_EQ(child->wait().code, 0);
    ASSERT_EQ(got.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i], args[i]) << "argument " << i;
}

TEST(ProcessChild, StreamsTogetherOrApartAndTheExitCode) {
    const auto together = support::run_and_capture({TARNEL_TEST_CHILD, "streams"});
    ASSERT_TRUE(together) << together.error();
    EXPECT_EQ(together->out, "out\nerr\n");
    EXPECT_EQ(together->status.code, 3);
    const auto apart = support::run_and_capture_apart({TARNEL_TEST_CHILD, "streams"});
    ASSERT_TRUE(apart) << apart.error();
    EXPECT_EQ(apart->out, "out\n");
    EXPECT_EQ(apart->err, "err\n");
    EXPECT_EQ(apart->status.code, 3);
}

TEST(ProcessChild, StdinReachesTheChildAndWaitForTimesOutWhileItRuns) {
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    o.out = support::Stdio::pipe;
    auto child = support::spawn({TARNEL_TEST_CHILD, "echo"}, o);
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(100)).has_value());
    const std::string block(200000, 'z');  // more than a pipe holds: the child drains it as it comes
    std::thread writer([&] {
        EXPECT_TRUE(child->write_stdin(block).has_value());
        child->close_stdin();
    });
    const std::string echoed = child->read_all_stdout();
    writer.join();
    EXPECT_EQ(echoed, block);
    const auto ended = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 0);
}

TEST(ProcessChild, ExtraEnvironmentAndFolderReachTheChild) {
    support::SpawnOptions o;
    o.out = support::Stdio::pipe;
    o.env = {"TARNEL_CHILD_VALUE=two words"};
    auto child = support::spawn({TARNEL_TEST_CHILD, "env", "TARNEL_CHILD_VALUE"}, o);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->read_all_stdout(), "two words");
    EXPECT_EQ(child->wait().code, 0);
}

TEST(ProcessChild, AMissingProgramIsTheSystemsFileNotFound) {
    const auto r = support::spawn({"/nonexistent/program"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), support::os_error_text(2));
}

TEST(ProcessChild, KillEndsARunningChild) {
    auto child = support::spawn({TARNEL_TEST_CHILD, "sleep"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(child->try_wait().has_value());
    child->kill();
    const auto status = child->wait();
    EXPECT_FALSE(status.success());
    EXPECT_TRUE(child->reaped());
}

// The command line is data: the same text on every system.
TEST(WindowsCommandLine, QuotesWhatTheChildWouldSplitOrUnescape) {
    struct Case {
        std::vector<std::string> argv;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{"ffmpeg"}, R"("ffmpeg")"},
        {{"C:\\Program Files\\ffmpeg.exe", "-i", "x"}, R"("C:\Program Files\ffmpeg.exe" -i x)"},
        {{"p", ""}, R"("p" "")"},
        {{"p", "a b"}, R"("p" "a b")"},
        {{"p", "a\tb", "a\nb", "a\vb"}, "\"p\" \"a\tb\" \"a\nb\" \"a\vb\""},
        {{"p", R"(say "hi")"}, R"("p" "say \"hi\"")"},
        {{"p", R"(a\"b)"}, R"("p" "a\\\"b")"},
        {{"p", R"(C:\dir\)"}, R"("p" C:\dir\)"},
        {{"p", R"(C:\my dir\)"}, R"("p" "C:\my dir\\")"},
        {{"p", R"(\\server\share)"}, R"("p" \\server\share)"},
        {{"p", R"(a\\b c)"}, R"("p" "a\\b c")"},
        {{"p", "%PATH%", "^&|"}, R"("p" %PATH% ^&|)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(support::windows_command_line(c.argv).value(), c.line);
    }
    EXPECT_EQ(support::windows_command_line({"a\"b.exe", "x"}).error(), "A program name holds a quote character");
}

#ifdef _WIN32
// The program is ended outright: the job it put its children in closes with it, and the system ends them.
TEST(ProcessChild, AChildEndsWithTheProgram) {
    support::SpawnOptions o;
    o.out = support::Stdio::pipe;
    auto program = support::spawn({TARNEL_TEST_CHILD, "orphan"}, o);
    ASSERT_TRUE(program) << program.error();
    std::string line;
    char c;
    while (::_read(program->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty()) << "the program reported no child";
    const DWORD grandchild = static_cast<DWORD>(std::stoul(line));
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild);
    ASSERT_NE(h, nullptr) << "the child was gone before the program ended";
    EXPECT_EQ(program->wait().code, 9);
    const bool ended = WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(h, 1);
    CloseHandle(h);
    EXPECT_TRUE(ended) << "the child outlived the program";
}

// Only the handles given to the child reach it: an inheritable pipe end of ours stays ours, so the pipe ends
// when we close it, while the child still runs.
TEST(ProcessChild, AnInheritableHandleOfOursDoesNotReachTheChild) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    auto child = support::spawn({TARNEL_TEST_CHILD, "sleep"});
    ASSERT_TRUE(child) << child.error();
    CloseHandle(write);
    DWORD available = 0;
    const BOOL open = PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(read);
    child->kill();
    child->wait();
    EXPECT_FALSE(open) << "the child holds our end of the pipe";
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// The held handle stays open in the child: a file we opened for ourselves alone cannot be opened by anyone
// until the child has ended, though we closed our descriptor at once.
TEST(ProcessChild, AHeldHandleKeepsTheFileOpenUntilTheChildEnds) {
    const auto path = std::filesystem::temp_directory_path() / ("tarnel-hold-" + std::to_string(GetCurrentProcessId()));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
    ASSERT_GE(fd, 0);
    support::SpawnOptions o;
    o.hold_fd = fd;
    auto child = support::spawn({TARNEL_TEST_CHILD, "sleep"}, o);
    ::_close(fd);
    ASSERT_TRUE(child) << child.error();
    auto try_open = [&] {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return code;
    };
    EXPECT_EQ(try_open(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "the child does not hold the file";
    child->kill();
    child->wait();
    // Its last handle closed, the file was deleted.
    EXPECT_EQ(try_open(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ProcessChild, WritingToAChildThatEndedIsAnError) {
    support::SpawnOptions o;
    o.in = support::Stdio::pipe;
    auto child = support::spawn({TARNEL_TEST_CHILD, "exit", "0"}, o).value();
    child.wait();
    const auto w = child.write_stdin(std::string(1 << 16, 'q'));
    ASSERT_FALSE(w.has_value());
    // Windows answers "the pipe is being closed", wine "broken pipe".
    EXPECT_TRUE(w.error() == support::os_error_text(ERROR_NO_DATA) ||
                w.error() == support::os_error_text(ERROR_BROKEN_PIPE))
        << w.error();
}
#endif

}  // namespace
