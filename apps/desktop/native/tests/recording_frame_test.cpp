// A READY recording holds at least one whole video frame: an early stop leaves a header alone, and that
// recording failed.
#include "recording_safety_fixture.hpp"

namespace {

using namespace tarnel_test::safety;

// Fragmented MP4 files as FFmpeg writes them: a whole one and the header alone that an early stop leaves.
class FrameTest : public SafetyTest {
protected:
    void SetUp() override {
        SafetyTest::SetUp();
        full_ = base_ / "full.mp4";
        auto made = support::run_and_capture(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-frames:v", "3",
             "-c:v", "libx264", "-g", "1", "-pix_fmt", "yuv420p", "-movflags",
             "+frag_keyframe+empty_moov+default_base_moof", full_.string()});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error());
        bytes_ = slurp(full_);
        header_end_ = bytes_.find("moof");
        ASSERT_NE(header_end_, std::string::npos);
        header_end_ -= 4;
    }
    fs::path write(const std::string& name, const std::string& content) {
        const auto p = base_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path full_;
    std::string bytes_;
    std::size_t header_end_ = 0;
};

TEST_F(FrameTest, AFileHoldsAFrameOnlyWithAWholeVideoFragment) {
    const std::size_t first_mdat = bytes_.find("mdat");
    struct Case {
        const char* name;
        std::string content;
        bool frame;
    };
    const std::vector<Case> cases = {
        {"whole file", bytes_, true},
        {"header only", bytes_.substr(0, header_end_), false},
        {"cut inside the first media data", bytes_.substr(0, first_mdat + 40), false},
        {"whole first fragment, the next cut short", bytes_.substr(0, bytes_.find("moof", first_mdat) + 16), true},
        {"empty", "", false},
        {"not MP4", "media", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::media_has_video_frame(write("case.mp4", c.content)), c.frame);
    }
    EXPECT_FALSE(lib::media_has_video_frame(base_ / "missing.mp4"));
}

// FFmpeg asked to finish before its first frame ends with 0 and a header: that recording failed.
TEST_F(FrameTest, AStopBeforeTheFirstFrameIsAFailureNeverReady) {
    struct Case {
        const char* name;
        std::string media;
        ProjectStatus status;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"header only", bytes_.substr(0, header_end_), ProjectStatus::FAILED,
         "The recording stopped before any video was captured"},
        {"frames", bytes_, ProjectStatus::READY, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = write("recorded.mp4", c.media);
        env_.spawn = [source](const lib::CaptureOptions&, const fs::path& media)
            -> std::expected<lib::RecorderProcess, std::string> {
            support::SpawnOptions o;
            o.in = support::Stdio::pipe;
            auto child = support::spawn({"sh", "-c", "cp \"$0\" \"$1\"; while read -r l; do [ \"$l\" = q ] && exit 0; done",
                                         source.string(), media.string()},
                                        o);
            if (!child) return std::unexpected(child.error());
            lib::RecorderProcess process{};
            process.ffmpeg = std::move(*child);
            return process;
        };
        const auto o = screen("Quick");
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        // The stand-in copies the file before it reads the "q".
        auto copied = [&] {
            std::error_code ec;
            return fs::file_size(started->mediaPath, ec) == c.media.size();
        };
        for (int i = 0; i < 500 && !copied(); ++i) std::this_thread::sleep_for(10ms);
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->status, c.status);
        EXPECT_EQ(stopped->failure, c.failure);
    }
}

// With the real recorder a stop right after the start is READY only with a frame in the file.
TEST_F(FrameTest, FastStartStopWithTheRealRecorderIsNeverAnEmptyReady) {
    if (!std::getenv("DISPLAY")) TARNEL_SERVICE_MISSING() << "needs Xvfb (run inside scripts/with-test-services)";
    const auto o = screen("Quick", 320, 240);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        if (i == 0) {
            // The recorder holds its folder with the mark by which a later run would know it as its own.
            const auto holders = platform::folder_lock_holders(fs::path(started->mediaPath).parent_path());
            ASSERT_EQ(holders.size(), 1u);
            EXPECT_TRUE(holders[0].marked);
        }
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        if (stopped->status == ProjectStatus::READY) {
            EXPECT_TRUE(lib::media_has_video_frame(stopped->mediaPath)) << fs::file_size(stopped->mediaPath);
        } else {
            EXPECT_EQ(stopped->status, ProjectStatus::FAILED);
            EXPECT_TRUE(stopped->failure) << "a failure without its text";
        }
    }
}


}  // namespace
