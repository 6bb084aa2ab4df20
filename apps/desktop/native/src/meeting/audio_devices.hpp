// The microphones a meeting can record from, and whether this machine can record the computer's own sound.
//
// Threads: the command runs on a runtime worker; FFmpeg's listing runs on the blocking pool. Nothing is cached:
// each call lists again.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "meeting/records.hpp"
#include "meeting_recorder/devices.hpp"

namespace meeting {

// What the listing needs around it; the defaults are this machine's.
struct AudioDevicesEnv {
    meeting_recorder::Platform platform = meeting_recorder::current_platform();
    std::function<std::string()> ffmpeg;                   // empty: the program's FFmpeg locator
    std::function<bool()> system_audio_available;          // empty: asks this machine
};

// FFmpeg's audio devices for the platform, loopback devices included, in listing order. Never fails.
std::vector<meeting_recorder::AudioDevice> list_audio_devices_blocking(meeting_recorder::Platform platform,
                                                                       const std::string& ffmpeg);

// Whether the computer's sound can be recorded here: never on macOS; on Windows always; on Linux when the
// sound server has a default output whose sound can be captured.
bool system_audio_available(meeting_recorder::Platform platform);

// The command: microphones (loopback devices left out, order kept), system audio, platform. Only a failed
// blocking task is an error (its text).
std::expected<AudioDevices, std::string> meeting_audio_devices(const framework::App& app,
                                                               const AudioDevicesEnv& env = {});

}  // namespace meeting
