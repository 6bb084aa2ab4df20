// The supervisor of one meeting capture: it applies control events and the liveness probe to the
// ActivityTracker, evaluates the stop rules, emits warnings, watches the level stream and, once a stop is
// decided, runs the stop sequence: store the reason for the uploader, record it in the journal, let FFmpeg
// put out the sound it still holds from before the stop (its level stream reaching the stop's moment), ask
// it to quit (kill it once it makes no progress for the quit wait), adopt the segment it was writing if it ended without listing it
// (adopt.hpp), stop system audio, emit `stopped`, and only then tell the uploader to finalize.
//
// Threads: run_supervisor is the body of the capture's one supervisor thread, the only reader of the control
// channel. It holds at most one lock at a time (tracker, stop-reason slot, journal), and never one across
// the probe, an event emission or a wait. apply_control_event and evaluate_stop_rules expect the caller to
// hold the tracker lock. run_supervisor never throws: a probe that throws counts as "window still open", a
// sink that throws is ignored, and the stop sequence always runs to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "meeting_recorder/control.hpp"
#include "meeting_recorder/enums.hpp"
#include "meeting_recorder/events.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/level_meter.hpp"
#include "meeting_recorder/system_audio.hpp"
#include "support/guarded.hpp"
#include "support/process.hpp"

namespace meeting_recorder {

// The reason the supervisor stored for the uploader's finalize; none until the stop.
using StopReasonSlot = std::shared_ptr<support::Guarded<std::optional<StopReason>>>;
// A flag with one writer, read by other threads without a lock.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What evaluate_stop_rules answers.
struct RuleVerdict {
    enum class Kind { Nothing, Warning, Stop };
    enum class WarningKind { Signal, Inactivity, HardLimit };

    Kind kind = Kind::Nothing;
    WarningKind warning = WarningKind::Inactivity;  // Kind::Warning
    StopReason reason = StopReason::interrupted;    // Kind::Stop; for a Signal warning, the pending reason
    std::uint64_t deadline_ms = 0;                  // Kind::Warning: capture time of the stop it warns of

    static RuleVerdict nothing() { return {}; }
    static RuleVerdict warn(WarningKind kind, std::uint64_t deadline, StopReason pending = StopReason::interrupted) {
        return {Kind::Warning, kind, pending, deadline};
    }
    static RuleVerdict stop(StopReason reason) { return {Kind::Stop, WarningKind::Inactivity, reason, 0}; }

    friend bool operator==(const RuleVerdict&, const RuleVerdict&) = default;
};

// "signal", "inactivity" or "hard_limit": the warning's name as the page receives it.
const char* warning_name(RuleVerdict::WarningKind kind);

// Applies one control event at capture time `now_ms`; ignored once a reason is decided. Caller holds the
// tracker lock.
void apply_control_event(ActivityTracker& tracker, std::uint64_t now_ms, ControlEvent event);

// The stop rules at `now_ms`, in order: a decided reason, the hard limit, a due pending signal, inactivity;
// then the earliest-ending warning (ties keep the earlier-ranked one). Sets decided_reason when it answers
// Stop. Caller holds the tracker lock.
RuleVerdict evaluate_stop_rules(ActivityTracker& tracker, std::uint64_t now_ms);

// The supervisor's waits and periods. Production uses the defaults; tests inject a clock, a wait and a sleep
// that advance fake time, so hours of capture run in milliseconds.
struct SupervisorTiming {
    std::chrono::milliseconds loop_wait{250};       // longest wait for a control event per pass
    std::uint64_t probe_interval_ms = 5000;         // the probe runs when strictly more has passed
    std::uint64_t warning_interval_ms = 30000;      // a further warning only when strictly more has passed
    // How long FFmpeg may go at the stop without progress (a level block, a byte in a segment or the list)
    // before it is killed. It counts from the last progress, not from "q": an FFmpeg that is behind on a
    // busy machine and still writes what it captured is let finish.
    std::uint64_t quit_wait_ms = 10000;
    std::chrono::milliseconds quit_poll{100};       // how often its exit and progress are checked meanwhile
    // Bytes FFmpeg has written into the meeting folder so far; empty: the sizes of the segment files and
    // of the segment list.
    std::function<std::uint64_t()> written_bytes;
    // Waits at most the given time for one control event; empty: receiver.receive_for.
    std::function<Received(ControlReceiver&, std::chrono::milliseconds)> wait_event;
    // Sleeps; empty: std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Everything the supervisor thread owns or shares.
struct SupervisorParts {
    support::Child ffmpeg;  // the capture process with its standard input (for "q")
    ControlReceiver control;
    std::filesystem::path meeting_dir;
    std::vector<SystemAudioCapture> system_audio;
    CaptureClock clock;  // capture time
    TrackerShare tracker;
    SharedFlag level_stream_alive;
    SharedJournal journal;
    EventSink events;
    SharedFlag uploader_stop;
    StopReasonSlot stop_reason_slot;
    std::optional<LivenessProbe> liveness;
    SupervisorTiming timing;
    LevelProgressShare level_progress;  // none: the stop does not wait for a backlog
};

// The supervisor thread's body: loops until a stop is decided or the level stream ends, then runs the stop
// sequence once and returns. Never throws.
void run_supervisor(SupervisorParts parts) noexcept;

}  // namespace meeting_recorder
