#include "meeting_recorder/level_meter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include "platform/descriptors.hpp"

namespace meeting_recorder {

CaptureClock steady_capture_clock(std::chrono::steady_clock::time_point start) {
    return [start] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    };
}

float block_rms(const unsigned char* block, std::size_t bytes) {
    const std::size_t samples = bytes / 2;
    if (samples == 0) return 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto raw = static_cast<std::uint16_t>(block[2 * i] | (block[2 * i + 1] << 8));
        const double s = static_cast<std::int16_t>(raw) / 32768.0;
        sum += s * s;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples)));
}

float level_from_rms(float x) {
    if (!(x > 0.0f) || std::isinf(x)) return -100.0f;
    // A short polynomial for log2 on the float's own exponent and mantissa: ten blocks a second need no
    // library logarithm, and the exact float steps keep levels reproducible.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const float e = static_cast<float>(static_cast<std::int32_t>((bits >> 23) & 0xFFu) - 127);
    const float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);
    const float t = m - 1.0f;
    float p = 0.3368f - 0.162f * t;
    p = 0.4798f - t * p;
    p = 0.7213475f - t * p;
    p = 1.442695f - t * p;
    const float log2x = e + t * p;
    const float level = (log2x * 0.30103f) * 20.0f;
    return std::max(-100.0f, level);
}

void record_block_level(ActivityTracker& tracker, std::uint64_t now_ms, float rms) {
    track_level(tracker, now_ms, level_from_rms(rms));
}

void track_level(ActivityTracker& t, std::uint64_t now_ms, float level) {
    if (t.decided_reason || t.paused) return;
    const std::uint64_t second = now_ms / 1000;
    const std::size_t slot = second % 10;
    constexpr float inf = std::numeric_limits<float>::infinity();

    if (!t.buckets_started) {
        t.level_buckets.fill(inf);
        t.buckets_started = true;
        t.current_second = second;
    } else if (second > t.current_second) {
        const std::uint64_t n = std::min<std::uint64_t>(second - t.current_second, 10);
        for (std::uint64_t i = 1; i <= n; ++i) t.level_buckets[(t.current_second + i) % 10] = inf;
        t.current_second = second;
    } else if (second < t.current_second) {
        t.level_buckets.fill(inf);
        t.current_second = second;
    }

    t.level_buckets[slot] = std::min(t.level_buckets[slot], level);
    float floor = *std::min_element(t.level_buckets.begin(), t.level_buckets.end());
    if (!std::isfinite(floor)) floor = level;
    const float threshold = std::max(t.limits.speech_threshold_dbfs, floor + t.limits.noise_margin_db);

    if (level > threshold) {
        if (t.speech_active) {
            const std::uint64_t run = now_ms >= t.speech_started_ms ? now_ms - t.speech_started_ms : 0;
            if (run >= t.limits.min_speech_ms) t.last_activity_ms = now_ms;
        } else {
            t.speech_active = true;
            t.speech_started_ms = now_ms;
            if (t.limits.min_speech_ms == 0) t.last_activity_ms = now_ms;
        }
    } else {
        t.speech_active = false;
    }
}

namespace {

// Fills `buf` completely; false when the stream ended or failed first (a partial block is dropped).
bool read_block(int fd, unsigned char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const std::ptrdiff_t n = platform::read_some(fd, buf + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            // FFmpeg writes the stream in small pieces, several per block: rather than wake for each, wait
            // about as long as the rest of the block takes to arrive (32 bytes per millisecond, at most one
            // block's 100 ms), so most blocks take two reads. Levels are only a little later for it.
            if (got < size) {
                const auto rest_ms = std::min<std::size_t>((size - got) / 32, 100);
                if (rest_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest_ms));
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void run_level_meter(int stream_fd, TrackerShare tracker, CaptureClock clock,
                     std::shared_ptr<std::atomic<bool>> level_stream_alive,
                     std::optional<std::promise<void>> first_audio, LevelProgressShare progress) noexcept {
    try {
        std::array<unsigned char, level_block_bytes> buffer{};
        std::uint64_t media_ms = 0;
        while (read_block(stream_fd, buffer.data(), buffer.size())) {
            media_ms += level_block_ms;
            std::optional<std::uint64_t> arrived_ms;  // the clock is read once a block, and only when needed
            auto arrived = [&] {
                if (!arrived_ms) arrived_ms = clock();
                return *arrived_ms;
            };
            if (progress) {
                const std::int64_t lag = static_cast<std::int64_t>(arrived()) - static_cast<std::int64_t>(media_ms);
                if (lag < progress->least_lag_ms.load(std::memory_order_relaxed)) progress->least_lag_ms.store(lag);
                progress->media_ms.store(media_ms);
            }
            if (first_audio) {
                try {
                    first_audio->set_value();
                } catch (const std::future_error&) {
                    // The start has already given up waiting.
                }
                first_audio.reset();
            }
            const float rms = block_rms(buffer.data(), buffer.size());
            auto guard = tracker->lock();
            if (!guard) continue;  // poisoned: keep draining so the stream's end is still seen
            record_block_level(**guard, arrived(), rms);
        }
    } catch (...) {
        // The meter only ends; the cleared flag below tells the supervisor.
    }
    if (level_stream_alive) level_stream_alive->store(false);
    first_audio.reset();
    if (stream_fd >= 0) platform::close_fd(stream_fd);
}

}  // namespace meeting_recorder
