// The Windows side's pure functions, as data: they run on every platform.
#include "windows_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/credentials.hpp"

namespace wt = platform::windows_text;

namespace {

// Four UTF-8 bytes. U+1D11E less 0x10000 is 0xD11E; its top ten bits (0x34) give the high
// surrogate 0xD834 and its low ten (0x11E) the low one, 0xDD1E.
const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, a surrogate pair in UTF-16

TEST(WindowsUtf16, ConvertsBothWaysAndMarksWhatIsNotText) {
    // One character of each UTF-8 length, one to four bytes: ten bytes in, five UTF-16 units out,
    // since only the last character needs two units.
    EXPECT_EQ(wt::to_utf16("a\xC3\xA9\xE2\x82\xAC" + clef), (std::u16string{u'a', 0xE9, 0x20AC, 0xD834, 0xDD1E}));
    // Ill-formed UTF-8 becomes one U+FFFD per maximal prefix, as the secret's limit counts it.
    EXPECT_EQ(wt::to_utf16("a\xFF" "b\xE2\x82"), (std::u16string{u'a', 0xFFFD, u'b', 0xFFFD}));
    EXPECT_EQ(wt::from_utf16(std::u16string{u'a', 0xE9, 0x20AC, 0xD834, 0xDD1E}), "a\xC3\xA9\xE2\x82\xAC" + clef);
    // The strict conversion yields no text at all for a high surrogate with nothing after it; the
    // valid "a" before it is not returned.
    EXPECT_EQ(wt::from_utf16(std::u16string{u'a', 0xD834}), std::nullopt);
    // Both halves of the pair are here, but a pair counts only with the high half first.
    EXPECT_EQ(wt::from_utf16(std::u16string{0xDD1E, 0xD834}), std::nullopt);
    // The lossy conversion replaces each unpaired unit with its own U+FFFD (EF BF BD in UTF-8) and
    // keeps the text between them.
    EXPECT_EQ(wt::from_utf16_lossy(std::u16string{0xDD1E, u'x', 0xD834}), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

// The service is passed first but ends the target. Dots and colons in the user are copied
// unescaped, as "meeting-token:m.1" shows.
TEST(WindowsCredentials, TargetNameIsUserDotService) {
    EXPECT_EQ(wt::credential_target("tarnel-desktop", "meeting-device-token"), "meeting-device-token.tarnel-desktop");
    EXPECT_EQ(wt::credential_target("tarnel-desktop", "meeting-token:m.1"), "meeting-token:m.1.tarnel-desktop");
}

// The code picks the sentence: 1168 and 1312 have their own, the rest share the general failure,
// with a symbolic name where one is known and the number otherwise. The largest code must print
// unsigned, not as -1.
TEST(WindowsCredentials, ErrorTextsByCode) {
    struct Case {
        std::uint32_t code;
        std::string text;
    } cases[] = {
        {1168, "No matching entry found in secure storage"},
        {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
        {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
        {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
        {5, "Platform secure storage failure: Windows error code 5"},
        {4294967295u, "Platform secure storage failure: Windows error code 4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(wt::credential_error_text(c.code), c.text) << c.code;
}

TEST(WindowsCredentials, SecretBlobIsUtf16LittleEndianWithoutTerminator) {
    // The length 8 is needed because the blob holds zero bytes; without it the expected string
    // would end after "a". The units 0061, 00E9, D834 and DD1E are each stored low byte first.
    EXPECT_EQ(wt::blob_from_secret("a\xC3\xA9" + clef), std::string("a\0\xE9\0\x34\xD8\x1E\xDD", 8));
    EXPECT_EQ(wt::blob_from_secret(""), "");
    for (const std::string& text : {std::string(""), std::string("token"), "\xE6\x97\xA5" + clef + " x"}) {
        EXPECT_EQ(wt::secret_from_blob(wt::blob_from_secret(text)), text);
    }
    // Three bytes are one unit and a half. The other two blobs have an even length but decode to
    // D834 alone and to DD1E D834, so the surrogate check has to refuse them.
    struct Case {
        const char* name;
        std::string blob;
    } bad[] = {
        {"odd length", std::string("a\0b", 3)},
        {"lone high surrogate", std::string("\x34\xD8", 2)},
        {"low before high", std::string("\x1E\xDD\x34\xD8", 4)},
    };
    for (const auto& c : bad) EXPECT_EQ(wt::secret_from_blob(c.blob).error(), platform::not_utf8_text) << c.name;
}

}  // namespace

namespace {

TEST(WindowsWindowFilter, ListsApplicationWindowsOnly) {
    // The baseline passes every check. Each case below copies it and changes only the facts it
    // names, so a failure points at the rule concerned.
    const wt::WindowFacts app{.visible = true, .own_process = false, .cloaked = false, .empty_frame = false,
                              .tool_window = false, .class_name = "Notepad", .title = "notes.txt - Notepad"};
    // Class names are compared with case, so "button" is listed. Only an empty title makes a tool
    // window untitled; a single space does not. The task bar's class exempts it from that rule,
    // but not from having to be visible.
    struct Case {
        const char* name;
        wt::WindowFacts facts;
        bool listed;
    } cases[] = {
        {"an application window", app, true},
        {"hidden", [&] { auto f = app; f.visible = false; return f; }(), false},
        {"our own", [&] { auto f = app; f.own_process = true; return f; }(), false},
        {"cloaked", [&] { auto f = app; f.cloaked = true; return f; }(), false},
        {"empty frame", [&] { auto f = app; f.empty_frame = true; return f; }(), false},
        {"the desktop", [&] { auto f = app; f.class_name = "Progman"; return f; }(), false},
        {"a button", [&] { auto f = app; f.class_name = "Button"; return f; }(), false},
        {"a class only like Button", [&] { auto f = app; f.class_name = "button"; return f; }(), true},
        {"an untitled tool window", [&] { auto f = app; f.tool_window = true; f.title = ""; return f; }(), false},
        {"a titled tool window", [&] { auto f = app; f.tool_window = true; return f; }(), true},
        {"a blank-titled tool window", [&] { auto f = app; f.tool_window = true; f.title = " "; return f; }(), true},
        {"the task bar", [&] { auto f = app; f.tool_window = true; f.title = ""; f.class_name = "Shell_TrayWnd"; return f; }(), true},
        {"an untitled application window", [&] { auto f = app; f.title = ""; return f; }(), true},
        {"a hidden task bar", [&] { auto f = app; f.visible = false; f.class_name = "Shell_TrayWnd"; return f; }(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(wt::window_listed(c.facts), c.listed) << c.name;
}

// The handle is printed in decimal as an unsigned 32-bit number: 65537 does not fit in 16 bits,
// and 4294967295 would be negative if signed.
TEST(WindowsMonitors, UnknownMonitorNameCarriesTheHandleAsInTheId) {
    EXPECT_EQ(wt::unknown_monitor_name(65537), "Unknown Monitor 65537");
    EXPECT_EQ(wt::unknown_monitor_name(4294967295u), "Unknown Monitor 4294967295");
}

}  // namespace

namespace {

// Widens each char by itself, which is right for ASCII only. A string literal passed here also
// ends at its first zero byte.
std::u16string u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Forward slashes become backslashes, while the drive letter's case, spaces, commas, & and % pass
// unchanged inside the quotes.
TEST(WindowsReveal, TheFolderIsExplorersOneQuotedArgument) {
    const auto explorer = u16("C:\\Windows\\explorer.exe");
    struct Case {
        const char* folder;
        const char* line;
    } cases[] = {
        {"C:\\Users\\Ana Lee\\AppData\\Local\\dev.ombrel.tarnel\\projects\\1b4e28ba-2fa1-11d2-883f-0016d3cca427",
         "\"C:\\Windows\\explorer.exe\" \"C:\\Users\\Ana Lee\\AppData\\Local\\dev.ombrel.tarnel\\projects\\"
         "1b4e28ba-2fa1-11d2-883f-0016d3cca427\""},
        {"c:/data/projects/x", "\"C:\\Windows\\explorer.exe\" \"c:\\data\\projects\\x\""},
        // A trailing backslash is doubled, or it would escape the closing quote.
        {"D:\\", "\"C:\\Windows\\explorer.exe\" \"D:\\\\\""},
        {"\\\\server\\share\\rec, 1 & 2 %PATH%", "\"C:\\Windows\\explorer.exe\" \"\\\\server\\share\\rec, 1 & 2 %PATH%\""},
    };
    for (const auto& c : cases) {
        auto line = wt::explorer_command_line(explorer, u16(c.folder));
        ASSERT_TRUE(line) << c.folder << ": " << line.error();
        EXPECT_EQ(*line, u16(c.line)) << c.folder;
    }
}

TEST(WindowsReveal, AFolderThatCouldBeReadAsMoreIsRefused) {
    const auto explorer = u16("C:\\Windows\\explorer.exe");
    const std::string not_absolute = "The folder path is not absolute";
    const std::string bad_character = "The folder path holds a character Windows does not allow";
    struct Case {
        // Held as UTF-16 rather than a C string so that the case with a zero in the middle keeps
        // all six units.
        std::u16string folder;
        std::string error;
    } cases[] = {
        {u16("C:\\a\" /select,\"C:\\Windows"), bad_character},  // a quote would end the argument
        {u16("C:\\a\tb"), bad_character},
        {std::u16string(u"C:\\a\0b", 6), bad_character},
        {u16("projects\\x"), not_absolute},
        {u16("/select,C:\\x"), not_absolute},  // read as a switch: the slash is no drive
        {u16("C:relative"), not_absolute},
        {u16("\\\\\\x"), not_absolute},
        {u16(""), not_absolute},
    };
    for (const auto& c : cases) {
        auto line = wt::explorer_command_line(explorer, c.folder);
        ASSERT_FALSE(line) << wt::from_utf16_lossy(c.folder);
        EXPECT_EQ(line.error(), c.error) << wt::from_utf16_lossy(c.folder);
    }
}

}  // namespace
