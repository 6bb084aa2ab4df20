// The entry to the meeting capture engine: start one capture, and the handle's three operations.
//
// start_meeting_capture makes the meeting folder, starts the computer's sound when an input asks for it,
// starts FFmpeg and the level meter, waits for the first audio, and only then creates the meeting on the
// meetings service. It writes the first journal, starts the uploader and the supervisor and answers the
// handle. A failed start leaves nothing running; a start whose device stopped as it began keeps the folder
// and its journal (stop reason recorded) for the recovery pass and emits no event.
//
// Threads: start_meeting_capture blocks its caller (up to `first_audio_timeout`, then the create request);
// call it off the event loop. meeting_capture_running and signal_meeting_capture never block and may be
// called from any thread; stop_meeting_capture waits for the supervisor's whole stop sequence (FFmpeg alone
// may take 10 s). A MeetingCapture is used by one thread at a time (the application keeps it behind a lock).
// Dropping a handle never stops its capture and never destroys a joinable thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meeting_recorder/control.hpp"
#include "meeting_recorder/devices.hpp"
#include "meeting_recorder/enums.hpp"
#include "meeting_recorder/events.hpp"
#include "meeting_recorder/meeting_error.hpp"
#include "meeting_recorder/server_client.hpp"
#include "meeting_recorder/supervisor.hpp"
#include "meeting_recorder/upload.hpp"
#include "platform/folder_lock.hpp"

namespace meeting_recorder {

// Everything one capture needs; consumed by start_meeting_capture. Defaults are meeting mode's values.
struct MeetingCaptureSettings {
    ServerClient client;                 // creates the meeting; a copy uploads; its address goes in the journal
    std::filesystem::path meeting_dir;   // created if missing; must be a plain directory
    std::string ffmpeg;                  // the program to start
    std::vector<CaptureInput> inputs;    // FFmpeg's inputs, in order
    std::string title;                   // its first 200 characters are sent
    std::chrono::milliseconds upload_interval{3000};
    std::chrono::milliseconds first_audio_timeout{15000};
    EventSink events;                    // called on the supervisor's and the uploader's threads
    StopRuleLimits limits;               // the stop rules and speech (the tracker gets a copy)
    std::optional<LivenessProbe> liveness;  // false stops the capture with window_closed
    std::uint32_t segment_seconds = 30;
    CaptureMode mode = CaptureMode::audio;
};

// The handle of one started capture, owned by its caller. Move-only.
class MeetingCapture {
public:
    MeetingCapture() = default;
    MeetingCapture(MeetingCapture&& other) noexcept = default;
    MeetingCapture& operator=(MeetingCapture&& other) noexcept;
    MeetingCapture(const MeetingCapture&) = delete;
    MeetingCapture& operator=(const MeetingCapture&) = delete;
    // Detaches the threads: the capture goes on and ends by its own rules.
    ~MeetingCapture();

    ControlSender control;                 // closes the channel's sending side when dropped
    std::string meeting_id;                // the meetings service's id (not the folder's name)
    std::optional<std::thread> supervisor; // present until stop_meeting_capture takes it
    std::thread uploader;                  // never joined by the engine
    std::shared_ptr<std::atomic<bool>> supervisor_finished;  // set as the supervisor thread's last act

private:
    void detach_threads() noexcept;
};

// Test seams of the start: how threads are started (a starter that throws std::system_error stands for a
// system that refuses a new thread) and the supervisor's and uploader's timings.
struct CaptureHooks {
    std::function<std::thread(std::function<void()>)> start_thread;  // empty: std::thread
    SupervisorTiming supervisor;
    UploaderTiming uploader;
    std::function<CaptureClock(std::chrono::steady_clock::time_point)> clock;  // empty: steady_capture_clock
    // Called once the first journal is written, just before the device check.
    std::function<void()> before_device_check;
};

// Starts a capture. Errors: Io (the folder), Message ("could not start FFmpeg: …", the no-audio text, a
// failed create or first journal write as its text), DeviceStoppedAtStart (meeting id).
std::expected<MeetingCapture, MeetingError> start_meeting_capture(MeetingCaptureSettings settings,
                                                                  const CaptureHooks& hooks = {});

// True while the capture holds its supervisor and that thread has not finished.
bool meeting_capture_running(const MeetingCapture& capture);

// Sends Stop (user_stopped) and waits, without a limit, until the supervisor's stop sequence is done; the
// uploader goes on finalizing. Again, or on a capture already stopped and taken, returns at once.
void stop_meeting_capture(MeetingCapture& capture);

// Puts one event on the control channel without waiting; fails once the supervisor has ended.
std::expected<void, SendError> signal_meeting_capture(const MeetingCapture& capture, ControlEvent event);

// A directory that is not a symbolic link or junction, looked at without following links (on Windows, not a
// reparse point whose tag has the name-surrogate bit; a directory that is a reparse point of another kind is
// accepted). Otherwise the I/O error text "the meeting folder is not a plain directory", or the system's error
// when the attributes cannot be read.
std::expected<void, MeetingError> check_meeting_folder(const std::filesystem::path& path);

// The lock that everything writing into a meeting folder holds: the capture, from its start until its uploader
// is done, and the capture's FFmpeg, which inherits it (platform/folder_lock.hpp). A recovery pass judges a
// folder only with its lock in hand.
using MeetingFolderLock = platform::FolderLock;
using FolderLockFailure = platform::FolderLockFailure;
inline std::expected<MeetingFolderLock, FolderLockFailure> lock_meeting_folder(const std::filesystem::path& folder) {
    return platform::lock_folder(folder);
}

// The texts of a failed start.
inline constexpr const char* no_audio_text =
    "Tarnel could not start recording: no audio arrived from the microphone or the computer's sound. Check the "
    "devices and try again.";
inline constexpr const char* not_plain_directory_text = "the meeting folder is not a plain directory";

}  // namespace meeting_recorder
