// The meeting FFmpeg command line: golden lists and the rules that are easy to get wrong.
#include "meeting_recorder/ffmpeg_args.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace mr = meeting_recorder;
using mr::CaptureInput;

namespace {

// Puts one space between arguments and marks nothing else, so a golden text shows the order and
// spelling of the list but not where an argument that itself holds a space begins or ends.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Compares whole arguments, not parts of them: "-c:v" inside a longer argument would not count.
bool has(const std::vector<std::string>& args, const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

std::string after(const std::vector<std::string>& args, const std::string& a) {
    auto it = std::find(args.begin(), args.end(), a);
    return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
}

// The folder's separator: Windows paths are joined with a backslash.
const std::string sep(1, std::filesystem::path::preferred_separator);

// The tail that the audio cases share: Ogg segments from [rec], then raw 16 kHz mono samples from
// [vad] on standard output. It has folder "D" and 30 seconds written into it, so it fits only
// lists built with those two values. It reads sep while it is initialized, so sep has to stay
// defined above it.
const std::string audio_outputs =
    "-map [rec] -c:a libopus -b:a 48k -f segment -segment_time 30 -flush_packets 1 -segment_format ogg "
    "-segment_format_options flush_packets=1:page_duration=500000 -reset_timestamps 1 -segment_list D" + sep + "segments.csv -segment_list_type csv D" + sep + "seg_%06d.ogg "
    "-map [vad] -ac 1 -ar 16000 -flush_packets 1 -f s16le pipe:1";

// One call of the builder and the whole command line it must give, joined by spaces. An empty
// offset means that timestamps are left as they come.
struct GoldenCase {
    const char* what;
    std::vector<CaptureInput> inputs;
    mr::CaptureMode mode;
    std::optional<mr::ClockOffset> offset;
    std::string expected;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of GoldenCase;
// a failure then names the case instead of dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.what; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// Folder "D" and 30 seconds are fixed here because the expected texts, audio_outputs included,
// spell them out.
TEST_P(Golden, BuildsTheList) {
    const auto& c = GetParam();
    EXPECT_EQ(joined(mr::build_meeting_ffmpeg_args(c.inputs, c.mode, "D", 30, c.offset)), c.expected);
}

// Stream labels follow an input's position in the list, not its position among the audio inputs:
// with a screen first, the two Pulse inputs are [1:a] and [2:a], and their outputs a1 and a2. An
// input that is not recorded keeps its position too, so a screen in audio mode still leaves the
// microphone at [1:a]. The X11 case asks for 1281x721 and expects 1280x720, both sides brought
// down to even numbers, and its origin 10,-5 becomes "+10,-5".
INSTANTIATE_TEST_SUITE_P(
    Examples, Golden,
    ::testing::Values(
        GoldenCase{"directshow and pipe, audio",
                   {CaptureInput::DirectShowAudio{"Mic"}, CaptureInput::SystemAudioPipe{"P"}},
                   mr::CaptureMode::audio,
                   std::nullopt,
                   "-hide_banner -loglevel error -stats_period 0.05 -y -f dshow -i audio=Mic -probesize 32 "
                   "-analyzeduration 0 -thread_queue_size 1024 -f f32le -ar 48000 -ac 2 -i P -filter_complex "
                   "[0:a][1:a]amix=inputs=2:duration=longest:normalize=0,asplit=2[rec][vad] " +
                       audio_outputs},
        GoldenCase{"gdi screen and directshow, video",
                   {CaptureInput::GdiScreen{0, 0, 1920, 1080}, CaptureInput::DirectShowAudio{"Mic"}},
                   mr::CaptureMode::video,
                   std::nullopt,
                   "-hide_banner -loglevel error -stats_period 0.05 -y -f gdigrab -framerate 15 -offset_x 0 -offset_y 0 "
                   "-video_size 1920x1080 -i desktop -f dshow -i audio=Mic -filter_complex [1:a]asplit=2[rec][vad] "
                   "-map 0:v -c:v libvpx -deadline realtime -cpu-used 8 -threads 1 -b:v 1500k -force_key_frames "
                   "expr:gte(t,n_forced*30) -map [rec] -c:a libopus -b:a 48k -f segment -segment_time 30 "
                   "-flush_packets 1 -segment_format webm -segment_format_options "
                   "flush_packets=1:cluster_time_limit=1000 -reset_timestamps 1 -segment_list D" + sep + "segments.csv "
                   "-segment_list_type csv D" + sep + "seg_%06d.webm -map [vad] -ac 1 -ar 16000 -flush_packets 1 -f s16le "
                   "pipe:1"},
        GoldenCase{"pulse microphone and monitor with offset",
                   {CaptureInput::PulseSource{"default"}, CaptureInput::PulseDefaultMonitor{}},
                   mr::CaptureMode::audio,
                   mr::ClockOffset{1765700000123456},
                   "-hide_banner -loglevel error -stats_period 0.05 -y -copyts -f pulse -i default -f pulse -i "
                   "@DEFAULT_MONITOR@ -filter_complex "
                   "[0:a]asetpts=PTS-1765700000.123456/TB,aresample=async=1:first_pts=0[a0];"
                   "[1:a]asetpts=PTS-1765700000.123456/TB,aresample=async=1:first_pts=0[a1];"
                   "[a0][a1]amix=inputs=2:duration=longest:normalize=0,asplit=2[rec][vad] " +
                       audio_outputs},
        GoldenCase{"x11 screen with offset labels by position",
                   {CaptureInput::X11Screen{":0", 10, -5, 1281, 721}, CaptureInput::PulseSource{"default"},
                    CaptureInput::PulseDefaultMonitor{}},
                   mr::CaptureMode::video,
                   mr::ClockOffset{1000000000000005},
                   "-hide_banner -loglevel error -stats_period 0.05 -y -copyts -f x11grab -framerate 15 -video_size "
                   "1280x720 -i :0+10,-5 -f pulse -i default -f pulse -i @DEFAULT_MONITOR@ -filter_complex "
                   "[0:v]setpts=PTS-1000000000.000005/TB[vid];"
                   "[1:a]asetpts=PTS-1000000000.000005/TB,aresample=async=1:first_pts=0[a1];"
                   "[2:a]asetpts=PTS-1000000000.000005/TB,aresample=async=1:first_pts=0[a2];"
                   "[a1][a2]amix=inputs=2:duration=longest:normalize=0,asplit=2[rec][vad] -map [vid] -c:v libvpx "
                   "-deadline realtime -cpu-used 8 -threads 1 -b:v 1500k -force_key_frames expr:gte(t,n_forced*30) -map [rec] "
                   "-c:a libopus -b:a 48k -f segment -segment_time 30 -flush_packets 1 -segment_format webm "
                   "-segment_format_options flush_packets=1:cluster_time_limit=1000 -reset_timestamps 1 -segment_list D" + sep + "segments.csv -segment_list_type csv D" + sep + "seg_%06d.webm -map "
                   "[vad] -ac 1 -ar 16000 -flush_packets 1 -f s16le pipe:1"},
        GoldenCase{"audio mode with a screen: no video output",
                   {CaptureInput::GdiScreen{0, 0, 640, 480}, CaptureInput::DirectShowAudio{"Mic"}},
                   mr::CaptureMode::audio,
                   std::nullopt,
                   "-hide_banner -loglevel error -stats_period 0.05 -y -f gdigrab -framerate 15 -offset_x 0 -offset_y 0 "
                   "-video_size 640x480 -i desktop -f dshow -i audio=Mic -filter_complex [1:a]asplit=2[rec][vad] " +
                       audio_outputs},
        GoldenCase{"test inputs and silence stand-in",
                   {CaptureInput::TestVideo{4}, CaptureInput::TestAudio{4, true}, CaptureInput::TestAudio{4, false},
                    CaptureInput::SystemAudio{}, CaptureInput::AvFoundationAudio{"1"}},
                   mr::CaptureMode::audio,
                   std::nullopt,
                   "-hide_banner -loglevel error -stats_period 0.05 -y -re -f lavfi -i "
                   "testsrc=size=320x240:rate=15:duration=4 -re -f lavfi -i anullsrc=r=48000:cl=mono:d=4 -re -f lavfi "
                   "-i sine=frequency=220:sample_rate=48000:duration=4,volume='if(lt(mod(t,3),2),0.5,0)':eval=frame "
                   "-f lavfi -i anullsrc=r=48000:cl=stereo -f avfoundation -i none:1 -filter_complex "
                   "[1:a][2:a][3:a][4:a]amix=inputs=4:duration=longest:normalize=0,asplit=2[rec][vad] " +
                       audio_outputs}));

// The list is rebuilt into the same variable for each step, so the checks after a call refer to
// the latest list only.
TEST(MeetingArgs, EdgeCases) {
    const std::filesystem::path d = "D";
    // Video mode without a video input records audio only.
    auto a = mr::build_meeting_ffmpeg_args({CaptureInput::PulseSource{"m"}}, mr::CaptureMode::video, d, 30, std::nullopt);
    // The sample stream stays the last output even when video was asked for and none is there.
    EXPECT_EQ(a.back(), "pipe:1");
    // The container follows what is really recorded, not the mode: no video input means Ogg,
    // although the mode is video.
    EXPECT_TRUE(has(a, "D" + sep + "seg_%06d.ogg"));
    EXPECT_FALSE(has(a, "-c:v"));
    // A single audio input goes straight to asplit, without amix.
    EXPECT_EQ(after(a, "-filter_complex"), "[0:a]asplit=2[rec][vad]");

    // No audio input at all: the graph names input 0.
    a = mr::build_meeting_ffmpeg_args({CaptureInput::TestVideo{1}}, mr::CaptureMode::video, d, 7, std::nullopt);
    EXPECT_EQ(after(a, "-filter_complex"), "[0:a]asplit=2[rec][vad]");
    // The segment length has to reach both options. The segment muxer cuts video at key frames, so
    // key frames forced at another interval would move the cuts away from the requested 7 seconds.
    EXPECT_EQ(after(a, "-force_key_frames"), "expr:gte(t,n_forced*7)");
    EXPECT_EQ(after(a, "-segment_time"), "7");

    // Two video inputs: only the first is mapped; a later one still counts as an input position.
    a = mr::build_meeting_ffmpeg_args(
        {CaptureInput::TestVideo{1}, CaptureInput::X11Screen{":1", 0, 0, 10, 10}, CaptureInput::TestAudio{1, false}},
        mr::CaptureMode::video, d, 30, std::nullopt);
    EXPECT_EQ(after(a, "-map"), "0:v");
    // The inputs sit at 0, 1 and 2, so the sound is [2:a] although the screen at 1 is not mapped.
    EXPECT_EQ(after(a, "-filter_complex"), "[2:a]asplit=2[rec][vad]");
    // One for the picture, one for [rec] and one for [vad]; a mapped second video would make it
    // four.
    EXPECT_EQ(std::count(a.begin(), a.end(), "-map"), 3);

    // Without an offset nothing rewrites timestamps; with one "-copyts" follows "-y" directly.
    a = mr::build_meeting_ffmpeg_args({CaptureInput::PulseSource{"m"}, CaptureInput::PulseDefaultMonitor{}},
                                      mr::CaptureMode::audio, d, 30, std::nullopt);
    // "asetpts" contains "setpts", so this one search rules out both the sound and the picture
    // filter.
    EXPECT_EQ(joined(a).find("setpts"), std::string::npos);
    EXPECT_FALSE(has(a, "-copyts"));
    a = mr::build_meeting_ffmpeg_args({CaptureInput::PulseSource{"m"}}, mr::CaptureMode::audio, d, 30,
                                      mr::ClockOffset{1});
    // Positions 0 to 4 hold -hide_banner, -loglevel, error, -stats_period and 0.05; an option
    // added before "-y" shifts both indexes.
    EXPECT_EQ(a[5], "-y");
    EXPECT_EQ(a[6], "-copyts");
    // One microsecond gives 0.000001. With an offset even a single input passes through a labelled
    // chain, [a0], before asplit.
    EXPECT_EQ(after(a, "-filter_complex"),
              "[0:a]asetpts=PTS-0.000001/TB,aresample=async=1:first_pts=0[a0];[a0]asplit=2[rec][vad]");

    // Three audio inputs are mixed as three.
    a = mr::build_meeting_ffmpeg_args(
        {CaptureInput::PulseSource{"a"}, CaptureInput::PulseSource{"b"}, CaptureInput::PulseDefaultMonitor{}},
        mr::CaptureMode::audio, d, 30, std::nullopt);
    // The colon ends the number, so inputs=30 would not match.
    EXPECT_NE(after(a, "-filter_complex").find("amix=inputs=3:"), std::string::npos);

    // Audio mode writes the segment length once.
    EXPECT_EQ(std::count(a.begin(), a.end(), "30"), 1);
}

#ifdef _WIN32
// The segment muxer expands its output name like a printf pattern, so a percent sign from the
// folder must be doubled there. The list file is a plain path, where doubling would name another
// folder.
TEST(MeetingArgs, PathsPassAsUtf8AndPercentIsDoubledInThePatternOnly) {
    const std::filesystem::path dir = L"C:\\data\\100% sure\\caf\u00E9 \u0416";
    auto a = mr::build_meeting_ffmpeg_args({CaptureInput::DirectShowAudio{"m"}}, mr::CaptureMode::audio, dir, 30,
                                           std::nullopt);
    EXPECT_EQ(after(a, "-segment_list"), "C:\\data\\100% sure\\caf\xC3\xA9 \xD0\x96\\segments.csv");
    // Eleven arguments follow the pattern, from the second "-map" to "pipe:1", so it is the
    // twelfth from the end. An argument added to the sample output moves it.
    EXPECT_EQ(a[a.size() - 12], "C:\\data\\100%% sure\\caf\xC3\xA9 \xD0\x96\\seg_%06d.ogg");
    // A folder given with its trailing separator, either one, gets no second one.
    for (const char* folder : {"C:\\m\\", "C:/m/"}) {
        a = mr::build_meeting_ffmpeg_args({CaptureInput::DirectShowAudio{"m"}}, mr::CaptureMode::audio, folder, 30,
                                          std::nullopt);
        // The folder's own separator is kept as given: "C:/m/" stays with forward slashes.
        EXPECT_EQ(a[a.size() - 12], std::string(folder) + "seg_%06d.ogg");
    }
}
#else
TEST(MeetingArgs, PathsPassAsTheirBytesAndPercentIsDoubledInThePatternOnly) {
    // Paths here are plain bytes, and these two are not valid UTF-8; a conversion on the way would
    // change or reject them.
    const std::filesystem::path dir = std::string("/data/100% sure/caf\xE9 \xFF");  // not UTF-8
    auto a = mr::build_meeting_ffmpeg_args({CaptureInput::PulseSource{"m"}}, mr::CaptureMode::audio, dir, 30,
                                           std::nullopt);
    EXPECT_EQ(after(a, "-segment_list"), std::string("/data/100% sure/caf\xE9 \xFF/segments.csv"));
    // Twelfth from the end, because the sample output after the pattern takes eleven arguments.
    EXPECT_EQ(a[a.size() - 12], std::string("/data/100%% sure/caf\xE9 \xFF/seg_%06d.ogg"));
    // A folder given with its trailing separator gets no second one.
    a = mr::build_meeting_ffmpeg_args({CaptureInput::PulseSource{"m"}}, mr::CaptureMode::audio, "/m/", 30,
                                      std::nullopt);
    EXPECT_EQ(a[a.size() - 12], "/m/seg_%06d.ogg");
}
#endif

// The fraction always has six digits, and the sign stands once in front: -1500000 gives
// "-1.500000", where plain division and remainder would put a second minus into the fraction.
TEST(ClockOffset, FormatsWholeMicroseconds) {
    struct Case {
        std::int64_t micros;
        const char* text;
    };
    for (const Case& c : {Case{1765700000123456, "1765700000.123456"}, Case{0, "0.000000"},
                          Case{1765700000000000, "1765700000.000000"}, Case{999999, "0.999999"},
                          Case{-1500000, "-1.500000"}}) {
        EXPECT_EQ(mr::format_clock_offset({c.micros}), c.text);
    }
    // Nanoseconds are cut, not rounded: 123456789 ns gives 123456 microseconds, where rounding
    // would give 123457.
    EXPECT_EQ(mr::clock_offset_at({1765700000, 123456789}), mr::ClockOffset{1765700000123456});
}

// The cases fit one rule: at least two inputs that the mode records, all of them on the wall
// clock. The builder does not check this itself; given an offset, it rewrites even a lone input,
// as EdgeCases shows.
TEST(ClockOffset, AppliesOnlyToWallClockInputs) {
    using I = std::vector<CaptureInput>;
    const CaptureInput mic = CaptureInput::PulseSource{"default"}, monitor = CaptureInput::PulseDefaultMonitor{},
                       x11 = CaptureInput::X11Screen{":0", 0, 0, 8, 8};
    EXPECT_TRUE(mr::clock_offset_applies(I{mic, monitor}, mr::CaptureMode::audio));
    EXPECT_TRUE(mr::clock_offset_applies(I{x11, mic}, mr::CaptureMode::video));
    // Audio mode does not record the screen, which leaves the microphone alone with nothing to
    // line up against; the same pair in video mode qualifies.
    EXPECT_FALSE(mr::clock_offset_applies(I{x11, mic}, mr::CaptureMode::audio));
    EXPECT_FALSE(mr::clock_offset_applies(I{mic}, mr::CaptureMode::audio));
    EXPECT_FALSE(mr::clock_offset_applies(I{CaptureInput::DirectShowAudio{"Mic"}, CaptureInput::SystemAudio{}},
                                          mr::CaptureMode::audio));
    // One input off the wall clock is enough to rule the offset out, even beside a microphone that
    // would qualify.
    EXPECT_FALSE(mr::clock_offset_applies(I{mic, CaptureInput::TestAudio{1, false}}, mr::CaptureMode::audio));
}

// Adoption names a segment FFmpeg never listed as the muxer's pattern names it; the two must agree.
TEST(SegmentNames, AreThePatternsOwnNames) {
    // 999999 is the last number that fills the six digits; 1000000 needs seven, since %06d sets a
    // minimum width and cuts nothing. 2147483647 is the largest value that the cast to int for %d
    // can carry.
    for (const std::uint32_t seq : {0u, 7u, 42u, 999999u, 1000000u, 2147483647u}) {
        for (const char* extension : {"ogg", "webm"}) {
            char expanded[64];
            std::snprintf(expanded, sizeof expanded, mr::segment_name_pattern(extension).c_str(), static_cast<int>(seq));
            EXPECT_EQ(mr::segment_file_name(seq, extension), expanded) << seq;
        }
    }
    // A literal name as well, because the loop would also pass if the pattern and the function
    // changed together.
    EXPECT_EQ(mr::segment_file_name(42, "ogg"), "seg_000042.ogg");
}

}  // namespace
