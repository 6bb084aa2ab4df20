// Installing on Linux: always on copies made for the test, never the test program itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/updater.hpp"
#include "update_fixture.hpp"

using namespace framework::updater;
using namespace update_test;

namespace {

// Directory iteration comes in no fixed order, so the names are sorted before a test compares them
// with a whole list. Comparing the whole list also catches a temporary file that an install forgot
// to remove.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a child process and answers what it wrote to the pipe and how it ended.
std::pair<std::string, int> in_child(const std::function<void(int out_fd)>& body) {
    int fds[2];
    // The code -1 is one no exiting child can give, so a caller that expects 0 fails and shows
    // this text.
    if (::pipe(fds) != 0) return {"pipe failed", -1};
    pid_t pid = ::fork();
    // From here on two processes run the same code, and each closes the pipe end it does not use.
    // The child must leave through _exit in every case: returning would run the rest of the test a
    // second time, and the destructors of objects the parent still uses.
    if (pid == 0) {
        ::close(fds[0]);
        // A body is free to end the process itself or to replace it with another program. If it
        // simply returns, the child exits with 111, which tells the parent that neither happened.
        body(fds[1]);
        ::_exit(111);
    }
    ::close(fds[1]);
    // The pipe is drained before the child is waited for, because a child that filled the pipe
    // would block in its write while the parent blocked in waitpid. The read loop ends once every
    // write end is closed, so the parent has to close its own copy first.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and is answered as -1.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(UpdaterInstall, ReplacesACopyOfAnExecutableAndRestartsIt) {
    TempDir dir;
    const auto target = dir.path / "tarnel";
    fs::copy_file("/bin/true", target);
    fs::permissions(target, fs::perms(0755));
    // The two programs are chosen because they behave differently: true prints nothing, while echo
    // prints its arguments. The output further down therefore shows which of them was started.
    const std::string new_program = read("/bin/echo");

    ASSERT_TRUE(install_executable(target, new_program));
    EXPECT_EQ(read(target), new_program);
    // The mask keeps the nine read, write and execute bits, so the comparison is about 0755 alone
    // and ignores set-id and sticky bits.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"tarnel"}) << "no sibling left behind";

    // The replaced copy is what a restart runs.
    auto [out, code] = in_child([&](int fd) {
        ::dup2(fd, 1);
        // The first entry becomes the program's own name, which echo does not print, so three
        // words are expected from four entries. A restart that works does not come back here,
        // because the new program takes over this process and its redirected standard output.
        auto r = restart(target, {"tarnel", "restarted", "with", "args"});
        (void)r;
    });
    // Zero is the exit status of echo. A restart that returned with an error would show as 111.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "restarted with args\n");
}

TEST(UpdaterInstall, RefusedInstallsLeaveTheOldExecutableIntact) {
    TempDir dir;
    const auto target = dir.path / "tarnel";
    fs::copy_file("/bin/true", target);
    const std::string before = read(target);

    // The target exists here and only the new content is wrong, so the refusal must come from
    // looking at the bytes.
    auto r = install_executable(target, "<html>not a program</html>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid updater binary format");
    // This is the reverse case: the bytes are a real program, but there is no file to replace. The
    // answer is the system's text with its error number.
    r = install_executable(dir.path / "missing", read("/bin/echo"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read(target), before);
    // One list covers both attempts: the first left no temporary file, and the second did not
    // create "missing".
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"tarnel"});
}

TEST(UpdaterInstall, AnUnwritableLocationFailsWithTheSystemsText) {
    TempDir dir;
    const auto folder = dir.path / "opt";
    fs::create_directories(folder);
    const auto target = folder / "tarnel";
    fs::copy_file("/bin/true", target);
    fs::permissions(target, fs::perms(0755));
    // When the test runs as root, the child continues as another user, who must be able to pass
    // through the outer folder to reach the read-only one inside it.
    fs::permissions(dir.path, fs::perms(0755));
    const std::string before = read(target);
    const std::string new_program = read("/bin/echo");

    // The folder belongs to us and is read-only for everyone else; as root, the install runs as "nobody".
    fs::permissions(folder, fs::perms(0555));
    // Giving up root cannot be undone within a process, so this happens in a child and the parent
    // keeps its rights for the checks and the cleanup. The step is needed because root is not held
    // back by permission bits.
    auto [out, code] = in_child([&](int fd) {
        // The group is changed first, since after setuid the process would no longer be allowed to
        // change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            (void)!::write(fd, "cannot drop privileges", 22);
            ::_exit(1);
        }
        // The file itself has mode 0755, so its owner could write to it; for a run without root it
        // is the folder's 0555 that refuses.
        auto r = install_executable(target, new_program);
        std::string text = r ? "installed" : r.error();
        (void)!::write(fd, text.data(), text.size());
        ::_exit(0);
    });
    // Write permission comes back so that the folder's content can be deleted afterwards.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "Permission denied (os error 13)");
    EXPECT_EQ(read(target), before);
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"tarnel"});
}

TEST(UpdaterInstall, TheTargetIsTheAppImageOnlyWhenTheProgramRunsFromItsMountFolder) {
    TempDir dir;
    const fs::path appimage = dir.path / "Tarnel.AppImage";
    write_file(appimage, "AppImage bytes");
    const fs::path mount = dir.path / ".mount_Tarnel";
    const fs::path exe = mount / "usr" / "bin" / "tarnel";
    fs::create_directories(exe.parent_path());
    write_file(exe, "program");
    // This name is the mount folder's name plus one letter, and a case below adds a further
    // letter. A comparison of plain text prefixes would take ".mount_Tarnelxy" for something
    // inside ".mount_Tarnelx".
    fs::create_directories(dir.path / ".mount_Tarnelx" / "usr");
    fs::create_symlink(mount, dir.path / "link-to-mount");
    const fs::path elsewhere = dir.path / "other" / "tarnel";
    const std::string image = appimage.string();
    struct Case {
        const char* name;
        // An empty optional stands for a variable that is not set, and is passed on as a null
        // pointer.
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        fs::path exe;
        fs::path expected;
    };
    // The image is expected only if APPIMAGE is an absolute path to an existing regular file and
    // the program lies below APPDIR, compared by whole folder names with links resolved. The root
    // folder does not count as a mount folder, although every path lies below it. In the other
    // cases the program's own path comes back unchanged.
    const std::vector<Case> cases = {
        {"inside its mount folder", image, mount.string(), exe, appimage},
        {"mount folder named with a trailing slash", image, mount.string() + "/", exe, appimage},
        {"mount folder named through a link", image, (dir.path / "link-to-mount").string(), exe, appimage},
        {"APPIMAGE inherited, program elsewhere", image, mount.string(), elsewhere, elsewhere},
        {"APPIMAGE without APPDIR", image, std::nullopt, exe, exe},
        {"APPDIR a prefix of another folder's name", image, (dir.path / ".mount_Tarnelx").string(),
         dir.path / ".mount_Tarnelxy" / "tarnel", dir.path / ".mount_Tarnelxy" / "tarnel"},
        {"APPDIR is the program itself", image, exe.string(), exe, exe},
        {"APPDIR is the root", image, "/", exe, exe},
        {"APPIMAGE relative", "Tarnel.AppImage", mount.string(), exe, exe},
        {"APPIMAGE missing", (dir.path / "gone.AppImage").string(), mount.string(), exe, exe},
        {"APPIMAGE a folder", dir.path.string(), mount.string(), exe, exe},
        {"neither set", std::nullopt, std::nullopt, exe, exe},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_install_target(c.appimage ? c.appimage->c_str() : nullptr,
                                        c.appdir ? c.appdir->c_str() : nullptr, c.exe),
                  c.expected)
            << c.name;
    }
}

TEST(UpdaterInstall, AnAppImageVariableOfAnotherProgramLeavesTheTargetTheRunningExecutable) {
    TempDir dir;
    const fs::path unrelated = dir.path / "Other.AppImage";
    write_file(unrelated, "someone else's program");
    ::setenv("APPIMAGE", unrelated.c_str(), 1);
    ::setenv("APPDIR", (dir.path / ".mount_Other").c_str(), 1);
    // An error is turned into an empty path, which cannot equal the link's target, so it fails the
    // comparison instead of throwing.
    EXPECT_EQ(install_target().value_or(""), fs::read_symlink("/proc/self/exe"));
    // Run from inside that mount folder (the test program's own folder stands in for it), it is the target.
    ::setenv("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
    EXPECT_EQ(install_target().value_or(""), unrelated);
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
    // The environment belongs to the whole process, so both variables are removed again before
    // this last check; otherwise later tests in the same run would inherit them.
    EXPECT_EQ(install_target().value_or(""), fs::read_symlink("/proc/self/exe"));
}

TEST(UpdaterInstall, OwnArgumentsAreThisProcesssCommandLine) {
    auto args = own_arguments();
    ASSERT_FALSE(args.empty());
    // Only the file names are compared, because the first argument may be a relative path while
    // the link holds an absolute one.
    EXPECT_EQ(fs::path(args[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
}
