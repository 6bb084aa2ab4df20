/*
 * Works on the one capture kept in the state's slot, under the slot's lock. A stop takes the
 * capture out under the lock and waits for its end after releasing it, so other callers find an
 * empty slot instead of blocking. A poisoned lock is an error to the page's commands, counts as a
 * meeting for the update's checks, and is ignored at exit.
 */
#include "meeting/control.hpp"

#include <utility>

namespace meeting {

namespace mr = meeting_recorder;

namespace {

// A capture that has ended can still be stored, so a filled slot alone does not mean running.
bool running(const MeetingSlot& slot) { return slot.capture && mr::meeting_capture_running(*slot.capture); }

}  // namespace

void stop_meeting_blocking(mr::MeetingCapture capture) { mr::stop_meeting_capture(capture); }

std::expected<void, std::string> meeting_signal(const framework::App& app, MeetingState& state,
                                                const std::string& action) {
    if (action == "keep") {
        auto slot = state.slot.lock();
        if (!slot) return std::unexpected(slot.error());
        // A finished capture no longer receives it; that is not an error.
        if ((*slot)->capture) (void)mr::signal_meeting_capture(*(*slot)->capture, mr::ControlEvent::Keep);
        return {};
    }
    if (action == "stop") {
        std::optional<mr::MeetingCapture> taken;
        {
            auto slot = state.slot.lock();
            if (!slot) return std::unexpected(slot.error());
            // The exchange leaves the slot empty; a plain move would leave a moved-from capture in
            // it that still looks stored.
            taken = std::exchange((*slot)->capture, std::nullopt);
        }
        // A second "stop" ends here with success, without waiting for the first one's stop
        // sequence.
        if (!taken) return {};
        auto stopped = app.spawn_blocking(
            [capture = std::move(*taken)]() mutable { stop_meeting_blocking(std::move(capture)); });
        return stopped.join();
    }
    return std::unexpected(std::string(unknown_action_text));
}

std::expected<std::optional<std::string>, std::string> meeting_recording(MeetingState& state) {
    auto slot = state.slot.lock();
    if (!slot) return std::unexpected(slot.error());
    if (running(**slot)) return std::optional<std::string>((*slot)->capture->meeting_id);
    return std::optional<std::string>();
}

bool is_meeting_recording(MeetingState& state) {
    auto slot = state.slot.lock();
    if (!slot) return true;
    return (*slot)->starting || running(**slot);
}

std::shared_ptr<void> hold_while_no_meeting(MeetingState& state) {
    auto slot = state.slot.lock();
    if (!slot || (*slot)->starting || running(**slot)) return nullptr;
    // The guard moves to the heap, so the lock is held until the last copy of the pointer goes.
    return std::make_shared<support::Guarded<MeetingSlot>::Guard>(std::move(*slot));
}

bool finish_meetings_at_exit(MeetingState& state, std::chrono::milliseconds limit) {
    std::optional<mr::MeetingCapture> running_capture;
    {
        auto slot = state.slot.lock_ignoring_poison();
        if (running(*slot)) running_capture = std::exchange(slot->capture, std::nullopt);
    }
    if (running_capture) stop_meeting_blocking(std::move(*running_capture));
    // `limit` counts from here: with 5 s, after a stop that took 3 s, the whole call can last 8 s.
    return meeting_background_work().finish(limit);
}

}  // namespace meeting
