/*
 * Checks how capture options become an FFmpeg command line, comparing values and texts without
 * starting a recorder. Options pass through lib::plan_recording, which yields position, size and
 * bitrate or an error text; the options, that plan and a chosen sound then go to the argument
 * builders for Windows and Linux. Other tests cover the JSON form of the options, the first
 * picture's time in FFmpeg's log, and the suspend and exit texts. The argument lists are mostly
 * compared whole, so even a harmless reordering fails a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "lib/recorder.hpp"

using lib::CaptureOptions;
using lib::SoundInput;

namespace {

// The source text ends in x, y, width and height. The requested size stays 1920x1080 whatever the
// source, so a smaller source shows how the plan limits it.
CaptureOptions options(std::string source = "monitor:1:0:0:1920:1080", std::uint32_t fps = 30, std::uint8_t q = 23) {
    CaptureOptions o;
    o.title = "t";
    o.videoSourceId = std::move(source);
    o.width = 1920;
    o.height = 1080;
    o.frameRate = fps;
    o.quality = q;
    o.cursor = true;
    return o;
}

TEST(RecordingPlan, BitrateExamples) {
    struct Case {
        std::string source;
        std::uint32_t fps;
        std::uint8_t quality;
        std::uint32_t kbps;
    };
    // The figures fit a tenth of a bit per pixel and frame at quality 23, halved for 6 steps more:
    // 1920 x 1080 x 30 / 10 = 6220800, cut to 6220, and quality 29 gives 3110. Quality 1 would
    // come to about 79000 and is held at 20000; quality 51 would come to about 245 and is raised
    // to 500.
    for (const Case& c : std::vector<Case>{{"monitor:1:0:0:1920:1080", 30, 23, 6220},
                                           {"monitor:1:0:0:1920:1080", 30, 29, 3110},
                                           {"monitor:1:0:0:1920:1080", 30, 1, 20000},
                                           {"monitor:1:0:0:1920:1080", 30, 51, 500},
                                           {"monitor:1:0:0:1920:1080", 60, 23, 12441},
                                           {"monitor:1:0:0:1280:720", 30, 23, 2764}}) {
        auto plan = lib::plan_recording(options(c.source, c.fps, c.quality));
        ASSERT_TRUE(plan) << plan.error();
        // The cast makes the quality print as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(plan->bitrate_kbps, c.kbps) << c.source << " " << c.fps << " q" << int(c.quality);
    }
}

TEST(RecordingPlan, SizesAndRegions) {
    auto o = options("monitor:1:0:0:1366:768");
    auto p = lib::plan_recording(o);
    EXPECT_EQ(p->width, 1366u);
    EXPECT_EQ(p->height, 768u);
    o.width = 1000;
    // 601 goes down to 600: yuv420p keeps one colour sample for two by two pixels, so both sides
    // must be even.
    o.height = 601;
    p = lib::plan_recording(o);
    EXPECT_EQ(p->width, 1000u);
    EXPECT_EQ(p->height, 600u);
    // 2 is the smallest size: 0 and 1 are raised to it, and 3 is rounded down to it.
    for (std::uint32_t w : {0u, 1u, 2u, 3u}) {
        o.width = w;
        EXPECT_EQ(lib::plan_recording(o)->width, 2u) << w;
    }
    o.width = 5;
    EXPECT_EQ(lib::plan_recording(o)->width, 4u);

    auto r = options("monitor:1:-1920:0:1920:1080");
    // A region counts from its source's corner, which lies left of the desktop's origin here:
    // -1920 + 100 = -1820.
    r.region = lib::Region{100, 50, 641, 481};
    p = lib::plan_recording(r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, -1820);
    EXPECT_EQ(p->y, 50);
    EXPECT_EQ(p->width, 640u);
    EXPECT_EQ(p->height, 480u);

    // The region fits inside the source, but 2147483000 + 1000 is past the largest 32-bit signed
    // number, 2147483647, and must be refused rather than wrap.
    r = options("monitor:1:2147483000:0:1920:1080");
    r.region = lib::Region{1000, 0, 10, 10};
    EXPECT_EQ(lib::plan_recording(r).error(), lib::region_outside_text);
}

TEST(RecordingPlan, RefusesUnsafeRatesAndBadSources) {
    const std::string unsafe = "Frame rate or quality is outside its safe range";
    EXPECT_EQ(lib::plan_recording(options("monitor:1:0:0:1920:1080", 0, 23)).error(), unsafe);
    EXPECT_EQ(lib::plan_recording(options("monitor:1:0:0:1920:1080", 61, 23)).error(), unsafe);
    EXPECT_EQ(lib::plan_recording(options("monitor:1:0:0:1920:1080", 30, 0)).error(), unsafe);
    EXPECT_EQ(lib::plan_recording(options("monitor:1:0:0:1920:1080", 30, 52)).error(), unsafe);
    EXPECT_TRUE(lib::plan_recording(options("monitor:1:0:0:1920:1080", 60, 51)));
    EXPECT_EQ(lib::plan_recording(options("bad", 0, 23)).error(), unsafe) << "rate is checked first";
    EXPECT_EQ(lib::plan_recording(options("screen:1:0:0:1:1")).error(), "Invalid capture source");
}

TEST(CaptureOptionsJson, ObjectAndArrayFormsAndRangeErrors) {
    auto o = support::json::from_text<CaptureOptions>(
        R"({"title":"T","videoSourceId":"monitor:1:0:0:8:8","systemAudio":true,"width":8,"height":8,)"
        R"("frameRate":30,"quality":23,"cursor":false,"extra":1})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_FALSE(o->microphoneId);
    EXPECT_FALSE(o->region);
    // The array form goes by position, with the region as a nested array of x, y, width and
    // height.
    auto a = support::json::from_text<CaptureOptions>(
        R"(["T","monitor:1:0:0:8:8","mic",false,8,8,30,23,true,[1,2,3,4]])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->microphoneId, "mic");
    EXPECT_EQ(a->region->height, 4u);
    // Quality is held in 8 bits, where 256 would wrap to 0 and -1 to 255, so the reader has to
    // refuse them itself.
    EXPECT_FALSE(support::json::from_text<CaptureOptions>(
        R"({"title":"T","videoSourceId":"m","systemAudio":true,"width":8,"height":8,"frameRate":30,"quality":256,"cursor":false})"));
    EXPECT_FALSE(support::json::from_text<CaptureOptions>(
        R"({"title":"T","videoSourceId":"m","systemAudio":true,"width":8,"height":8,"frameRate":30,"quality":-1,"cursor":false})"));
}

TEST(RecorderArgs, WindowsCommandLinesAreExact) {
    auto o = options("monitor:1:-1920:0:1920:1080");
    o.cursor = false;
    auto plan = *lib::plan_recording(o);
    // FFmpeg applies options to the input or output named after them, so the pieces are joined in
    // a fixed order: screen, sound pipe, encoding, file.
    const std::vector<std::string> screen = {"-hide_banner", "-nostats", "-y", "-f", "gdigrab", "-framerate", "30",
                                             "-offset_x", "-1920", "-offset_y", "0", "-video_size", "1920x1080",
                                             "-draw_mouse", "0", "-i", "desktop"};
    const std::vector<std::string> video = {"-map", "0:v:0", "-c:v", "libopenh264", "-b:v", "6220k",
                                            "-pix_fmt", "yuv420p", "-r", "30"};
    // "1:a:0" means the second input, so the sound pipe has to follow the screen.
    const std::vector<std::string> sound = {"-map", "1:a:0", "-c:a", "aac", "-b:a", "160k"};
    // With these flags the header comes first and the media follows in fragments, so a file cut
    // short still plays up to its last whole fragment.
    const std::vector<std::string> file = {"-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                           "-flush_packets", "1", "C:\\p\\source.mp4"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    auto piped = [](std::string pipe) {
        // Raw samples carry no header: format, rate and channels must be stated, and there is
        // nothing worth probing.
        return std::vector<std::string>{"-probesize", "32", "-analyzeduration", "0", "-thread_queue_size", "1024",
                                        "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", std::move(pipe)};
    };
    EXPECT_EQ(lib::windows_recorder_args(o, plan, SoundInput::none, "", "C:\\p\\source.mp4"),
              join({screen, video, {"-an"}, file}));

    // The microphone, like the computer's sound, comes through the program's pipe: never FFmpeg's own device.
    o.microphoneId = "Microphone (USB)";
    o.systemAudio = true;
    EXPECT_EQ(lib::choose_sound(o), SoundInput::microphone);
    EXPECT_EQ(lib::windows_recorder_args(o, plan, SoundInput::microphone, "\\\\.\\pipe\\m", "C:\\p\\source.mp4"),
              join({screen, piped("\\\\.\\pipe\\m"), video, sound, file}));

    o.microphoneId.reset();
    EXPECT_EQ(lib::choose_sound(o), SoundInput::system_audio);
    const std::string pipe = "\\\\.\\pipe\\tarnel-loopback-0123";
    EXPECT_EQ(lib::windows_recorder_args(o, plan, SoundInput::system_audio, pipe, "C:\\p\\source.mp4"),
              join({screen, piped(pipe), video, sound, file}));
}

TEST(RecorderArgs, LinuxCommandLinesAreExact) {
    // The window's corner, 100 and 50, ends up in ":99+100,50". The bitrate is 640 x 480 x 30 / 10
    // = 921600, cut to 921k.
    auto o = options("window:9:100:50:641:481");
    o.width = 1920;
    o.systemAudio = true;
    auto plan = *lib::plan_recording(o);
    EXPECT_EQ(lib::linux_recorder_args(o, plan, SoundInput::system_audio, ":99", "/run/x/fifo", "/p/source.mp4"),
              (std::vector<std::string>{
                  "-hide_banner", "-nostats", "-y", "-f", "x11grab", "-framerate", "30", "-video_size", "640x480",
                  "-draw_mouse", "1", "-i", ":99+100,50", "-probesize", "32", "-analyzeduration", "0",
                  "-thread_queue_size", "1024", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "/run/x/fifo", "-map",
                  "0:v:0", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "60", "-b:v", "921k", "-pix_fmt", "yuv420p",
                  "-r", "30", "-map", "1:a:0", "-c:a", "aac", "-b:a", "160k", "-movflags",
                  "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1", "/p/source.mp4"}));
    o.microphoneId = "virtmic";
    const auto mic = lib::linux_recorder_args(o, plan, SoundInput::microphone, ":0", "/run/m/fifo", "/p/source.mp4");
    EXPECT_EQ(std::count(mic.begin(), mic.end(), "pulse"), 0);
    EXPECT_EQ(std::count(mic.begin(), mic.end(), "/run/m/fifo"), 1);
}

// FFmpeg's log as it describes its inputs: the screen input's start is its first picture, on the wall clock.
TEST(RecorderArgs, FirstPictureIsReadFromTheScreenInputsStart) {
    using std::chrono::microseconds;
    // The second input has a start of its own, 0.000000, which must not be taken for the screen's.
    const std::string described =
        "Input #0, x11grab, from ':99+0,0':\n  Duration: N/A, start: 1797600149.245652, bitrate: 73728 kb/s\n"
        "  Stream #0:0: Video: rawvideo (BGR[0] / 0x524742), bgr0, 640x480, 30 fps\n"
        "Input #1, f32le, from '/run/x/fifo':\n  Duration: N/A, start: 0.000000, bitrate: 3072 kb/s\n";
    const auto at = lib::first_picture_in_log(described);
    ASSERT_TRUE(at);
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(at->time_since_epoch()).count(), 1797600149245652);
    struct Case {
        const char* name;
        std::string log;
    };
    // The log is read while FFmpeg may still be writing it, so a missing, cut or malformed start
    // gives no time instead of a wrong one.
    const Case none[] = {
        {"nothing yet", ""},
        {"input 0 still being described", "Input #0, x11grab, from ':0':\n  Duration: N/A, st"},
        {"only the sound's start", "Input #0, x11grab, from ':0':\n  Stream\nInput #1, f32le:\n  Duration: N/A, start: 0.000000,"},
        {"no fraction", "Input #0, gdigrab, from 'desktop':\n  Duration: N/A, start: 17976, bitrate"},
        {"two dots", "Input #0, gdigrab, from 'desktop':\n  Duration: N/A, start: 1.797600.149245652, bitrate"},
    };
    for (const auto& c : none) EXPECT_FALSE(lib::first_picture_in_log(c.log)) << c.name;
}

TEST(RecorderProcess, SuspendCommandAndExitTexts) {
    EXPECT_EQ(lib::windows_suspend_command(true, 4242),
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                        "Suspend-Process -Id 4242"}));
    EXPECT_EQ(lib::windows_suspend_command(false, 7).back(), "Resume-Process -Id 7");
    EXPECT_EQ(lib::exit_status_text({0, 0}), "exit code: 0");
    EXPECT_EQ(lib::exit_status_text({1, 0}), "exit code: 1");
    // As a signed int this code is -1073741819; the text shows it in hexadecimal, the usual form
    // of a Windows status.
    EXPECT_EQ(lib::exit_status_text({static_cast<int>(0xC0000005u), 0}), "exit code: 0xc0000005");
#ifndef _WIN32
    EXPECT_EQ(lib::exit_status_text({-1, 9}), "signal: 9 (SIGKILL)");  // Windows has no signals
#endif
    EXPECT_EQ(lib::ffmpeg_path(), "ffmpeg");
}

}  // namespace
