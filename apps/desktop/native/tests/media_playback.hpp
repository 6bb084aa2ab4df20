// What a screen recording's file holds, played back and measured, and what the tests that measure it play and
// paint: a tone played into the private PulseAudio (scripts/with-test-services), as a microphone or as the
// computer's sound, and an X screen that keeps changing colour.
#pragma once

#include <stdlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound_stream.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarnel_test {

using namespace std::chrono_literals;

inline constexpr double heard_tone = 440;   // plays throughout
inline constexpr double paused_tone = 2500;  // plays only while paused
inline constexpr int sound_rate = 16000;
inline constexpr double window_seconds = 0.1;

// A tone played into a PulseAudio sink until dropped. The sink paces the player, which keeps 200 ms queued
// there: a player paced by its own clock ("-re") with less falls silent for moments on a loaded machine.
class Tone {
public:
    Tone(double hz, const std::string& sink) {
        support::SpawnOptions o;
        o.in = support::Stdio::null;
        auto child = support::spawn({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "sine=f=" + std::to_string(static_cast<int>(hz)) + ":r=48000", "-f", "pulse",
                                     "-buffer_duration", "200", "-device", sink, "tone"},
                                    o);
        if (child) child_.emplace(std::move(*child));
    }
    ~Tone() { stop(); }
    bool running() const { return child_.has_value(); }
    // Until the sink's monitor carries sound: the player has started playing. The limit only ends a hang.
    static bool heard_in(const std::string& sink) {
        auto monitor = platform::open_named_source(sink + ".monitor");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (monitor && std::chrono::steady_clock::now() < deadline) {
            std::string got;
            if (!monitor->read_available(got)) return false;
            if (got.find_first_not_of('\0') != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Ends the tone, and returns once the sound server has dropped its stream: a busy server plays what the
    // player had queued (200 ms) for a while after the player is gone.
    void stop() {
        if (!child_) return;
        child_->kill();
        child_->wait();
        child_.reset();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (playing_streams() > streams_before_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }

private:
    // The streams playing into the server now: one line each in pactl's short listing.
    static int playing_streams() {
        auto out = support::run_and_capture({"pactl", "list", "short", "sink-inputs"});
        if (!out || !out->status.success()) return 0;
        return static_cast<int>(std::count(out->out.begin(), out->out.end(), '\n'));
    }
    int streams_before_ = playing_streams();
    std::optional<support::Child> child_;
};

// Paints the top-left of the X screen a new colour every 40 ms, so that every recorded frame differs from the
// one before unless the picture stands still.
class ChangingScreen {
public:
    ChangingScreen() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) return;
        thread_ = std::thread([this] { run(); });
    }
    ~ChangingScreen() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(connection_);
    }
    bool running() const { return thread_.joinable(); }

private:
    void run() {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_gcontext_t gc = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc, screen->root, 0, nullptr);
        const xcb_rectangle_t all{0, 0, 640, 480};
        for (std::uint32_t i = 1; !stop_; ++i) {
            const std::uint32_t colour = (i * 0x3b1d5u) & 0xffffffu;
            xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &colour);
            xcb_poly_fill_rectangle(connection_, screen->root, gc, 1, &all);
            xcb_flush(connection_);
            std::this_thread::sleep_for(40ms);
        }
        xcb_free_gc(connection_, gc);
        xcb_flush(connection_);
    }
    xcb_connection_t* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Playback {
    double video_seconds = 0;     // frames × frame interval
    double audio_seconds = 0;     // samples ÷ rate
    double longest_still = 0;     // seconds of identical frames in a row
    double paused_tone_seconds = 0;
    double first_heard = -1, last_heard = -1;  // where the steady tone starts and ends in the sound
    std::string heard;  // a mark per window: '#' the steady tone, 'p' the paused one, 'B' both, '.' neither
    std::string error;
};

// Goertzel power of `hz` in `x`, as a share of the window's energy (1 for a pure tone at `hz`).
inline double tone_share(const std::vector<double>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / sound_rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (double v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += v * v;
    }
    if (energy < 1e-6 * x.size()) return 0;  // silence
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * power / (x.size() * energy);
}

// How far a file's picture may be from the time recorded: 0.3 s, and the frame its length is counted in (FFmpeg
// reads its "q" between frames, up to 100 ms apart, so the picture runs a little past the Stop).
inline double video_tolerance(std::uint32_t frame_rate) { return 0.3 + 1.0 / frame_rate; }

// `with_sound` false: the file has no sound, and only its picture is measured.
inline Playback play_back(const std::filesystem::path& media, std::uint32_t frame_rate, bool with_sound = true) {
    Playback p;
    auto frames = support::run_and_capture({"ffmpeg", "-v", "error", "-i", media.string(), "-map", "0:v:0", "-vf",
                                            "scale=16:12,format=gray", "-f", "rawvideo", "-"});
    auto sound = with_sound ? support::run_and_capture({"ffmpeg", "-v", "error", "-i", media.string(), "-map", "0:a:0",
                                                        "-ac", "1", "-ar", std::to_string(sound_rate), "-f", "s16le", "-"})
                            : support::run_and_capture({"true"});
    if (!frames || !frames->status.success() || !sound || !sound->status.success()) {
        p.error = "could not decode " + media.string();
        return p;
    }
    constexpr std::size_t frame_bytes = 16 * 12;
    const std::size_t count = frames->out.size() / frame_bytes;
    p.video_seconds = static_cast<double>(count) / frame_rate;
    std::size_t run = 1, longest = 1;
    for (std::size_t i = 1; i < count; ++i) {
        int diff = 0;
        for (std::size_t b = 0; b < frame_bytes; ++b)
            diff = std::max(diff, std::abs(frames->out[i * frame_bytes + b] - frames->out[(i - 1) * frame_bytes + b]));
        run = diff <= 2 ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    p.longest_still = static_cast<double>(longest) / frame_rate;

    const auto* samples = reinterpret_cast<const std::int16_t*>(sound->out.data());
    const std::size_t n = sound->out.size() / 2;
    p.audio_seconds = static_cast<double>(n) / sound_rate;
    const std::size_t window = static_cast<std::size_t>(window_seconds * sound_rate);
    for (std::size_t at = 0; at + window <= n; at += window) {
        std::vector<double> x(samples + at, samples + at + window);
        const double t = static_cast<double>(at) / sound_rate;
        const bool paused = tone_share(x, paused_tone) > 0.3, heard = tone_share(x, heard_tone) > 0.3;
        if (paused) p.paused_tone_seconds += window_seconds;
        if (heard) {
            if (p.first_heard < 0) p.first_heard = t;
            p.last_heard = t + window_seconds;
        }
        const char mark = paused && heard ? 'B' : paused ? 'p' : heard ? '#' : '.';
        p.heard += mark;
    }
    return p;
}

// Until the file holds its first fragment: FFmpeg records. The limit only ends a hang.
inline bool wait_for_first_fragment(const std::filesystem::path& media) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto bytes = support::read_file(media);
        if (bytes && bytes->find("moof") != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace tarnel_test
