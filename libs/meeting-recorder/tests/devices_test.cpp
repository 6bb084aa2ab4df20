// Device listing parsers, the loopback test and resolving a meeting's inputs.
#include "meeting_recorder/devices.hpp"

#include <gtest/gtest.h>

namespace mr = meeting_recorder;
using mr::AudioDevice;
using mr::CaptureInput;
using mr::Platform;

namespace {

using Devices = std::vector<AudioDevice>;

// What Debian's FFmpeg 5.1 printed for `-sources pulse` against the test services' private PulseAudio.
constexpr const char* real_pulse_listing =
    "Auto-detected sources for pulse:\n"
    "  spk.monitor [Monitor of Null Output] (none)\n"
    "  micsink.monitor [Monitor of Null Output] (none)\n"
    "* virtmic [Remapped Monitor of Null Output] (none)\n";

// One row for the three parser suites: the listing text goes in and the whole vector comes out, so
// order and repeats count as well as content. In each expected device the first string is the id,
// the second the readable name, and the flag says whether it is a loopback source that plays back
// the computer's sound.
struct ParserCase {
    const char* what;
    std::string text;
    Devices expected;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside
// ParserCase. Without it a failing case would be printed as the raw bytes of the struct instead of
// its label.
void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.what; }

// Each parser has its own fixture class because a TEST_P runs with every row instantiated for its
// class. With one shared class, the DirectShow listings would also be fed to the other parsers.
class DshowParser : public ::testing::TestWithParam<ParserCase> {};

TEST_P(DshowParser, ParsesListing) { EXPECT_EQ(mr::parse_dshow_devices(GetParam().text), GetParam().expected); }

// A type in parentheses beats the section, and the section decides only for untyped lines. In the
// sections case "Cam" is dropped under the video header, "Mic" is kept under the audio header, and
// "Odd" (video) is dropped although it stands in the audio section. The quoted text serves as both
// id and name, and a name such as "Stereo Mix (Realtek)" sets the loopback flag.
INSTANTIATE_TEST_SUITE_P(
    Listings, DshowParser,
    ::testing::Values(
        ParserCase{"audio type without headers", "[dshow @ 0x1] \"Mic (USB)\" (audio)\n", {{"Mic (USB)", "Mic (USB)", false}}},
        ParserCase{"video type without headers", "[dshow @ 0x1] \"Cam\" (video)\n", {}},
        ParserCase{"alternative name line", "[dshow @ 0x1]   Alternative name \"@device_cm_{33D9}\\wave\"\n", {}},
        ParserCase{"sections decide untyped lines",
                   "[dshow @ 0x1] DirectShow video devices\n[dshow @ 0x1]  \"Cam\"\n"
                   "[dshow @ 0x1] DirectShow audio devices\n[dshow @ 0x1]  \"Mic\"\n"
                   "[dshow @ 0x1]  \"Stereo Mix (Realtek)\"\n[dshow @ 0x1]  \"Odd\" (video)\n",
                   {{"Mic", "Mic", false}, {"Stereo Mix (Realtek)", "Stereo Mix (Realtek)", true}}},
        ParserCase{"audio type counts in the video section",
                   "DirectShow video devices\n\"Cam\"\n\"Headset\" (audio)\n", {{"Headset", "Headset", false}}},
        ParserCase{"one quote or an empty name yields nothing",
                   "DirectShow audio devices\n\"Broken\n\"\" (audio)\n", {}},
        ParserCase{"CRLF lines and duplicates kept",
                   "DirectShow audio devices\r\n\"Mic\"\r\n\"Mic\" (audio)\r\n", {{"Mic", "Mic", false}, {"Mic", "Mic", false}}},
        ParserCase{"no audio section and no type", "\"Mic\"\n", {}}));

class AvFoundationParser : public ::testing::TestWithParam<ParserCase> {};

TEST_P(AvFoundationParser, ParsesListing) {
    EXPECT_EQ(mr::parse_avfoundation_devices(GetParam().text), GetParam().expected);
}

// The bracketed number becomes the id, kept as text, and the name is trimmed at both ends. Cameras
// and microphones are each numbered from 0, so a video header must end the audio section or a
// camera would pass as microphone "0". In "[a] [b] [3] Mic [x]" the id is "3", and the later "[x]"
// stays in the name because it holds no number.
INSTANTIATE_TEST_SUITE_P(
    Listings, AvFoundationParser,
    ::testing::Values(
        ParserCase{"audio section",
                   "[AVFoundation indev @ 0x7f] AVFoundation video devices:\n"
                   "[AVFoundation indev @ 0x7f] [0] FaceTime HD Camera\n"
                   "[AVFoundation indev @ 0x7f] AVFoundation audio devices:\n"
                   "[AVFoundation indev @ 0x7f] [0] MacBook Pro Microphone\n"
                   "[AVFoundation indev @ 0x7f] [1]  BlackHole 2ch  \n",
                   {{"0", "MacBook Pro Microphone", false}, {"1", "BlackHole 2ch", false}}},
        ParserCase{"video section after audio", "AVFoundation audio devices:\nAVFoundation video devices:\n[x] [0] Cam\n", {}},
        ParserCase{"index with a letter", "AVFoundation audio devices:\n[x] [0a] Mic\n", {}},
        ParserCase{"blank name", "AVFoundation audio devices:\n[x] [2]   \n", {}},
        ParserCase{"no closing bracket", "AVFoundation audio devices:\n[x] [2 Mic\n", {}},
        ParserCase{"last marker counts", "AVFoundation audio devices:\n[a] [b] [3] Mic [x]\n", {{"3", "Mic [x]", false}}}));

class PulseParser : public ::testing::TestWithParam<ParserCase> {};

TEST_P(PulseParser, ParsesListing) { EXPECT_EQ(mr::parse_pulse_sources(GetParam().text), GetParam().expected); }

// The id is the word before the bracket and the name is the text inside it. The leading "*" is
// dropped and not recorded. Loopback follows from the id's ".monitor" ending and not from the
// description: "virtmic" is described as "Remapped Monitor of Null Output" and still counts as a
// microphone. The header and error lines lack this shape and yield no device.
INSTANTIATE_TEST_SUITE_P(
    Listings, PulseParser,
    ::testing::Values(
        ParserCase{"real listing",
                   real_pulse_listing,
                   {{"spk.monitor", "Monitor of Null Output", true},
                    {"micsink.monitor", "Monitor of Null Output", true},
                    {"virtmic", "Remapped Monitor of Null Output", false}}},
        ParserCase{"default marker and media type",
                   "* alsa_input.usb [USB Mic] (audio)\n", {{"alsa_input.usb", "USB Mic", false}}},
        ParserCase{"text after the bracket not in parentheses", "  src [Desc] trailing\n", {}},
        ParserCase{"source name with a space", "  my src [Desc]\n", {}},
        ParserCase{"empty description", "  src []\n", {{"src", "", false}}},
        ParserCase{"CRLF lines", "Auto-detected sources for pulse:\r\n* virtmic [Mic] (none)\r\n", {{"virtmic", "Mic", false}}},
        ParserCase{"last line without a line feed", "  a.monitor [A]", {{"a.monitor", "A", true}}},
        ParserCase{"monitor suffix is case-sensitive", "  a.MONITOR [A]\n", {{"a.MONITOR", "A", false}}},
        ParserCase{"error text", "Cannot list sources: Generic error in an external library\n", {}}));

// A phrase may stand anywhere in the name, but its spacing must match exactly, so "Stereo  Mix"
// with two spaces is not a loopback device. The Kelvin sign takes three bytes in UTF-8, so
// lower-casing has to work on whole characters; changing only ASCII letters would miss that name.
TEST(LoopbackName, RecognisesThePhrasesInAnyCase) {
    struct Case {
        const char* name;
        bool loopback;
    };
    for (const Case& c : {Case{"Stereo Mix (Realtek Audio)", true}, Case{"CABLE Output (VB-Audio)", true},
                          Case{"LOOPBACK device", true}, Case{"virtual-audio-capturer", true},
                          Case{"What U Hear (Sound Blaster)", true}, Case{"Microphone (USB)", false},
                          Case{"Stereo  Mix", false}, Case{"Loopbac\xE2\x84\xAA", true},  // Kelvin sign lower-cases to k
                          Case{"", false}}) {
        EXPECT_EQ(mr::is_loopback_device_name(c.name), c.loopback) << c.name;
    }
}

// A program that cannot be started looks the same to the caller as one that found no devices: the
// raw listing is an empty string and the device list is empty, with no exception thrown.
TEST(DeviceListing, AMissingProgramGivesAnEmptyList) {
    EXPECT_TRUE(mr::list_capture_devices("/nonexistent/ffmpeg", Platform::windows).empty());
    EXPECT_TRUE(mr::list_capture_devices("/nonexistent/ffmpeg", Platform::linux).empty());
    EXPECT_EQ(mr::run_device_listing("/nonexistent/ffmpeg", {"-version"}), "");
}

// The stand-ins for FFmpeg below are POSIX shell scripts.
#ifdef _WIN32
#define SKIP_WITHOUT_POSIX_SHELL() GTEST_SKIP() << "the stand-in program is a POSIX shell script"
#else
// A harmless expression, so that the semicolon after the macro stays valid. The Windows form
// returns from the function it stands in, so the macro belongs directly in the test body, ahead of
// the first use of /bin/sh.
#define SKIP_WITHOUT_POSIX_SHELL() (void)0
#endif

// The doubled backslashes leave the escapes for the shell's printf, which turns \377 into the
// single byte 0xFF. That byte comes back as U+FFFD, the bytes EF BF BD, and the line around it
// still parses. Both lines carry "(audio)", so no section header is needed.
TEST(DeviceListing, BothStreamsAreReadAndInvalidBytesReplaced) {
    SKIP_WITHOUT_POSIX_SHELL();
    // A stand-in program that prints on both streams, with one byte that is not UTF-8.
    const std::string text =
        mr::run_device_listing("/bin/sh", {"-c", "printf '\"A\" (audio)\\n'; printf '\"B\\377\" (audio)\\n' >&2"});
    EXPECT_EQ(mr::parse_dshow_devices(text),
              (Devices{{"A", "A", false}, {"B\xEF\xBF\xBD", "B\xEF\xBF\xBD", false}}));
}

// Standard output comes whole, then standard error whole, each decoded on its own: a listing cannot get a line
// of one stream inside a line of the other, whatever order FFmpeg wrote them in.
TEST(DeviceListing, StandardOutputThenStandardErrorEachWhole) {
    SKIP_WITHOUT_POSIX_SHELL();
    struct Case {
        const char* name;
        std::string script;
        std::string text;
    };
    // The parentheses matter: with braces the compiler would read 100000 and 'o' as a list of two
    // characters.
    const std::string big(100000, 'o');
    // In the first case the writes alternate, yet "o1 " and "o2" join into one line ahead of both
    // error lines. In the second, C3 and A9 would form one valid letter if the streams were joined
    // before decoding. In the third, a reader that waited for the end of standard output first
    // would hang, since the script blocks on a full standard error pipe before it writes any
    // output.
    const std::vector<Case> cases = {
        {"interleaved writes", "printf 'o1 '; printf 'e1\\n' >&2; printf 'o2\\n'; printf 'e2\\n' >&2",
         "o1 o2\ne1\ne2\n"},
        // A character split between the streams is two invalid pieces, not one character.
        {"split character", "printf 'a\\303'; printf '\\251b' >&2", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        // More than a pipe holds, standard error first: both streams are drained while the program runs.
        {"large streams", "head -c 100000 /dev/zero | tr '\\0' e >&2; head -c 100000 /dev/zero | tr '\\0' o",
         big + std::string(100000, 'e')},
        {"standard error only", "printf 'e' >&2", "e"},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, which would otherwise show only the two texts.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mr::run_device_listing("/bin/sh", {"-c", c.script}), c.text);
    }
}

// ---- resolve_meeting_inputs ---------------------------------------------------------------------------------

const Devices windows_devices{{"Stereo Mix", "Stereo Mix", true}, {"Mic A", "Mic A", false}, {"Mic B", "Mic B", false}};
// The negative first value must reach the screen input unchanged, as the Windows and Linux video
// cases expect.
const mr::CaptureRect screen{-1920, 0, 1920, 1080};

// The screen and display come last here so that audio cases can leave them out.
mr::MeetingInputChoices choices(std::optional<std::string> mic, bool system_audio, mr::CaptureMode mode,
                                std::optional<mr::CaptureRect> rect = std::nullopt,
                                std::optional<std::string> display = std::nullopt) {
    // These values are positional and follow the order of MeetingInputChoices, not that of the
    // parameters above, so a change to that struct's fields has to be matched here.
    return {std::move(mic), rect, std::move(display), system_audio, mode};
}

struct ResolveCase {
    const char* what;
    Platform platform;
    mr::MeetingInputChoices choices;
    // Order matters: without a chosen microphone, the first device that is not a loopback one is
    // taken.
    Devices devices;
    // Either the inputs in exact order, with the screen first, then the microphone, then the
    // computer's sound, or the exact message for the user.
    std::expected<std::vector<CaptureInput>, std::string> expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.what; }

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// The devices come from the table, so the result does not depend on the hardware of the machine
// running the tests.
TEST_P(Resolve, GivesInputsOrText) {
    const auto& c = GetParam();
    EXPECT_EQ(mr::resolve_meeting_inputs(c.platform, c.choices, c.devices), c.expected);
}

using Inputs = std::vector<CaptureInput>;
const auto audio = mr::CaptureMode::audio;
const auto video = mr::CaptureMode::video;
std::unexpected<std::string> err(const char* t) { return std::unexpected(std::string(t)); }
// Compared word for word, so a change to the wording in the resolver must be made here too. It is
// expected on Windows when no choice was made and the list is empty or holds only loopback
// devices.
constexpr const char* no_mic =
    "No microphone was found. Connect one, or allow Tarnel to use the microphone in Windows Privacy settings.";
// Expected on Windows for any chosen id that is not exactly a listed microphone, including a
// loopback device that is still in the list.
constexpr const char* gone = "That microphone is no longer connected. Choose another one.";

// Windows checks a chosen id strictly: "Mic A " with a trailing space fails, while a choice of
// only white space counts as none and gives "Mic A", passing over "Stereo Mix". macOS passes on
// "7" unchecked and falls back to "0" when nothing is listed. Linux keeps the space in " virtmic"
// and falls back to "default", and to display ":0". A missing screen is reported before the macOS
// message that video is not available, so that case expects the first text.
INSTANTIATE_TEST_SUITE_P(
    Platforms, Resolve,
    ::testing::Values(
        ResolveCase{"windows audio with mic and sound", Platform::windows, choices("Mic B", true, audio), windows_devices,
                    Inputs{CaptureInput::DirectShowAudio{"Mic B"}, CaptureInput::SystemAudio{}}},
        ResolveCase{"windows video", Platform::windows, choices("Mic B", true, video, screen), windows_devices,
                    Inputs{CaptureInput::GdiScreen{-1920, 0, 1920, 1080}, CaptureInput::DirectShowAudio{"Mic B"},
                           CaptureInput::SystemAudio{}}},
        ResolveCase{"windows blank choice takes first non-loopback", Platform::windows, choices("  \t", false, audio),
                    windows_devices, Inputs{CaptureInput::DirectShowAudio{"Mic A"}}},
        ResolveCase{"windows id with trailing space", Platform::windows, choices("Mic A ", false, audio),
                    windows_devices, err(gone)},
        ResolveCase{"windows id differs in case", Platform::windows, choices("mic a", false, audio), windows_devices,
                    err(gone)},
        ResolveCase{"windows loopback chosen", Platform::windows, choices("Stereo Mix", false, audio), windows_devices,
                    err(gone)},
        ResolveCase{"windows no devices", Platform::windows, choices(std::nullopt, false, audio), Devices{}, err(no_mic)},
        ResolveCase{"windows only loopback devices", Platform::windows, choices(std::nullopt, false, audio),
                    Devices{{"Stereo Mix", "Stereo Mix", true}}, err(no_mic)},
        ResolveCase{"video without a screen", Platform::windows, choices("Mic A", false, video), windows_devices,
                    err("Choose a screen to record.")},
        ResolveCase{"video without a screen on macos", Platform::macos, choices(std::nullopt, false, video), Devices{},
                    err("Choose a screen to record.")},
        ResolveCase{"macos video", Platform::macos, choices(std::nullopt, false, video, screen), Devices{},
                    err("Video meeting mode is not available on macOS yet. Use audio mode or the screen recorder.")},
        ResolveCase{"macos computer sound without devices", Platform::macos, choices(std::nullopt, true, audio),
                    Devices{},
                    err("Recording the computer's sound is not available on macOS yet. Turn off \"Include other "
                        "people's audio\".")},
        ResolveCase{"macos first candidate", Platform::macos, choices(std::nullopt, false, audio),
                    Devices{{"0", "Loop", true}, {"1", "Mic", false}}, Inputs{CaptureInput::AvFoundationAudio{"1"}}},
        ResolveCase{"macos no candidate", Platform::macos, choices(std::nullopt, false, audio), Devices{},
                    Inputs{CaptureInput::AvFoundationAudio{"0"}}},
        ResolveCase{"macos chosen id unchecked", Platform::macos, choices("7", false, audio), Devices{},
                    Inputs{CaptureInput::AvFoundationAudio{"7"}}},
        ResolveCase{"linux no devices", Platform::linux, choices(std::nullopt, false, audio), Devices{},
                    Inputs{CaptureInput::PulseSource{"default"}}},
        ResolveCase{"linux chosen with sound", Platform::linux, choices(" virtmic", true, audio), Devices{},
                    Inputs{CaptureInput::PulseSource{" virtmic"}, CaptureInput::PulseDefaultMonitor{}}},
        ResolveCase{"linux video without display", Platform::linux, choices(std::nullopt, false, video, screen),
                    Devices{}, Inputs{CaptureInput::X11Screen{":0", -1920, 0, 1920, 1080},
                                      CaptureInput::PulseSource{"default"}}},
        ResolveCase{"linux video with display", Platform::linux,
                    choices(std::nullopt, true, video, mr::CaptureRect{1, 2, 641, 481}, ":99.0"), Devices{},
                    Inputs{CaptureInput::X11Screen{":99.0", 1, 2, 641, 481}, CaptureInput::PulseSource{"default"},
                           CaptureInput::PulseDefaultMonitor{}}},
        ResolveCase{"audio mode ignores the screen", Platform::linux, choices(std::nullopt, false, audio, screen),
                    Devices{}, Inputs{CaptureInput::PulseSource{"default"}}}));

// Only the ends are trimmed, so the space in "a b" stays. The ideographic space in front takes
// three bytes and the no-break space behind takes two, so trimming has to work on whole characters
// rather than bytes.
TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(mr::trim_unicode_whitespace("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
    // The literal is split before "a" because that letter is also a hexadecimal digit and would be
    // read as part of the \x8B escape.
    EXPECT_EQ(mr::trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
    // Text made up only of white space trims to an empty string.
    EXPECT_EQ(mr::trim_unicode_whitespace(" \t "), "");
}

}  // namespace
