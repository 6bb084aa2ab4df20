// The meeting journal: exact file bytes, the reading rules, failed writes, the lock, and crash safety under
// SIGKILL.
#include "meeting_recorder/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "meeting_recorder/level_meter.hpp"
#include "testing/large_files.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;

namespace {

// A fresh directory owned by one object, so that a test, or one case inside a loop, never sees
// files left by another.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarnel-journal-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable string and not the path.
        // When it fails, the constructor throws, the destructor does not run and nothing is left
        // to remove.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions come back first, because a directory without them could not be
        // emptied. Both calls take an error code, so the destructor does not throw while a failed
        // test unwinds.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The unnamed stream is destroyed at the end of the statement, so the bytes are in the file before
// the caller's next line reads it. Existing content is replaced.
void put(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, so comparing with non-empty expected bytes
// also fails when the file is missing.
std::string get(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every member differs from an empty or default value, so a field lost on the way to disk and back
// shows up in a comparison. 4294967295 is the largest 32-bit chunk number.
mr::Journal sample() {
    return {"m-1", "https://meet.example", mr::CaptureMode::video, {0, 1, 4294967295u}, {2},
            mr::StopReason::prolonged_inactivity, true};
}

// Pins the format from both sides: the bytes written must match exactly, and reading them must
// give an equal journal.
TEST(JournalFile, ExactBytes) {
    struct Case {
        const char* what;
        mr::Journal journal;
        // The whole file: two-space indent, an empty list on one line, a filled list with one
        // number per line, null for no stop reason, and no newline after the last brace.
        std::string bytes;
    };
    const Case cases[] = {
        {"first journal",
         {"abc", "https://x", mr::CaptureMode::audio, {}, {}, std::nullopt, false},
         "{\n  \"meeting_id\": \"abc\",\n  \"server\": \"https://x\",\n  \"mode\": \"audio\",\n  \"uploaded\": [],\n"
         "  \"quarantined\": [],\n  \"stop_reason\": null,\n  \"finalized\": false\n}"},
        {"lists and stop reason",
         sample(),
         "{\n  \"meeting_id\": \"m-1\",\n  \"server\": \"https://meet.example\",\n  \"mode\": \"video\",\n"
         "  \"uploaded\": [\n    0,\n    1,\n    4294967295\n  ],\n  \"quarantined\": [\n    2\n  ],\n"
         "  \"stop_reason\": \"prolonged_inactivity\",\n  \"finalized\": true\n}"},
        {"escaped text",
         {"a\"b\\c\n", "h", mr::CaptureMode::audio, {}, {}, mr::StopReason::user_stopped, false},
         "{\n  \"meeting_id\": \"a\\\"b\\\\c\\n\",\n  \"server\": \"h\",\n  \"mode\": \"audio\",\n  \"uploaded\": [],\n"
         "  \"quarantined\": [],\n  \"stop_reason\": \"user_stopped\",\n  \"finalized\": false\n}"},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so the listing below can hold only what this one write
        // left.
        TempDir dir;
        ASSERT_TRUE(mr::write_journal(dir.path(), c.journal)) << c.what;
        EXPECT_EQ(get(dir.path() / "meeting.json"), c.bytes) << c.what;
        std::vector<std::string> names;  // no temporary file is left, whatever its name
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"meeting.json"}) << c.what;
        auto back = mr::read_journal(dir.path());
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(*back, c.journal) << c.what;
    }
}

TEST(JournalFile, ReadingRules) {
    // The members without their braces, so a case can put more before or after them. "finalized"
    // is left out on purpose: each case adds it, or shows that its absence is an error.
    const std::string base = R"("meeting_id":"m","server":"s","mode":"audio","uploaded":[1,2])";
    mr::Journal plain{"m", "s", mr::CaptureMode::audio, {1, 2}, {}, std::nullopt, false};
    struct Case {
        const char* what;
        std::string text;
        std::optional<mr::Journal> expected;  // none: a "meeting.json: " message error
    };
    // Starts from a copy of the plain journal, so a case names only the members in which it
    // differs.
    auto with = [&](auto change) {
        mr::Journal j = plain;
        change(j);
        return std::optional(j);
    };
    // The accepted forms come first, then the refused ones. "quarantined" may be absent but not
    // null, while "stop_reason" may be either. The array form goes by position and needs exactly
    // seven elements: the short case has six, the long one eight. 4294967296 is one more than 32
    // bits hold.
    const Case cases[] = {
        {"no quarantined, no stop reason", "{" + base + R"(,"finalized":false})", plain},
        {"null stop reason, members reordered", R"({"finalized":false,"stop_reason":null,)" + base + "}", plain},
        {"extra member skipped", "{" + base + R"(,"later":{"x":[1]},"finalized":false})", plain},
        {"array form", R"(["m","s","video",[1,2],[3],"hard_limit",true])",
         with([](mr::Journal& j) {
             j.mode = mr::CaptureMode::video;
             j.quarantined = {3};
             j.stop_reason = mr::StopReason::hard_limit;
             j.finalized = true;
         })},
        {"enum object form", "{" + base + R"(,"stop_reason":{"device_lost":null},"finalized":false})",
         with([](mr::Journal& j) { j.stop_reason = mr::StopReason::device_lost; })},
        {"mode object form",
         R"({"meeting_id":"m","server":"s","mode":{"video":null},"uploaded":[1,2],"finalized":false})",
         with([](mr::Journal& j) { j.mode = mr::CaptureMode::video; })},
        {"whitespace after", "{" + base + ",\"finalized\":false}\n \t", plain},
        {"quarantined null", "{" + base + R"(,"quarantined":null,"finalized":false})", std::nullopt},
        {"duplicate member", "{" + base + R"(,"server":"t","finalized":false})", std::nullopt},
        {"missing finalized", "{" + base + "}", std::nullopt},
        {"missing mode", R"({"meeting_id":"m","server":"s","uploaded":[],"finalized":false})", std::nullopt},
        {"short array", R"(["m","s","video",[1,2],[3],null])", std::nullopt},
        {"long array", R"(["m","s","video",[1,2],[3],null,true,1])", std::nullopt},
        {"unknown enum name", "{" + base + R"(,"stop_reason":"crashed","finalized":false})", std::nullopt},
        {"enum object with a value", "{" + base + R"(,"stop_reason":{"hard_limit":1},"finalized":false})",
         std::nullopt},
        {"number too large", R"({"meeting_id":"m","server":"s","mode":"audio","uploaded":[4294967296],"finalized":false})",
         std::nullopt},
        {"negative number", R"({"meeting_id":"m","server":"s","mode":"audio","uploaded":[-1],"finalized":false})",
         std::nullopt},
        {"float number", R"({"meeting_id":"m","server":"s","mode":"audio","uploaded":[1.0],"finalized":false})",
         std::nullopt},
        {"empty", "", std::nullopt},
        {"text after the brace", "{" + base + R"(,"finalized":false} x)", std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The text goes to disk directly and not through write_journal, which would not produce
        // most of these forms.
        put(dir.path() / "meeting.json", c.text);
        auto got = mr::read_journal(dir.path());
        if (c.expected) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().text;
            EXPECT_EQ(*got, *c.expected) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            // Bad content is a Message error, even for an empty file; a file that is not there is
            // an Io error, as InputOutputFailures checks.
            EXPECT_EQ(got.error().kind, mr::MeetingError::Kind::Message) << c.what;
            EXPECT_TRUE(got.error().text.starts_with("meeting.json: ")) << c.what << ": " << got.error().text;
        }
    }
}

TEST(JournalFile, ReaderMessagesCarryThePosition) {
    TempDir dir;
    // The text is 60 characters on one line, so column 60, counted from 1, is the closing brace:
    // only there is it certain that the member is missing.
    put(dir.path() / "meeting.json", R"({"meeting_id":"m","server":"s","mode":"audio","uploaded":[]})");
    auto got = mr::read_journal(dir.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "meeting.json: missing field `finalized` at line 1 column 60");
}

TEST(JournalFile, InputOutputFailures) {
    TempDir dir;
    auto missing = mr::read_journal(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), mr::MeetingError::io("No such file or directory (os error 2)"));

    // The byte FF never occurs in UTF-8. This fails as Io, unlike text that is valid UTF-8 but a
    // wrong journal, which fails as Message.
    put(dir.path() / "meeting.json", "{\"meeting_id\":\"\xFF\"}");
    auto not_utf8 = mr::read_journal(dir.path());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, mr::MeetingError::Kind::Io);

    // A link planted in place of the journal is not followed.
    TempDir other;
    // The link's target is a good journal, so the read below can fail only because of the link
    // itself.
    ASSERT_TRUE(mr::write_journal(other.path(), sample()));
    // The name has to be free first, since creating a symbolic link fails where an entry already
    // exists.
    fs::remove(dir.path() / "meeting.json");
    fs::create_symlink(other.path() / "meeting.json", dir.path() / "meeting.json");
    auto linked = mr::read_journal(dir.path());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, mr::MeetingError::Kind::Io);
}

// A journal is never longer than journal_bytes_bound: the one the program writes for its longest meeting of its
// shortest segments is read back, and a larger file is refused like an unreadable one, having cost no more
// memory than the bound, and stays as it is.
TEST(JournalFile, AFileLargerThanAnyJournalIsNotReadAndStays) {
    mr::Journal longest = sample();
    longest.uploaded.clear();
    // One chunk number for each second of the default hard limit, counted from 0.
    for (std::uint64_t s = 0; s < mr::StopRuleLimits{}.hard_limit_ms / 1000; ++s)
        longest.uploaded.push_back(static_cast<std::uint32_t>(s));
    TempDir dir;
    ASSERT_TRUE(mr::write_journal(dir.path(), longest));
    ASSERT_EQ(mr::read_journal(dir.path()).value(), longest);
    const std::string written = get(dir.path() / "meeting.json");

    for (const auto& c : tarnel_test::grown_sizes(mr::journal_bytes_bound)) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path() / "meeting.json";
        tarnel_test::write_grown_file(file, written, c.size);
        // Taken just before the read, so that the difference covers the read and not the writing
        // of the grown file.
        const auto before = tarnel_test::peak_resident();
        auto got = mr::read_journal(dir.path());
        // 256u << 20 is 268435456, sixteen times the 16777216 named in the error text. That leaves
        // room for parsing an accepted file.
        EXPECT_LT(tarnel_test::peak_resident() - before, 256u << 20) << "resident memory grew by what the file holds";
        if (c.read) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, longest);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), mr::MeetingError::io("meeting.json is too large (over 16777216 bytes)"));
        }
        EXPECT_EQ(fs::file_size(file), c.size) << "the file is left as it was";
    }
}

TEST(JournalFile, AFailedWriteLeavesThePreviousJournal) {
    TempDir dir;
    ASSERT_TRUE(mr::write_journal(dir.path(), sample()));
    const std::string before = get(dir.path() / "meeting.json");
    mr::Journal next = sample();
    // One more number than the journal on disk, so old and new content cannot be mistaken for each
    // other.
    next.uploaded.push_back(9);

    // The system refuses the write half-way (a file size limit here, which holds for root too): the previous
    // journal stays and no temporary file is left behind.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error, which the test can check.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit goes down. With the hard limit unchanged, the process may raise the soft
    // one again without privileges.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for every file the process writes, so the result is only stored here and
    // checked after limit and handler are restored. An assertion in between could return with the
    // limit still set.
    auto blocked = mr::write_journal(dir.path(), next);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, mr::MeetingError::Kind::Io);
    EXPECT_EQ(blocked.error().text, "File too large (os error 27)");
    EXPECT_EQ(get(dir.path() / "meeting.json"), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"meeting.json"});

    // Text that could never be read back (not UTF-8, or longer than a reader takes) is refused before anything
    // is touched.
    for (const std::string& id : {std::string("\xFF"), std::string(mr::journal_bytes_bound, 'm')}) {
        mr::Journal bad = sample();
        bad.meeting_id = id;
        auto refused = mr::write_journal(dir.path(), bad);
        ASSERT_FALSE(refused) << id.size();
        // Message and not Io: the content is refused, not the disk.
        EXPECT_EQ(refused.error().kind, mr::MeetingError::Kind::Message) << id.size();
        EXPECT_EQ(get(dir.path() / "meeting.json"), before) << id.size();
    }

    // A folder that is gone.
    auto gone = mr::write_journal(dir.path() / "nope", next);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), mr::MeetingError::io("No such file or directory (os error 2)"));

    // The journal refused under the limit is now written normally, so the failures before it left
    // nothing that blocks a later write.
    ASSERT_TRUE(mr::write_journal(dir.path(), next));
    EXPECT_EQ(mr::read_journal(dir.path()).value(), next);
}

TEST(JournalLock, PoisonedLockIsAMessage) {
    support::Guarded<mr::Journal> shared(sample());
    {
        // This guard ends with its block and no exception, so the lock stays usable and the change
        // is kept.
        auto g = mr::lock_journal(shared);
        ASSERT_TRUE(g);
        (*g)->uploaded.push_back(7);
    }
    try {
        // The guard must still be held when the exception leaves the block: its destruction during
        // unwinding is what poisons the lock.
        auto g = mr::lock_journal(shared);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto poisoned = mr::lock_journal(shared);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), mr::MeetingError::message("internal lock poisoned"));
    // Poison blocks lock_journal but does not discard the data: the 7 added above is still the
    // last entry.
    EXPECT_EQ(shared.lock_ignoring_poison()->uploaded.back(), 7u);
}

// A child writes the journal in a loop, one more chunk number each time, and reports each write that
// returned success on a pipe. It is killed with SIGKILL at a random moment; the journal must then read back
// as the last reported state or the one after it.
TEST(JournalCrashSafety, SurvivesSigkillAtRandomMoments) {
    TempDir dir;
    mr::Journal base{"m-crash", "https://meet.example", mr::CaptureMode::audio, {}, {}, std::nullopt, false};
    ASSERT_TRUE(mr::write_journal(dir.path(), base));
    std::mt19937 rng(std::random_device{}());
    std::uint32_t acknowledged = 0;  // chunk numbers 0..acknowledged-1 are on disk for sure

    // The directory is shared by all rounds, so each child continues from the journal the previous
    // kill left behind.
    for (int kill_round = 0; kill_round < 50; ++kill_round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // The child leaves only through _exit, which skips destructors; a normal exit path
            // could remove the directory the parent still uses. The codes 3, 4 and 5 tell a failed
            // read, journal write and report apart in the parent's message.
            auto j = mr::read_journal(dir.path());
            if (!j) ::_exit(3);
            while (true) {
                // The new number is the current length, so an intact list is always 0, 1, 2 and so
                // on, which the parent can check from the size alone.
                j->uploaded.push_back(static_cast<std::uint32_t>(j->uploaded.size()));
                if (!mr::write_journal(dir.path(), *j)) ::_exit(4);
                const auto n = static_cast<std::uint32_t>(j->uploaded.size());
                // Reported only after the write succeeded, so the parent never counts a state that
                // may not be on disk. Four bytes go into a pipe in one piece, so a kill cannot
                // leave half a number.
                if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(5);
            }
        }
        ::close(fds[1]);
        // Let the child write once, so every round makes progress even on a slow machine, then kill it at a
        // random point of its loop.
        std::uint32_t n = 0;
        // Blocks until the first report. The parent has closed its own writing end, so a child
        // that dies without reporting gives end of file here and not an endless wait.
        if (::read(fds[0], &n, sizeof n) == sizeof n) acknowledged = n;
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Once the child is reaped, no writing end is open, so the loop below takes the remaining
        // reports and then stops at end of file.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
        while (::read(fds[0], &n, sizeof n) == sizeof n) acknowledged = n;
        ::close(fds[0]);

        auto j = mr::read_journal(dir.path());
        ASSERT_TRUE(j) << "round " << kill_round << ": " << j.error().text;
        const auto size = static_cast<std::uint32_t>(j->uploaded.size());
        // With 7 reported, 7 or 8 may be on disk: 8 when the kill fell between the finished
        // journal write and its report. Fewer means a lost write, more an unreported one too many.
        ASSERT_TRUE(size == acknowledged || size == acknowledged + 1)
            << "round " << kill_round << ": " << size << " on disk, " << acknowledged << " acknowledged";
        for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ(j->uploaded[i], i);
        EXPECT_EQ(j->meeting_id, "m-crash");
        // Takes over a state that was on disk but not reported. With 7 reported and 8 found, the
        // next child may reach 9 without reporting it, which a count left at 7 would wrongly
        // reject.
        acknowledged = size;
    }
    // Guards against a run in which no child ever wrote anything and the checks passed on an empty
    // list.
    EXPECT_GT(acknowledged, 0u);
}

}  // namespace
