// meeting_audio_devices: FFmpeg's real listing on the private PulseAudio, and the filtering of loopback devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "meeting/audio_devices.hpp"
#include "meeting_fixture.hpp"
#include "testing/services.hpp"

namespace {

using meeting_test::ThisThread;
namespace mr = meeting_recorder;

class MeetingAudioDevicesTest : public ::testing::Test {
protected:
    std::shared_ptr<framework::Runtime> runtime = std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 1});
    framework::App app = framework::App::create({"dev.ombrel.tarnel", std::make_shared<ThisThread>(), runtime});
};

// What this machine offers: the virtual microphone, never the speakers' monitor; the computer's sound.
TEST_F(MeetingAudioDevicesTest, ListsThisMachinesMicrophonesAndSystemSound) {
    if (!std::getenv("PULSE_SERVER")) TARNEL_SERVICE_MISSING() << "no private PulseAudio (run inside scripts/with-test-services)";
    auto devices = meeting::meeting_audio_devices(app);
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(devices->platform, mr::Platform::linux);
    EXPECT_TRUE(devices->systemAudioAvailable);
    ASSERT_FALSE(devices->microphones.empty());
    bool virtmic = false;
    for (const auto& d : devices->microphones) {
        EXPECT_FALSE(d.loopback) << d.id;
        EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
        virtmic = virtmic || d.id == "virtmic";
    }
    EXPECT_TRUE(virtmic);
    auto json = support::json::to_value(*devices);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->begin().key(), "microphones");
}

// A stand-in FFmpeg prints a Windows listing: loopback devices (in any case) go, order and duplicates stay.
TEST_F(MeetingAudioDevicesTest, LoopbackDevicesAreLeftOutInListingOrder) {
    const auto dir = std::filesystem::temp_directory_path() / ("tarnel-devices-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\ncat >&2 <<'E'\n"
                             "[dshow @ 0] \"Headset\" (audio)\n"
                             "[dshow @ 0]   Alternative name \"@device_cm_{A}\\wave_{1}\"\n"
                             "[dshow @ 0] \"STEREO MIX (Realtek)\" (audio)\n"
                             "[dshow @ 0]   Alternative name \"@device_cm_{A}\\wave_{2}\"\n"
                             "[dshow @ 0] \"Mic Loopback\" (audio)\n"
                             "[dshow @ 0]   Alternative name \"@device_cm_{A}\\wave_{3}\"\n"
                             "[dshow @ 0] \"Headset\" (audio)\n"
                             "[dshow @ 0]   Alternative name \"@device_cm_{A}\\wave_{4}\"\n"
                             "E\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    meeting::AudioDevicesEnv env;
    env.platform = mr::Platform::windows;
    env.ffmpeg = [script] { return script.string(); };
    auto devices = meeting::meeting_audio_devices(app, env);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->microphones.size(), 2u);
    EXPECT_EQ(devices->microphones[0].name, "Headset");
    EXPECT_EQ(devices->microphones[1].name, "Headset");
    EXPECT_TRUE(devices->systemAudioAvailable);
    EXPECT_EQ(devices->platform, mr::Platform::windows);

    // Only loopback devices, or no FFmpeg at all: no microphones, and no error.
    env.ffmpeg = [] { return std::string("/nonexistent/ffmpeg"); };
    devices = meeting::meeting_audio_devices(app, env);
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(devices->microphones.empty());
    env.platform = mr::Platform::macos;
    EXPECT_FALSE(meeting::meeting_audio_devices(app, env)->systemAudioAvailable);
    std::filesystem::remove_all(dir);
}

}  // namespace
