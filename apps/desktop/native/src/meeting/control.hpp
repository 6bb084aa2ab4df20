// The page's controls of a stored meeting capture: "keep" and "stop", which meeting is being recorded, and the
// check with which an update refuses while a meeting is recorded.
//
// Threads: `meeting_signal` runs on a runtime worker and stops a capture on the blocking pool; the others never
// block beyond the state lock and run on any thread (`meeting_recording` on the event loop).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "meeting/state.hpp"

namespace meeting {

inline constexpr const char* unknown_action_text = "unknown action";

// "keep": voice activity now for the stored capture (running or not); "stop": takes the stored capture out and
// stops it on the blocking pool, answering once its stop sequence is done. Any other action: "unknown action".
std::expected<void, std::string> meeting_signal(const framework::App& app, MeetingState& state,
                                                const std::string& action);

// The stored capture's stop: user stop, wait for the stop sequence, release.
void stop_meeting_blocking(meeting_recorder::MeetingCapture capture);

// The service's id of the stored capture while it runs; none when nothing runs.
std::expected<std::optional<std::string>, std::string> meeting_recording(MeetingState& state);

// True while a stored capture runs or a start is in progress, and when the lock is poisoned.
bool is_meeting_recording(MeetingState& state);

// Holds the meeting lock while no capture runs or starts, so none can start until the holder is dropped; null
// when one runs or starts, or the lock is poisoned. For an update that must not restart the program under a
// meeting.
std::shared_ptr<void> hold_while_no_meeting(MeetingState& state);

// At the program's end: stops a stored capture that still runs (user stop, waiting for its stop sequence), then
// waits at most `limit` for meeting threads still at work (uploaders finalizing, recovery passes). False when
// some are still at work: the caller must then end the process without running static destructors.
bool finish_meetings_at_exit(MeetingState& state, std::chrono::milliseconds limit);

}  // namespace meeting
