// A FIFO, a device or a folder planted where a project's record, its media file or the pairing record should be
// is refused at once: the listing fails with the reader's text (as a record that cannot be read does), the media
// check finds no frame, the pairing reads as none. Nothing waits for a writer that never comes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "lib/recorder.hpp"
#include "meeting/pairing.hpp"
#include "planted_files_helpers.hpp"
#include "projects/store.hpp"

namespace fs = std::filesystem;
using projects::Project;
using projects::ProjectStatus;
using tarnel_test::Planted;

namespace {

class PlantedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnel-planted-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        root_ = base_ / "projects";
        fs::create_directories(root_);
        kinds_ = tarnel_test::plantable(base_ / "probe");
    }
    void TearDown() override { fs::remove_all(base_); }

    Project record(const std::string& id, ProjectStatus status, std::int64_t created) {
        Project p;
        p.id = id;
        p.title = "T";
        p.status = status;
        p.mediaPath = root_ / id / "source.mp4";
        p.createdAt = {created, 0};
        p.updatedAt = p.createdAt;
        p.completionKey = "k";
        return p;
    }

    static std::string refusal(Planted kind, const char* name) {
        return kind == Planted::folder ? "Is a directory (os error 21)" : std::string(name) + " is not a regular file";
    }

    fs::path base_, root_;
    std::vector<Planted> kinds_;
};

}  // namespace

// One record that cannot be read fails the whole listing with its text, among good records and whichever
// comes first in the folder, and nothing of the others is lost; once it is gone the listing is whole again.
TEST_F(PlantedFileTest, AProjectRecordThatIsNoFileFailsTheListingAtOnce) {
    for (const char* id : {"a", "c"}) ASSERT_TRUE(projects::save_project(root_ / id, record(id, ProjectStatus::READY, 1)));
    for (Planted kind : kinds_) {
        SCOPED_TRACE(tarnel_test::planted_name(kind));
        fs::create_directories(root_ / "b");
        const auto path = root_ / "b" / "project.json";
        ASSERT_TRUE(tarnel_test::plant(kind, path));
        std::expected<std::vector<Project>, std::string> listed;
        tarnel_test::answered("a listing with a planted project.json",
                              [&] { listed = projects::load_projects(root_); }, {path});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), refusal(kind, "project.json"));
        fs::remove_all(root_ / "b");
        auto whole = projects::load_projects(root_);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(whole->size(), 2u);
    }
}

// A media file that is no file holds no frame, and a recording cut off with one in its place is judged as one
// without its media file.
TEST_F(PlantedFileTest, AMediaFileThatIsNoFileHoldsNoFrameAndItsRecordingFails) {
    for (Planted kind : kinds_) {
        SCOPED_TRACE(tarnel_test::planted_name(kind));
        const auto p = record("r", ProjectStatus::RECORDING, 1);
        ASSERT_TRUE(projects::save_project(root_ / "r", p));
        ASSERT_TRUE(tarnel_test::plant(kind, p.mediaPath));
        bool frame = true;
        tarnel_test::answered("a media check of a planted source.mp4",
                              [&] { frame = lib::media_has_video_frame(p.mediaPath); }, {p.mediaPath});
        EXPECT_FALSE(frame);
        std::expected<std::vector<Project>, std::string> listed;
        tarnel_test::answered("a repair with a planted source.mp4", [&] { listed = projects::load_projects(root_); },
                              {p.mediaPath});
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().status, ProjectStatus::FAILED);
        fs::remove_all(root_ / "r");
    }
}

TEST_F(PlantedFileTest, APairingRecordThatIsNoFileReadsAsNoPairing) {
    meeting::PairingEnv env;
    env.data_folder = [this]() -> std::expected<fs::path, std::string> { return base_; };
    for (Planted kind : kinds_) {
        SCOPED_TRACE(tarnel_test::planted_name(kind));
        const auto path = base_ / meeting::pairing_file_name;
        ASSERT_TRUE(tarnel_test::plant(kind, path));
        std::optional<meeting::PairInfo> paired;
        tarnel_test::answered("a pairing read with a planted meeting-device.json",
                              [&] { paired = meeting::read_pairing(env); }, {path});
        EXPECT_FALSE(paired);
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "left where it was";
        fs::remove_all(path);
    }
}
