// The meeting folder check: which entries count as a plain directory, on Windows from the attributes and reparse
// tag (as data, on every system), and on the real file system of the system the tests run on.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "meeting_recorder/capture.hpp"
#include "platform/paths.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;

namespace {

using mr::MeetingError;

constexpr std::uint32_t directory = platform::windows_attribute_directory;
constexpr std::uint32_t reparse = platform::windows_attribute_reparse_point;
constexpr std::uint32_t archive = 0x20;  // FILE_ATTRIBUTE_ARCHIVE

// A folder of its own under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() / ("tarnel-folder-check-" + std::to_string(stamp));
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

TEST(WindowsEntryKind, OnlyANameSurrogateReparsePointStandsForAnotherPlace) {
    struct Case {
        const char* what;
        std::uint32_t attributes;
        std::uint32_t tag;
        platform::EntryKind kind;
    };
    const Case cases[] = {
        {"plain directory", directory, 0, platform::EntryKind::directory},
        {"directory with other attributes", directory | archive | 0x1 /* read-only */, 0, platform::EntryKind::directory},
        {"directory symbolic link", directory | reparse, 0xA000000C, platform::EntryKind::other},
        {"junction", directory | reparse, 0xA0000003, platform::EntryKind::other},
        {"WSL symbolic link", directory | reparse, 0xA000001D, platform::EntryKind::other},
        {"any tag with the name-surrogate bit", directory | reparse, 0x20000000, platform::EntryKind::other},
        {"cloud-files placeholder directory", directory | reparse, 0x9000601A, platform::EntryKind::directory},
        {"deduplicated directory", directory | reparse, 0x80000013, platform::EntryKind::directory},
        {"directory with a Microsoft tag of no special kind", directory | reparse, 0x80000018, platform::EntryKind::directory},
        // Without the reparse attribute a tag means nothing.
        {"directory with a stray tag", directory, 0xA000000C, platform::EntryKind::directory},
        {"plain file", archive, 0, platform::EntryKind::regular},
        {"file symbolic link", archive | reparse, 0xA000000C, platform::EntryKind::other},
        {"file reparse point of another kind", archive | reparse, 0x80000013, platform::EntryKind::other},
        {"device", platform::windows_attribute_device, 0, platform::EntryKind::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::windows_entry_kind(c.attributes, c.tag), c.kind) << c.what;
    }
}

TEST(CheckMeetingFolder, ADirectoryIsAcceptedAndAFileOrANameThatIsNotThereIsNot) {
    ScratchFolder dir;
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_TRUE(mr::check_meeting_folder(dir.path()));
    EXPECT_EQ(mr::check_meeting_folder(dir.path() / "file").error(), MeetingError::io(mr::not_plain_directory_text));
    const auto missing = mr::check_meeting_folder(dir.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, MeetingError::Kind::Io);
    EXPECT_NE(missing.error(), MeetingError::io(mr::not_plain_directory_text));  // the system's own text

    // A link to a directory is refused where the system lets the test make one.
    std::error_code ec;
    fs::create_directory_symlink(dir.path(), dir.path() / "link", ec);
    if (!ec) {
        EXPECT_EQ(mr::check_meeting_folder(dir.path() / "link").error(), MeetingError::io(mr::not_plain_directory_text));
    }
}
