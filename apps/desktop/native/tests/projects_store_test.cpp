/*
 * Runs the project store against real folders: listing the records under a root, repairing
 * recordings that were cut off, saving, finding the projects folder and deleting a project. Each
 * test gets a fresh root from the StoreTest fixture, fills it through put() or by writing
 * project.json directly, and then calls the store. Results are checked twice where it matters, in
 * the returned list and in the file read back from disk, because a listing can itself rewrite a
 * record. A single bad record fails the whole listing, so tests that plant one do it after their
 * checks of a good listing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "testing/large_files.hpp"

namespace fs = std::filesystem;
using projects::Project;
using projects::ProjectStatus;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random name keeps runs side by side, and leftovers of a run that was stopped, out of
        // each other's way.
        root_ = fs::temp_directory_path() / ("tarnel-store-" + support::Uuid::new_v4().hyphenated());
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Builds the record in memory only. No media file is made at mediaPath, so a record saved as
    // RECORDING counts as one without media unless the test creates that file.
    Project make(const std::string& id, std::int64_t created_seconds, std::uint32_t nanos = 0,
                 ProjectStatus status = ProjectStatus::READY) {
        Project p;
        p.id = id;
        p.title = "T " + id;
        p.status = status;
        p.mediaPath = root_ / id / "source.mp4";
        p.durationMs = 1234;
        p.createdAt = {created_seconds, nanos};
        // Equal times let a test see a repair: it moves updatedAt forward and leaves createdAt
        // alone.
        p.updatedAt = p.createdAt;
        p.completionKey = "k";
        return p;
    }
    // Saves under the record's id unless another folder is named. A failed assertion here leaves
    // only this helper; the calling test goes on.
    void put(const Project& p, const std::string& folder = "") {
        ASSERT_TRUE(projects::save_project(root_ / (folder.empty() ? p.id : folder), p));
    }
    // Reads the file itself rather than calling load_projects, which could repair the record and
    // hide what was stored.
    Project read_back(const std::string& folder) {
        auto bytes = support::read_file(root_ / folder / "project.json");
        EXPECT_TRUE(bytes);
        auto p = projects::read_project_file(*bytes);
        EXPECT_TRUE(p) << p.error();
        return *p;
    }

    fs::path root_;
};

// A root with nothing in it is a success with an empty list. A plain file in the root and a folder
// without project.json are passed over, not reported.
TEST_F(StoreTest, EmptyFoldersAndPlainFilesListNothing) {
    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    std::ofstream(root_ / "stray.txt") << "x";
    fs::create_directories(root_ / "no-record");
    list = projects::load_projects(root_);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

// A root that does not exist is an error, unlike an empty one.
TEST_F(StoreTest, MissingRootFailsWithSystemText) {
    auto list = projects::load_projects(root_ / "absent");
    ASSERT_FALSE(list);
#ifdef _WIN32
    EXPECT_EQ(list.error(), support::os_error_text(2));  // ERROR_FILE_NOT_FOUND
#else
    EXPECT_EQ(list.error(), "No such file or directory (os error 2)");
#endif
}

TEST_F(StoreTest, NewestFirstByCreatedAtIncludingNanoseconds) {
    put(make("a", 100));
    put(make("b", 300));
    // Same second as the next record, so only the nanoseconds can order them: 7 is newer than 5,
    // which puts "d" before "c".
    put(make("c", 200, 5));
    put(make("d", 200, 7));
    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (auto& p : *list) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "c", "a"}));
}

// Only a stored RECORDING changes: to RECOVERABLE when its media file is there, even an empty one,
// and to FAILED when it is not. Every other status is listed and kept as stored, whether or not it
// has media.
TEST_F(StoreTest, RepairsInterruptedRecordings) {
    struct Case {
        std::string id;
        ProjectStatus stored;
        bool media;  // media file present (empty)
        ProjectStatus listed;
        // Whether the listing is expected to replace the failure text and updatedAt on disk.
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"rec-media", ProjectStatus::RECORDING, true, ProjectStatus::RECOVERABLE, true},
        {"rec-none", ProjectStatus::RECORDING, false, ProjectStatus::FAILED, true},
        {"ready", ProjectStatus::READY, true, ProjectStatus::READY, false},
        {"failed", ProjectStatus::FAILED, false, ProjectStatus::FAILED, false},
        {"recoverable", ProjectStatus::RECOVERABLE, true, ProjectStatus::RECOVERABLE, false},
        {"uploading", ProjectStatus::UPLOADING, true, ProjectStatus::UPLOADING, false},
        {"uploaded", ProjectStatus::UPLOADED, true, ProjectStatus::UPLOADED, false},
    };
    std::int64_t t = 1000;
    for (auto& c : cases) {
        auto p = make(c.id, t++, 0, c.stored);
        // An earlier text in every record shows both outcomes: a repair replaces it, and a record
        // left alone still has it.
        p.failure = "earlier";
        put(p);
        // Must follow put(), which creates the folder; opening the stream does not make folders.
        if (c.media) std::ofstream(p.mediaPath).flush();
    }
    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), cases.size());
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Looked up by id because the list is sorted newest first, the reverse of the order of the
        // cases.
        auto found = std::find_if(list->begin(), list->end(), [&](auto& p) { return p.id == c.id; });
        ASSERT_NE(found, list->end());
        EXPECT_EQ(found->status, c.listed);
        auto stored = read_back(c.id);
        // The repair has to be saved, not just shown: disk and list must agree in every member.
        EXPECT_EQ(stored, *found);
        EXPECT_EQ(stored.durationMs, 1234u);
        if (c.rewritten) {
            EXPECT_EQ(found->failure, projects::interrupted_recording_text);
            // createdAt lies minutes after the start of 1970, so any current clock time is later.
            EXPECT_GT(found->updatedAt, found->createdAt);
        } else {
            EXPECT_EQ(found->failure, "earlier");
            EXPECT_EQ(found->updatedAt, found->createdAt);
        }
    }
}

// The second argument names the folder of the recording in progress. This one has no media file,
// so without that argument it would be turned into FAILED; with it, neither the list nor the file
// changes.
TEST_F(StoreTest, LiveRecordingIsListedAsItIs) {
    auto live = make("live", 10, 0, ProjectStatus::RECORDING);
    put(live);
    auto list = projects::load_projects(root_, root_ / "live");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], live);
    EXPECT_EQ(read_back("live"), live);
}

// The id and the folder name differ here. The repair must go back to the folder that was read; a
// path built from the id would leave the old record unrepaired and create a second one.
TEST_F(StoreTest, RepairIsSavedWhereTheRecordWasFound) {
    put(make("the-id", 10, 0, ProjectStatus::RECORDING), "other-folder");
    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list);
    EXPECT_EQ(read_back("other-folder").status, ProjectStatus::FAILED);
    EXPECT_FALSE(fs::exists(root_ / "the-id"));
}

// The empty object lacks every member and the first one in order is named; column 2 is its closing
// brace.
TEST_F(StoreTest, DamagedRecordFailsTheListing) {
    fs::create_directories(root_ / "bad");
    std::ofstream(root_ / "bad" / "project.json") << "{}";
    auto list = projects::load_projects(root_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "missing field `id` at line 1 column 2");
}

TEST_F(StoreTest, UnreadableRecordFailsWithSystemText) {
    // A record path that exists but cannot be read as a file (works as root too).
    fs::create_directories(root_ / "odd" / "project.json");
    // A folder without project.json is skipped, but here the name exists and cannot be read, so
    // the listing fails.
    auto list = projects::load_projects(root_);
    ASSERT_FALSE(list);
#ifdef _WIN32
    EXPECT_EQ(list.error(), support::os_error_text(5));  // ERROR_ACCESS_DENIED: a folder opened as a file
#else
    EXPECT_EQ(list.error(), "Is a directory (os error 21)");
#endif
}

// Thousands of records are read on several threads; the listing still holds each exactly once, newest first,
// repairs the interrupted one, skips what is no record, and answers the first damaged record in the folder's own
// order, as a listing one by one would.
TEST_F(StoreTest, ManyRecordsAreListedAsOneByOne) {
    constexpr int many = 3000;
    // Writes the text directly, so damaged records can be planted as well as good ones.
    auto write = [&](const std::string& folder, const std::string& text) {
        fs::create_directories(root_ / folder);
        std::ofstream(root_ / folder / "project.json") << text;
    };
    for (int i = 0; i < many; ++i) {
        // Creation times rise with the number, so p2999 is the newest. Record 1500 alone is an
        // interrupted recording.
        auto p = make("p" + std::to_string(i), 1000 + i, 0, i == many / 2 ? ProjectStatus::RECORDING : ProjectStatus::READY);
        write(p.id, *projects::write_project_file(p));
    }
    std::ofstream(root_ / "stray.txt") << "x";
    fs::create_directories(root_ / "no-record");
#ifndef _WIN32
    // If the link were followed, p0 would be listed twice and the count below would be 3001.
    fs::create_directory_symlink(root_ / "p0", root_ / "link-to-p0");
#endif

    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), static_cast<std::size_t>(many));
    // Newest first means position 0 holds p2999 and position i holds p(2999 - i), so p1500 is at
    // position 1499.
    for (int i = 0; i < many; ++i) ASSERT_EQ((*list)[static_cast<std::size_t>(i)].id, "p" + std::to_string(many - 1 - i));
    EXPECT_EQ((*list)[many / 2 - 1].status, ProjectStatus::FAILED);  // p1500, no media file
    EXPECT_EQ(read_back("p" + std::to_string(many / 2)).status, ProjectStatus::FAILED);

    write("damaged-a", "{}");
    write("damaged-b", "[1]");
    std::string first;
    // The order of a directory iteration is unspecified, so the test finds out which damaged
    // record comes first. Nothing may be added to or removed from the root between this loop and
    // the listing, or the order could change.
    for (const auto& entry : fs::directory_iterator(root_)) {
        const auto name = entry.path().filename().string();
        if (name == "damaged-a" || name == "damaged-b") {
            first = name;
            break;
        }
    }
    list = projects::load_projects(root_);
    ASSERT_FALSE(list);
    const auto expected = projects::read_project_file(first == "damaged-a" ? "{}" : "[1]");
    ASSERT_FALSE(expected);
    EXPECT_EQ(list.error(), expected.error()) << "first damaged record in the folder's order: " << first;
}

// Each record is read whole whatever its length: around the first read's size and far beyond it; an empty
// file is a damaged record, not an empty one.
TEST_F(StoreTest, RecordsOfAnyLengthAreReadWhole) {
    for (std::size_t title_length : {std::size_t{1}, std::size_t{3700}, std::size_t{4096}, std::size_t{300000}}) {
        SCOPED_TRACE(title_length);
        // The title's length is also the creation time, so the longest record is listed first and
        // the shortest last.
        auto p = make("long-" + std::to_string(title_length), static_cast<std::int64_t>(title_length));
        p.title = std::string(title_length, 'x');
        put(p);
    }
    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ(list->front().title, std::string(300000, 'x'));
    EXPECT_EQ(list->back().title, "x");

    fs::create_directories(root_ / "empty");
    std::ofstream(root_ / "empty" / "project.json").flush();
    list = projects::load_projects(root_);
    ASSERT_FALSE(list);
    // The expected text is the reader's own answer to an empty string, so an empty file takes the
    // same path as any damaged record.
    EXPECT_EQ(list.error(), projects::read_project_file("").error());
}

// A record is never longer than project_file_bytes_bound: one of blanks up to it is read, and a larger file
// fails the listing as an unreadable record does, with only that much of it read (a file grown to 8 GiB is
// answered at once), and stays as it is.
TEST_F(StoreTest, ARecordLargerThanTheProgramWritesFailsTheListingUnreadAndStays) {
    auto p = make("big", 1);
    p.title = std::string(160, 'x');
    const std::string written = *projects::write_project_file(p);
    // 1048576 is 1024 * 1024, or 1 MiB. The number is written out, so a changed bound has to be
    // changed here too.
    const std::string too_large = "project.json is too large (over 1048576 bytes)";
    const fs::path file = root_ / "big" / "project.json";
    fs::create_directories(file.parent_path());
    for (const auto& c : tarnel_test::grown_sizes(projects::project_file_bytes_bound)) {
        SCOPED_TRACE(c.what);
        tarnel_test::write_grown_file(file, written, c.size);
        auto list = projects::load_projects(root_);
        if (c.read) {
            ASSERT_TRUE(list) << list.error();
            // The blanks after the object do not count as part of the record, which must equal the
            // one written.
            EXPECT_EQ(*list, std::vector<Project>{p});
        } else {
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error(), too_large);
        }
        // The record is READY and needs no repair, so no listing has a reason to write it, whether
        // it was read or refused.
        EXPECT_EQ(fs::file_size(file), c.size) << "the record is left as it was";
    }
}

TEST_F(StoreTest, SaveCreatesFolderAndLeavesNoTemporaryFile) {
    auto p = make("new", 1);
    // Neither "deep" nor "new" exists yet, so saving has to create the missing parents too.
    ASSERT_TRUE(projects::save_project(root_ / "deep" / "new", p));
    EXPECT_TRUE(fs::exists(root_ / "deep" / "new" / "project.json"));
    std::vector<std::string> names;  // no temporary file is left, whatever its name
    for (const auto& e : fs::directory_iterator(root_ / "deep" / "new")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"project.json"});
    p.title = "changed";
    // The second save meets an existing project.json and must replace it.
    ASSERT_TRUE(projects::save_project(root_ / "deep" / "new", p));
    auto bytes = support::read_file(root_ / "deep" / "new" / "project.json");
    EXPECT_EQ(projects::read_project_file(*bytes)->title, "changed");
    EXPECT_NE(bytes->back(), '\n');
}

#ifndef _WIN32
TEST_F(StoreTest, ProjectsDirFollowsXdgDataHomeAndCreatesIt) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before the variable is set, because setenv may invalidate the pointer that getenv
    // returned.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    auto dir = projects::projects_dir();
    // Restored before the first assertion, since a failing ASSERT returns at once and would leave
    // the changed value to later tests. A variable that was unset is unset again, not set to
    // empty.
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, root_ / "data" / "dev.ombrel.tarnel" / "projects");
    EXPECT_TRUE(fs::is_directory(*dir));
}
#else
TEST_F(StoreTest, ProjectsDirIsInTheLocalApplicationDataFolderAndIsCreated) {
    const char* local = std::getenv("LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    auto dir = projects::projects_dir();
    ASSERT_TRUE(dir) << dir.error();
    // Compares which folder both paths lead to, not their spelling; this works because
    // projects_dir() has already created it.
    EXPECT_TRUE(fs::equivalent(*dir, fs::path(local) / "dev.ombrel.tarnel" / "projects"));
    EXPECT_TRUE(fs::is_directory(*dir));
}
#endif

}  // namespace

// Deleting a project empties its folder, whatever it holds (a read-only file stops Windows' deletion unless
// it loses that mark); a folder already gone counts as removed.
TEST_F(StoreTest, RemovingAProjectFolderTakesEverythingInIt) {
    const fs::path folder = root_ / "project";
    fs::create_directories(folder / "nested" / "deeper");
    std::ofstream(folder / "source.mp4") << "media";
    std::ofstream(folder / "nested" / "deeper" / "part.bin") << "x";
    std::ofstream(folder / "locked.txt") << "y";
    fs::permissions(folder / "locked.txt", fs::perms::owner_read);

    ASSERT_TRUE(projects::remove_project_folder(folder));
    EXPECT_FALSE(fs::exists(folder));
    // A second call finds nothing to delete and still succeeds, so a caller may repeat a removal.
    EXPECT_TRUE(projects::remove_project_folder(folder)) << "already gone";
    EXPECT_TRUE(fs::exists(root_)) << "only the project's own folder goes";
}

// A link inside a project's folder (or in its place) goes as itself; what it leads to stays.
TEST_F(StoreTest, RemovingAProjectFolderNeverFollowsALink) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    const fs::path folder = root_ / "project";
    fs::create_directories(folder);
    std::error_code ec;
    fs::create_directory_symlink(outside, folder / "link", ec);
    // Making links can need a special right on Windows, so the test is skipped there rather than
    // failed.
    if (ec || !fs::is_symlink(folder / "link")) GTEST_SKIP() << "this system makes no folder links here";
    fs::create_directory_symlink(outside, root_ / "linked-project", ec);
    ASSERT_FALSE(ec);

    ASSERT_TRUE(projects::remove_project_folder(folder));
    ASSERT_TRUE(projects::remove_project_folder(root_ / "linked-project"));
    EXPECT_FALSE(fs::exists(folder));
    // Asks about the link itself; fs::exists would follow it and report on its target.
    EXPECT_FALSE(fs::is_symlink(root_ / "linked-project"));
    // Covers both removals: the link inside the project and the link in a project's place lead to
    // this same folder.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}
