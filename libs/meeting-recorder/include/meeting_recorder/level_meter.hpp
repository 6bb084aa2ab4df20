// The level meter and the voice-activity tracker.
//
// FFmpeg writes the mixed meeting sound to its standard output as raw s16le, mono, 16 kHz. The level meter
// thread (run_level_meter) reads it in 100 ms blocks, announces the first full block once, and feeds each
// block's level into the capture's ActivityTracker. The tracker keeps a ten-second noise floor and moves
// `last_activity_ms` forward on speech, which holds off the inactivity stop.
//
// Threads: run_level_meter is the body of the one level-meter thread of a capture and the only reader of
// FFmpeg's standard output. It takes the tracker lock once per block, for the arithmetic only; the supervisor
// takes the same lock. record_block_level and track_level expect the caller to hold the tracker lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "meeting_recorder/enums.hpp"
#include "support/guarded.hpp"

namespace meeting_recorder {

// The timings and thresholds of the stop rules and of speech: what meeting mode fixes for each capture (in
// its settings) and what the tracker reads. The defaults are meeting mode's values. Times are capture time.
struct StopRuleLimits {
    std::uint64_t inactivity_limit_ms = 360000;      // silence before the inactivity warning
    std::uint64_t inactivity_grace_ms = 180000;      // from that warning to the stop
    std::uint64_t signal_grace_ms = 90000;           // of an announced meeting end or device loss
    std::uint64_t hard_limit_ms = 14400000;          // the capture stops here unconditionally
    std::uint64_t hard_limit_warning_ms = 300000;    // lead time of its warning
    std::uint64_t min_speech_ms = 200;               // shortest run of loud blocks that counts as speech
    float noise_margin_db = 10.0f;                   // above the noise floor, for speech
    float speech_threshold_dbfs = -55.0f;            // that speech must exceed in any case
};

// The per-capture record behind the tracker lock, shared by the level meter and the supervisor. The capture
// start copies the limits from its settings.
struct ActivityTracker {
    bool buckets_started = false;
    std::uint64_t current_second = 0;  // meaningful once buckets_started
    bool speech_active = false;
    std::uint64_t speech_started_ms = 0;  // meaningful while speech_active
    bool paused = false;                  // inactivity clock stopped: levels are not recorded
    std::optional<StopReason> pending_reason;
    std::uint64_t pending_deadline_ms = 0;
    StopRuleLimits limits;
    std::uint64_t last_activity_ms = 0;
    // Per capture second modulo 10: the lowest level in dB seen in that second.
    std::array<float, 10> level_buckets = filled_buckets();
    std::optional<StopReason> decided_reason;  // set once the stop is decided

    static constexpr std::array<float, 10> filled_buckets() {
        std::array<float, 10> b{};
        b.fill(std::numeric_limits<float>::infinity());
        return b;
    }
};

using TrackerShare = std::shared_ptr<support::Guarded<ActivityTracker>>;

// Capture time: milliseconds since a monotonic instant taken just after FFmpeg started. The level meter and
// the supervisor read the same clock; tests inject their own.
using CaptureClock = std::function<std::uint64_t()>;

// A clock counting from `start` on the steady clock: whole milliseconds elapsed.
CaptureClock steady_capture_clock(std::chrono::steady_clock::time_point start);

// One level-stream block: 1600 samples, 100 ms.
inline constexpr std::size_t level_block_bytes = 3200;
inline constexpr std::uint64_t level_block_ms = 100;

// The root mean square of one block of s16le samples (each scaled by 1/32768), summed in double precision
// and rounded to float.
float block_rms(const unsigned char* block, std::size_t bytes = level_block_bytes);

// dBFS of an RMS value with the meter's short log2 polynomial in float arithmetic (within about 0.16 dB of
// 20·log10); -100 for zero, negative, infinite or NaN, and never below -100.
float level_from_rms(float rms);

// Converts the RMS to a level and passes it to track_level. The caller holds the tracker lock.
void record_block_level(ActivityTracker& tracker, std::uint64_t now_ms, float rms);

// Updates the ten one-second buckets, the speech run and last_activity_ms; does nothing once a stop is
// decided or while paused. The caller holds the tracker lock.
void track_level(ActivityTracker& tracker, std::uint64_t now_ms, float level_db);

// How far FFmpeg has come with the meeting's sound, as its level stream shows it. FFmpeg puts the level
// stream out beside the segments, from the same mix, so a level stream that trails the clock is a backlog
// FFmpeg still holds: the stop waits for it (supervisor.hpp) before "q", which would drop it.
// Written by the level meter thread only, read by the supervisor without a lock.
struct LevelProgress {
    static constexpr std::int64_t no_lag_yet = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::uint64_t> media_ms{0};  // sound put out so far: 100 ms per block
    // The least (capture time at a block's arrival − media time at its end) seen: FFmpeg's own latency when
    // it keeps pace. A later, larger difference is a backlog.
    std::atomic<std::int64_t> least_lag_ms{no_lag_yet};
};
using LevelProgressShare = std::shared_ptr<LevelProgress>;

// The level meter thread's body. Reads `stream_fd` (FFmpeg's standard output) until it ends or fails, and
// closes it: pass a descriptor nobody else closes (support::Child closes its own ends, so give it a dup of
// child.stdout_fd()). The stream ends when FFmpeg ends. After the first full block it sends `first_audio`
// once (a start that stopped waiting is ignored). A poisoned tracker lock skips blocks but keeps draining.
// At the end it clears `level_stream_alive` and drops `first_audio` unused when no block ever arrived, which
// the start sees as a broken promise. Each block advances `progress`, when given. Never throws.
void run_level_meter(int stream_fd, TrackerShare tracker, CaptureClock clock,
                     std::shared_ptr<std::atomic<bool>> level_stream_alive,
                     std::optional<std::promise<void>> first_audio, LevelProgressShare progress) noexcept;

}  // namespace meeting_recorder
