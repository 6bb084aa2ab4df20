#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#ifndef _WIN32
#include "testing/failing_readdir.hpp"
#endif
#ifdef _WIN32
#include "support/process.hpp"
#include "support/uuid.hpp"
#include "testing/wine.hpp"
#endif

namespace fs = std::filesystem;

namespace {

class Folder : public testing::Test {
protected:
#ifdef _WIN32
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnel-files-" + support::Uuid::new_v4().simple());
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
#else
    void SetUp() override {
        char tmpl[] = "/tmp/tarnel-files-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }
#endif
    fs::path dir_;
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Makes a symbolic link at `link`; false when the system cannot (wine 8 answers success and makes none). The
// C++ library has no links to make on Windows, where the system's own call does.
bool make_symlink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        if (GetLastError() == ERROR_PRIVILEGE_NOT_HELD) return false;  // no developer mode, not elevated
        throw fs::filesystem_error("cannot create symlink", target, link,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    fs::create_symlink(target, link);
    return true;
#endif
}

constexpr const char* no_links = "this system makes no symbolic links here (wine, or Windows without the right)";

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
#ifdef _WIN32
    EXPECT_EQ(failed.error(), support::os_error_text(ERROR_ACCESS_DENIED));
#else
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
#endif
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"meeting.json", "sub"}));
    EXPECT_EQ(support::read_file(target).value(), "kept");
}

TEST_F(Folder, ALinkPlantedAsATemporaryFileIsRemovedNeverWrittenThrough) {
    const auto victim = dir_ / "victim";
    ASSERT_TRUE(support::replace_file_atomically(victim, "precious").has_value());
    if (!make_symlink(victim, dir_ / "project.json.tmp")) GTEST_SKIP() << no_links;
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "project.json", "new").has_value());
    EXPECT_EQ(support::read_file(victim).value(), "precious");
    EXPECT_EQ(support::read_file(dir_ / "project.json").value(), "new");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"project.json", "victim"}));
}

// Leftovers of a crashed writer (a process that no longer runs, or the fixed name of earlier versions) are
// removed at the next write; a live writer's temporary file and unrelated names are left alone.
TEST_F(Folder, RemovesTemporaryFilesOfDeadWritersOnly) {
#ifdef _WIN32
    // The ended child's handle stays open, so its id cannot name another process meanwhile.
    auto ended = support::spawn({TARNEL_TEST_CHILD, "exit", "0"}).value();
    ended.wait();
    const auto dead = ended.pid();
    auto running = support::spawn({TARNEL_TEST_CHILD, "sleep"}).value();
    const std::string live = std::to_string(running.pid());
    struct Stop {
        support::Child& child;
        ~Stop() { child.kill(); }
    } stop{running};
#else
    const pid_t dead = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const std::string live = std::to_string(::getppid());
#endif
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
    // Windows renames over a file that a reader has open (with POSIX semantics); wine refuses such a rename
    // for as long as any reader has the file open, and this reader nearly always has: there the writers race
    // each other alone.
#ifdef _WIN32
    const bool reading = !tarnel_test::under_wine();
#else
    const bool reading = true;
#endif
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
        while (reading && !done) {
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
    if (!make_symlink(dir_ / "real", dir_ / "link")) GTEST_SKIP() << no_links;
    EXPECT_EQ(support::read_file(dir_ / "link").value(), "x");
#ifdef _WIN32
    EXPECT_EQ(support::read_file(dir_ / "link", support::Links::refuse).error(),
              support::os_error_text(ERROR_CANT_RESOLVE_FILENAME));
#else
    EXPECT_EQ(support::read_file(dir_ / "link", support::Links::refuse).error(),
              "Too many levels of symbolic links (os error 40)");
#endif
}

TEST_F(Folder, ABoundedReadTakesAFileThatFitsAndRefusesALargerOneWithoutReadingIt) {
    const std::string bytes(70000, 'x');  // more than one read of the reader's buffer
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "f", bytes).has_value());
    const struct {
        std::uint64_t bound;
        bool fits;
    } cases[] = {{0, false}, {69999, false}, {70000, true}, {70001, true}, {65535, false}, {65536, false},
                 {std::numeric_limits<std::uint64_t>::max(), true}};
    for (const auto& c : cases) {
        auto got = support::read_file_within(dir_ / "f", c.bound);
        ASSERT_TRUE(got) << c.bound;
        EXPECT_EQ(got->has_value(), c.fits) << c.bound;
        if (c.fits) {
            EXPECT_EQ(**got, bytes) << c.bound;
        }
    }
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "empty", "").has_value());
    EXPECT_EQ(support::read_file_within(dir_ / "empty", 0).value(), std::optional<std::string>(""));
    EXPECT_FALSE(support::read_file_within(dir_ / "missing", 10));

    // A sparse 1 GiB file costs a refusal, not 8 GiB of memory.
    {
        std::ofstream out(dir_ / "sparse", std::ios::binary);
    }
    std::filesystem::resize_file(dir_ / "sparse", 1ull << 30);
    auto big = support::read_file_within(dir_ / "sparse", 1 << 20);
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->has_value());

    // For a reader that takes a file whole or not at all, a larger file is a failure that names it.
    EXPECT_EQ(support::read_file_at_most(dir_ / "f", 70000).value(), bytes);
    EXPECT_EQ(support::read_file_at_most(dir_ / "sparse", 1 << 20).error(), "sparse is too large (over 1048576 bytes)");
    EXPECT_FALSE(support::read_file_at_most(dir_ / "missing", 10));
}

#ifndef _WIN32
// A FIFO or a device planted where a file should be is refused at once: nothing waits for a writer that never
// comes, and nothing is read from a stream that never ends.
TEST_F(Folder, AReadRefusesWhatIsNotARegularFileWithoutWaiting) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const struct {
        fs::path path;
        std::string text;
    } cases[] = {{dir_ / "fifo", "fifo is not a regular file"},
                 {"/dev/zero", "zero is not a regular file"},
                 {dir_, "Is a directory (os error 21)"}};
    for (const auto& c : cases) {
        EXPECT_EQ(support::read_file(c.path).error(), c.text);
        EXPECT_EQ(support::read_file_at_most(c.path, 1 << 20, support::Links::refuse).error(), c.text);
    }
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo")) << "left where it was";
}
#endif

// A file under a folder that strangers may write into: no link anywhere on the way below the folder, nothing
// outside it, and a file that is not there told apart from one that cannot be read.
TEST_F(Folder, AReadBeneathAFolderFollowsNoLinkOnTheWayAndTellsAMissingFileApart) {
    using Kind = support::OpenFailure::Kind;
    fs::create_directories(dir_ / "a" / "b");
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "a" / "b" / "f", "inside").has_value());
    ASSERT_TRUE(support::replace_file_atomically(dir_ / "outside", "outside").has_value());
    if (!make_symlink(dir_ / "a", dir_ / "linked") || !make_symlink(dir_ / "a" / "b" / "f", dir_ / "a" / "b" / "lf"))
        GTEST_SKIP() << no_links;
    const struct {
        const char* relative;
        std::optional<Kind> failure;  // none: read
    } cases[] = {
        {"a/b/f", std::nullopt},  {"linked/b/f", Kind::link},   {"a/b/lf", Kind::link},
        {"a/b/none", Kind::missing}, {"a/none/f", Kind::missing}, {"a/b/f/g", Kind::missing},
        {"a/b", Kind::other},     {"a/../outside", Kind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto file = support::open_for_reading_beneath(dir_, c.relative);
        if (!c.failure) {
            ASSERT_TRUE(file) << file.error().text;
            EXPECT_EQ(file->size(), 6u);
            EXPECT_EQ(file->read_at(2, 100), "side");
            EXPECT_EQ(file->read_within(6).value(), std::optional<std::string>("inside"));
        } else if (std::string_view(c.relative).find("..") != std::string_view::npos) {
            EXPECT_FALSE(file) << "left the folder";
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().kind, *c.failure) << file.error().text;
        }
    }
    // A link in the folder's own path is followed: only what lies below it is the strangers'.
    EXPECT_TRUE(support::open_for_reading_beneath(dir_ / "linked", "b/f"));
}

// The names of a folder's entries, in the system's order, with "." and ".." left out; a link in the folder's
// place and a missing folder are errors.
TEST_F(Folder, AListingAnswersEveryEntryByNameAndNeverGoesThroughALink) {
    std::vector<std::string> made{"a", "b.json", "c"};
    for (const auto& name : made) ASSERT_TRUE(support::replace_file_atomically(dir_ / name, "x").has_value());
    fs::create_directory(dir_ / "d");
    made.push_back("d");
    auto listed = support::list_folder(dir_);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> names;
    for (const auto& entry : *listed) {
        ASSERT_TRUE(entry) << entry.error();
        names.push_back(entry->string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, made);

    EXPECT_FALSE(support::list_folder(dir_ / "missing"));
    EXPECT_FALSE(support::list_folder(dir_ / "a"));
    if (!make_symlink(dir_ / "d", dir_ / "link")) GTEST_SKIP() << no_links;
    EXPECT_FALSE(support::list_folder(dir_ / "link"));
}

#ifndef _WIN32
// The system fails to read one entry: it is answered as its error, in its place, and the listing goes on; where
// no read gets past it, the listing ends with what came before.
TEST_F(Folder, AListingGoesOnPastAnEntryTheSystemFailsToRead) {
    for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(support::replace_file_atomically(dir_ / name, "x").has_value());
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(dir_)) order.push_back(e.path().filename().string());
    ASSERT_EQ(order.size(), 4u);
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "stuck" : "one entry");
        std::expected<std::vector<support::FolderEntry>, std::string> listed;
        {
            tarnel_test::FailingReaddir failing({order[1], stuck});
            listed = support::list_folder(dir_);
        }
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> seen;
        for (const auto& entry : *listed) seen.push_back(entry ? entry->string() : "error: " + entry.error());
        std::vector<std::string> expected{order[0], "error: Input/output error (os error 5)"};
        if (!stuck) expected.insert(expected.end(), {order[2], order[3]});
        EXPECT_EQ(seen, expected);
    }
}
#endif

TEST(OsErrorText, NamesTheCode) {
#ifdef _WIN32
    // The system's own message, in the system's language.
    EXPECT_TRUE(support::os_error_text(ERROR_FILE_NOT_FOUND).ends_with(". (os error 2)"))
        << support::os_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support::read_file("/nonexistent/x").error(), support::os_error_text(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(support::os_error_text(999999), "Unknown error (os error 999999)");
#else
    EXPECT_EQ(support::os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(support::read_file("/nonexistent/x").error(), "No such file or directory (os error 2)");
#endif
}

}  // namespace
