// Revealing a folder on Windows: a path that Explorer could read as more than one folder never starts it.
// (A successful start leaves Explorer running in the wine prefix, so the start itself is not run here; its
// command line is checked as data in windows_text_test.)
#include <gtest/gtest.h>

#include "platform/reveal.hpp"

namespace {

TEST(RevealWindows, RefusesAFolderThatIsNotOneAbsolutePath) {
    struct Case {
        const wchar_t* folder;
        const char* error;
    } cases[] = {
        {L"projects\\x", "The folder path is not absolute"},
        {L"/select,C:\\Windows", "The folder path is not absolute"},
        {L"C:\\a\" /root,\"C:\\Windows", "The folder path holds a character Windows does not allow"},
    };
    for (const auto& c : cases) {
        auto shown = platform::reveal_folder(std::filesystem::path(c.folder));
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), c.error);
    }
}

}  // namespace
