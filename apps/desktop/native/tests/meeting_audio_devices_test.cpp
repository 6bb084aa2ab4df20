// meeting_audio_devices: FFmpeg's real listing on the private PulseAudio, and the filtering of loopback devices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "meeting/audio_devices.hpp"
#include "meeting_fixture.hpp"
#include "support/process.hpp"
#include "testing/services.hpp"

namespace {

using meeting_test::ThisThread;
namespace mr = meeting_recorder;

// Exercises the device listing that meeting mode offers. Each test calls meeting_audio_devices on
// a fresh App and reads the answer when the call returns. The first test takes the default
// environment and the private sound server. The others pass an AudioDevicesEnv that chooses the
// platform or the FFmpeg program, so Windows and macOS answers can be checked on Linux.
class MeetingAudioDevicesTest : public ::testing::Test {
protected:
    // Must stay above `app`: members are initialised in declaration order, and `app` takes this
    // pointer while it is being built.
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
    // Other microphones may be listed too, so the loop applies the loopback rules to each entry
    // but only notes whether the exact id "virtmic" turned up.
    bool virtmic = false;
    for (const auto& d : devices->microphones) {
        EXPECT_FALSE(d.loopback) << d.id;
        EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
        virtmic = virtmic || d.id == "virtmic";
    }
    EXPECT_TRUE(virtmic);
    auto json = support::json::to_value(*devices);
    ASSERT_TRUE(json);
    // Looks only at the first key of the serialised object, so renaming the microphones field or
    // placing another ahead of it fails here.
    EXPECT_EQ(json->begin().key(), "microphones");
}

// A stand-in FFmpeg prints a Windows listing: loopback devices (in any case) go, order and duplicates stay.
TEST_F(MeetingAudioDevicesTest, LoopbackDevicesAreLeftOutInListingOrder) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("tarnel-devices-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "ffmpeg";
    // The temporary stream closes at the end of this statement, which matters because Linux
    // refuses to execute a file still open for writing. The script prints to stderr, where FFmpeg
    // writes its device listing, and the quoted 'E' stops the shell from interpreting the
    // backslashes in the device names.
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
    // A newly created file has no execute permission. The later rewrite truncates this same file
    // and keeps its mode, so this is needed once.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    meeting::AudioDevicesEnv env;
    env.platform = mr::Platform::windows;
    // Captures the path rather than the script's text, so rewriting the file below changes what
    // the same `env` lists.
    env.ffmpeg = [script] { return script.string(); };
    auto devices = meeting::meeting_audio_devices(app, env);
    ASSERT_TRUE(devices) << devices.error();
    // Four audio entries go in. "STEREO MIX (Realtek)" and "Mic Loopback" are dropped, which
    // leaves the two named "Headset". Their alternative names end in wave_{1} and wave_{4}, so
    // they are separate devices and must not be merged by name.
    ASSERT_EQ(devices->microphones.size(), 2u);
    EXPECT_EQ(devices->microphones[0].name, "Headset");
    EXPECT_EQ(devices->microphones[1].name, "Headset");
    EXPECT_TRUE(devices->systemAudioAvailable);
    EXPECT_EQ(devices->platform, mr::Platform::windows);

    // Only loopback devices, or no FFmpeg at all: no microphones, and no error.
    std::ofstream(script) << "#!/bin/sh\ncat >&2 <<'E'\n"
                             "[dshow @ 0] \"Stereo Mix (Realtek)\" (audio)\n"
                             "[dshow @ 0]   Alternative name \"@device_cm_{A}\\wave_{2}\"\n"
                             "[dshow @ 0] \"CABLE Output (VB-Audio Virtual Cable)\" (audio)\n"
                             "[dshow @ 0]   Alternative name \"@device_cm_{A}\\wave_{5}\"\n"
                             "E\n";
    // Asks the unfiltered lister first. It finds both devices, so the empty result below comes
    // from the loopback filter and not from a listing that failed to parse.
    ASSERT_EQ(mr::list_capture_devices(script.string(), mr::Platform::windows).size(), 2u) << "both are listed";
    devices = meeting::meeting_audio_devices(app, env);
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(devices->microphones.empty());
    EXPECT_TRUE(devices->systemAudioAvailable);
    // A program that cannot be started counts as an empty listing: the call still succeeds, with
    // no microphones.
    env.ffmpeg = [] { return std::string("/nonexistent/ffmpeg"); };
    devices = meeting::meeting_audio_devices(app, env);
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(devices->microphones.empty());
    // Only the platform changes here; the FFmpeg path is still the nonexistent one. On Windows
    // that path did not affect system sound, so the false answer comes from the platform.
    env.platform = mr::Platform::macos;
    EXPECT_FALSE(meeting::meeting_audio_devices(app, env)->systemAudioAvailable);
    std::filesystem::remove_all(dir);
}

// Linux records the computer's sound from the sound server's default output: with a server that has no output,
// or with no server at all, it is not offered, and the listing still answers.
TEST_F(MeetingAudioDevicesTest, WithoutASoundOutputOnLinuxTheComputersSoundIsNotOffered) {
    if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) TARNEL_SERVICE_MISSING() << "pulseaudio is missing";
    const auto dir = std::filesystem::temp_directory_path() / ("tarnel-no-output-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "run");
    // A runtime directory is expected to be private to its owner, while create_directories leaves
    // the permissions to the umask.
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const auto socket = dir / "native";
    // A sound server of its own, with no sink at all, kept off the session bus that the test services' server
    // has registered on.
    support::SpawnOptions o;
    // HOME and the runtime directory point into the test's folder, so the server does not share
    // its files with the user's own. No socket is ever created at the "no-bus" path, so connecting
    // to a session bus fails.
    o.env = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
    // "-n" skips the default startup script, so the socket module is the only one loaded and
    // nothing adds a sink, not even a null one. Staying in the foreground keeps the server as this
    // child, so kill() reaches it, and the negative idle time stops it from exiting while no
    // client is connected.
    auto server = support::spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
                                 o);
    ASSERT_TRUE(server) << server.error();
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied because the loop below overwrites the variable, after which the pointer from getenv
    // may no longer hold the old value.
    const std::string restore = saved ? saved : "";
    // A destructor does this because a failing ASSERT returns from the test early. It puts the
    // variable back so later tests in this process do not talk to a dead server, then reaps the
    // child before deleting the folder that holds its socket.
    struct Cleanup {
        support::Child& server;
        std::string restore;
        std::filesystem::path dir;
        ~Cleanup() {
            if (restore.empty()) ::unsetenv("PULSE_SERVER");
            else ::setenv("PULSE_SERVER", restore.c_str(), 1);
            server.kill();
            server.wait();
            std::filesystem::remove_all(dir);
        }
    } cleanup{*server, restore, dir};
    // spawn returns before the server listens, so the socket's appearance is polled every 50 ms
    // for up to 20 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(socket)) << "the sound server did not start";

    meeting::AudioDevicesEnv env;
    env.platform = mr::Platform::linux;
    // Two cases: the server above, which answers but has no sink, and a socket path where nothing
    // listens, so the connection itself fails. Both must give the same answer.
    for (const std::string& server_address : {"unix:" + socket.string(), "unix:" + (dir / "nobody").string()}) {
        SCOPED_TRACE(server_address);
        ::setenv("PULSE_SERVER", server_address.c_str(), 1);
        auto devices = meeting::meeting_audio_devices(app, env);
        ASSERT_TRUE(devices) << devices.error();
        EXPECT_FALSE(devices->systemAudioAvailable);
        EXPECT_EQ(devices->platform, mr::Platform::linux);
        // With no sink there is no monitor source either, and no loaded module provides a
        // microphone.
        EXPECT_TRUE(devices->microphones.empty());
    }
}

}  // namespace
