/*
 * Answers which sound this machine can record by putting two blocking questions, FFmpeg's device
 * listing and the sound server's default output, in one task on the blocking pool. The task hands
 * both results back as a pair. The command waits for it with `join`, then filters the devices into
 * the page's answer.
 */
#include "meeting/audio_devices.hpp"

#include <utility>

#include "lib/recorder.hpp"
#include "platform/sound_stream.hpp"

namespace meeting {

namespace mr = meeting_recorder;

std::vector<mr::AudioDevice> list_audio_devices_blocking(mr::Platform platform, const std::string& ffmpeg) {
    return mr::list_capture_devices(ffmpeg, platform);
}

bool system_audio_available(mr::Platform platform) {
    switch (platform) {
        case mr::Platform::macos: return false;
        case mr::Platform::windows: return true;
        case mr::Platform::linux: return platform::default_output_available().has_value();
    }
    // Reached for a platform value that no case names; it counts as unable.
    return false;
}

std::expected<AudioDevices, std::string> meeting_audio_devices(const framework::App& app,
                                                               const AudioDevicesEnv& env) {
    const mr::Platform platform = env.platform;
    // The task captures copies of the platform and both functions, so it holds no reference to
    // `env`.
    auto listed = app.spawn_blocking([platform, locate = env.ffmpeg, available = env.system_audio_available] {
        std::pair<std::vector<mr::AudioDevice>, bool> out;
        out.first = list_audio_devices_blocking(platform, locate ? locate() : lib::ffmpeg_path());
        // Asking the sound server blocks too, so it is done here rather than on the worker.
        out.second = available ? available() : system_audio_available(platform);
        return out;
    }).join();
    if (!listed) return std::unexpected(listed.error());
    AudioDevices answer;
    // Two microphones and one loopback device listed give two entries here.
    for (auto& device : listed->first)
        if (!device.loopback) answer.microphones.push_back(std::move(device));
    answer.systemAudioAvailable = listed->second;
    answer.platform = platform;
    return answer;
}

}  // namespace meeting
