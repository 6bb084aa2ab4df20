// Nothing under the projects folder is reached through a planted link.
#include "recording_safety_fixture.hpp"

namespace {

using namespace tarnel_test::safety;

class ProjectLinksTest : public SafetyTest {};

TEST_F(ProjectLinksTest, NothingUnderTheProjectsFolderIsReachedThroughALink) {
    // An outside folder with a RECORDING record, reached through a linked project folder and a linked record.
    const auto elsewhere = outside_ / "victim";
    ASSERT_TRUE(projects::save_project(elsewhere, recording("victim", elsewhere)));
    std::ofstream(elsewhere / "source.mp4") << "x";
    const std::string before = slurp(elsewhere / "project.json");
    fs::create_directory_symlink(elsewhere, root_ / "linked-folder");
    fs::create_directories(root_ / "linked-record");
    fs::create_symlink(elsewhere / "project.json", root_ / "linked-record" / "project.json");

    // Records whose media path leaves their folder, or whose media file is a link, are judged without it.
    const auto away = root_ / "media-away";
    auto p = recording("media-away", away);
    p.mediaPath = elsewhere / "source.mp4";
    ASSERT_TRUE(projects::save_project(away, p));
    const auto linked_media = root_ / "media-linked";
    ASSERT_TRUE(projects::save_project(linked_media, recording("media-linked", linked_media)));
    fs::create_symlink(elsewhere / "source.mp4", linked_media / "source.mp4");

    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(slurp(elsewhere / "project.json"), before) << "a record outside was rewritten";
    ASSERT_EQ(list->size(), 2u) << "linked entries are left out";
    for (const auto& listed : *list) {
        SCOPED_TRACE(listed.id);
        EXPECT_EQ(listed.status, ProjectStatus::FAILED);
    }

    // Saving into a linked folder is refused and writes nothing there.
    auto saved = projects::save_project(root_ / "linked-folder", recording("victim", elsewhere));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(slurp(elsewhere / "project.json"), before);
    EXPECT_FALSE(projects::lock_recording_folder(root_ / "linked-folder"));

    // A linked projects folder is refused as a whole.
    const auto other_base = base_ / "other";
    fs::create_directories(other_base);
    fs::create_directory_symlink(outside_, other_base / "projects");
    auto dir = projects::projects_dir(other_base);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(projects::load_projects(other_base / "projects"));
}


}  // namespace
