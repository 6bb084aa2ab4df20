// The supervisor thread. It alone reads the control channel and owns FFmpeg's process and the system-audio
// captures. Locks, never two at once: the tracker lock (shared with the level meter) for one event or one
// rule evaluation; at the stop, the stop-reason slot, then the journal lock (both shared with the uploader).
#include "meeting_recorder/supervisor.hpp"

#include <limits>
#include <thread>

#include "meeting_recorder/adopt.hpp"
#include "meeting_recorder/ffmpeg_args.hpp"
#include "meeting_recorder/upload.hpp"
#include "platform/descriptors.hpp"

namespace meeting_recorder {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<StopReason> decided_by(ControlEvent event) {
    switch (event) {
        case ControlEvent::Stop: return StopReason::user_stopped;
        case ControlEvent::MeetingEnded: return StopReason::meeting_ended;
        case ControlEvent::TabClosed: return StopReason::tab_closed;
        case ControlEvent::WindowClosed: return StopReason::window_closed;
        default: return std::nullopt;
    }
}

void announce(ActivityTracker& t, std::uint64_t now, StopReason reason) {
    if (t.pending_reason) return;  // an announcement never moves a deadline, nor replaces the other signal
    t.pending_reason = reason;
    t.pending_deadline_ms = saturating_add(now, t.limits.signal_grace_ms);
}

void cancel(ActivityTracker& t, StopReason reason) {
    if (t.pending_reason != reason) return;
    t.pending_reason.reset();
    t.pending_deadline_ms = 0;
}

// The sizes of FFmpeg's segment files and segment list in the meeting folder; links are not followed.
std::uint64_t written_bytes(const std::filesystem::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != segment_list_file_name && !name.starts_with(segment_name_prefix)) continue;
        std::error_code e;
        if (!std::filesystem::is_regular_file(it->symlink_status(e)) || e) continue;
        const std::uintmax_t size = it->file_size(e);
        if (!e) total += size;
    }
    return total;
}

}  // namespace

const char* warning_name(RuleVerdict::WarningKind kind) {
    switch (kind) {
        case RuleVerdict::WarningKind::Signal: return "signal";
        case RuleVerdict::WarningKind::Inactivity: return "inactivity";
        case RuleVerdict::WarningKind::HardLimit: return "hard_limit";
    }
    return "signal";
}

void apply_control_event(ActivityTracker& t, std::uint64_t now, ControlEvent event) {
    if (t.decided_reason) return;
    if (auto reason = decided_by(event)) {
        t.decided_reason = reason;
        return;
    }
    switch (event) {
        case ControlEvent::MeetingMayHaveEnded: announce(t, now, StopReason::meeting_ended); break;
        case ControlEvent::DeviceMayBeLost: announce(t, now, StopReason::device_lost); break;
        case ControlEvent::MeetingContinues: cancel(t, StopReason::meeting_ended); break;
        case ControlEvent::DeviceBack: cancel(t, StopReason::device_lost); break;
        case ControlEvent::Keep: t.last_activity_ms = now; break;
        case ControlEvent::Pause: t.paused = true; break;
        case ControlEvent::Resume:
            if (t.paused) {
                t.paused = false;
                t.last_activity_ms = now;
                t.speech_active = false;
                t.buckets_started = false;  // the next level starts the buckets afresh
            }
            break;
        default: break;
    }
}

RuleVerdict evaluate_stop_rules(ActivityTracker& t, std::uint64_t now) {
    using W = RuleVerdict::WarningKind;
    if (t.decided_reason) return RuleVerdict::stop(*t.decided_reason);
    auto decide = [&](StopReason r) {
        t.decided_reason = r;
        return RuleVerdict::stop(r);
    };
    if (now >= t.limits.hard_limit_ms) return decide(StopReason::hard_limit);
    if (t.pending_reason && now >= t.pending_deadline_ms) return decide(*t.pending_reason);

    std::optional<RuleVerdict> inactivity;
    std::uint64_t inactivity_stop = 0;
    if (!t.paused) {
        const std::uint64_t warn_at = saturating_add(t.last_activity_ms, t.limits.inactivity_limit_ms);
        inactivity_stop = saturating_add(warn_at, t.limits.inactivity_grace_ms);
        if (now >= inactivity_stop) return decide(StopReason::prolonged_inactivity);
        if (now >= warn_at) inactivity = RuleVerdict::warn(W::Inactivity, inactivity_stop);
    }

    std::optional<RuleVerdict> candidate = inactivity;
    if (t.pending_reason) {
        const auto signal = RuleVerdict::warn(W::Signal, t.pending_deadline_ms, *t.pending_reason);
        if (!inactivity || t.pending_deadline_ms < inactivity_stop) candidate = signal;
    }
    if (saturating_add(now, t.limits.hard_limit_warning_ms) >= t.limits.hard_limit_ms &&
        (!candidate || t.limits.hard_limit_ms < candidate->deadline_ms)) {
        candidate = RuleVerdict::warn(W::HardLimit, t.limits.hard_limit_ms);
    }
    return candidate ? *candidate : RuleVerdict::nothing();
}

namespace {

// The supervisor's loop and stop sequence over its parts. Every call out (probe, sink) is contained here.
class Supervisor {
public:
    explicit Supervisor(SupervisorParts& p) : p_(p) {
        if (!p_.timing.wait_event) {
            p_.timing.wait_event = [](ControlReceiver& r, std::chrono::milliseconds limit) {
                return r.receive_for(limit);
            };
        }
        if (!p_.timing.sleep) p_.timing.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        if (!p_.timing.written_bytes) p_.timing.written_bytes = [dir = p_.meeting_dir] { return written_bytes(dir); };
    }

    void run() {
        // The loop's calls out are contained; only an allocation failure can escape it, and even then the
        // recording must be ended and handed to the uploader.
        StopReason reason = StopReason::interrupted;
        try {
            reason = loop();
        } catch (...) {
        }
        stop_sequence(reason);
    }

private:
    std::uint64_t now() { return p_.clock(); }

    // Applies one event under the tracker lock. With the lock poisoned the tracker cannot be trusted, but a
    // decided stop must still end the capture: it is kept here and honoured by the loop.
    void apply(std::uint64_t at, ControlEvent event) {
        auto guard = p_.tracker->lock();
        if (guard) {
            apply_control_event(**guard, at, event);
        } else if (!forced_) {
            forced_ = decided_by(event);
        }
    }

    bool probe_says_open() {
        try {
            return (*p_.liveness)();
        } catch (...) {
            return true;  // a failing probe must not end a meeting
        }
    }

    void emit(const MeetingEvent& event) {
        if (!p_.events) return;
        try {
            p_.events(event);
        } catch (...) {
            // The sink's own failure must not cost the meeting its stop sequence.
        }
    }

    StopReason loop() {
        std::uint64_t probe_timer = now();
        // When the last warning went out; a plain pair rather than an optional, which g++ 12's optimizer takes
        // for being read uninitialized.
        bool warned = false;
        std::uint64_t last_warning = 0;
        while (true) {
            const std::uint64_t t = now();
            for (Received r = p_.control.try_receive(); r.kind == Received::Kind::Event; r = p_.control.try_receive()) {
                apply(t, r.event);
            }
            if (p_.liveness && *p_.liveness && t - probe_timer > p_.timing.probe_interval_ms) {
                probe_timer = t;
                if (!probe_says_open()) apply(t, ControlEvent::WindowClosed);
            }
            RuleVerdict verdict = RuleVerdict::nothing();
            if (auto guard = p_.tracker->lock()) verdict = evaluate_stop_rules(**guard, t);
            if (verdict.kind == RuleVerdict::Kind::Stop) return verdict.reason;
            if (forced_) return *forced_;
            if (p_.level_stream_alive && !p_.level_stream_alive->load()) return StopReason::device_lost;

            if (verdict.kind == RuleVerdict::Kind::Warning) {
                if (!warned || t - last_warning > p_.timing.warning_interval_ms) {
                    const std::uint64_t left = verdict.deadline_ms > t ? verdict.deadline_ms - t : 0;
                    emit(WarningEvent{warning_name(verdict.warning), left});
                    warned = true;
                    last_warning = t;
                }
            } else {
                warned = false;
            }

            const Received r = p_.timing.wait_event(p_.control, p_.timing.loop_wait);
            if (r.kind == Received::Kind::Event) {
                apply(now(), r.event);
            } else if (r.kind == Received::Kind::Closed) {
                // Every sender is gone: the wait returns at once, so pace the loop here instead of spinning.
                p_.timing.sleep(p_.timing.loop_wait);
            }
        }
    }

    void ask_ffmpeg_to_quit() {
        const int fd = p_.ffmpeg.stdin_fd();
        if (fd >= 0) (void)platform::write_byte(fd, 'q');
        p_.ffmpeg.close_stdin();
    }

    // What FFmpeg has made so far: sound on its level stream and bytes in the meeting folder. Any change is
    // progress.
    struct Mark {
        std::uint64_t media_ms = 0;
        std::uint64_t written = 0;
        friend bool operator==(const Mark&, const Mark&) = default;
    };

    Mark mark() {
        return {p_.level_progress ? p_.level_progress->media_ms.load() : 0, p_.timing.written_bytes()};
    }

    // Takes a fresh mark; a change moves the time of the last progress to now. Sound past the stop's moment
    // (beyond what the flush after "q" puts out) is a recording that goes on, not what was captured before
    // the stop: an FFmpeg that ignores "q" is not kept alive by it.
    void note_progress(Mark& last, std::uint64_t& last_progress_ms) {
        const Mark m = mark();
        if (m == last) return;
        last = m;
        const bool past_stop = stop_media_ms_ && static_cast<std::int64_t>(m.media_ms) > *stop_media_ms_ + flush_margin_ms;
        if (!past_stop) last_progress_ms = now();
    }

    // "q" makes FFmpeg stop reading its inputs at once, and what it captured but has not yet encoded (a
    // backlog on a busy machine, in its input queues and the sound server) is dropped. So FFmpeg first gets
    // the time to put out its sound up to the stop's moment, less the latency it showed when it kept pace,
    // for as long as it makes progress. Half the quit wait without progress ends this wait, leaving the other
    // half for "q".
    void let_ffmpeg_catch_up(std::uint64_t stop_ms, Mark& last, std::uint64_t& last_progress_ms) {
        if (!p_.level_progress) return;
        const std::int64_t lag = p_.level_progress->least_lag_ms.load();
        if (lag == LevelProgress::no_lag_yet) return;  // no sound ever came out: nothing to wait for
        const std::int64_t target = static_cast<std::int64_t>(stop_ms) - lag;
        stop_media_ms_ = target;
        while (static_cast<std::int64_t>(p_.level_progress->media_ms.load()) < target) {
            if (p_.level_stream_alive && !p_.level_stream_alive->load()) return;
            if (p_.ffmpeg.try_wait()) return;
            if (now() - last_progress_ms >= p_.timing.quit_wait_ms / 2) return;
            p_.timing.sleep(p_.timing.quit_poll);
            note_progress(last, last_progress_ms);
        }
    }

    void stop_sequence(StopReason reason) {
        if (p_.stop_reason_slot) {
            if (auto slot = p_.stop_reason_slot->lock()) **slot = reason;
        }
        std::string meeting_id;
        if (p_.journal) {
            if (auto journal = lock_journal(*p_.journal)) {
                (**journal).stop_reason = reason;
                (void)write_journal(p_.meeting_dir, **journal);
                meeting_id = (**journal).meeting_id;
            }
        }
        std::uint64_t last_progress_ms = now();
        Mark last = mark();
        let_ffmpeg_catch_up(last_progress_ms, last, last_progress_ms);
        ask_ffmpeg_to_quit();
        // Closing the segment in progress and its line in the list is progress too: only an FFmpeg that
        // makes none for the whole quit wait is killed.
        while (now() - last_progress_ms < p_.timing.quit_wait_ms && !p_.ffmpeg.try_wait()) {
            p_.timing.sleep(p_.timing.quit_poll);
            note_progress(last, last_progress_ms);
        }
        if (!p_.ffmpeg.try_wait()) {
            p_.ffmpeg.kill();
            p_.ffmpeg.wait();
        }
        const bool ended = p_.ffmpeg.reaped();
        // A killed FFmpeg (or one that died before) leaves its segment in progress unlisted; take it in now, so
        // the journal holds it before the uploader finalizes.
        if (ended && p_.journal) (void)adopt_unlisted_segment(p_.meeting_dir, *p_.journal);
        for (auto& capture : p_.system_audio) stop_system_audio(capture);
        emit(StoppedEvent{meeting_id, reason});
        if (p_.uploader_stop) p_.uploader_stop->store(true);
    }

    // What FFmpeg may still put out after "q" from the filters and encoders it flushes.
    static constexpr std::int64_t flush_margin_ms = 1000;

    SupervisorParts& p_;
    std::optional<StopReason> forced_;
    std::optional<std::int64_t> stop_media_ms_;  // media time of the stop's moment, once known
};

}  // namespace

void run_supervisor(SupervisorParts parts) noexcept {
    try {
        Supervisor(parts).run();
    } catch (...) {
        // An allocation failure inside the stop sequence: the uploader must still finalize what was recorded.
        if (parts.uploader_stop) parts.uploader_stop->store(true);
    }
}

}  // namespace meeting_recorder
