// The sound streams against the private PulseAudio of scripts/with-test-services, whose "virtmic" source
// carries what is played into the "micsink" sink.
#include "platform/sound_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "testing/services.hpp"

using namespace std::chrono_literals;

namespace {

// A stream whose reader is held up keeps what arrived meanwhile: on a loaded machine the thread that feeds
// FFmpeg can miss its turn for a good part of a second, and what the server drops then is gone from the
// recording.
TEST(SoundStream, AStreamThatIsNotReadForASecondKeepsWhatArrived) {
    if (!std::getenv("PULSE_SERVER")) TARNEL_SERVICE_MISSING() << "no PulseAudio (run inside scripts/with-test-services)";
    auto stream = platform::open_named_source("virtmic");
    ASSERT_TRUE(stream);
    // Until the source delivers (its sink runs on its own clock, silent when nothing plays).
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(stream->read_available(got));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(got.empty()) << "the source delivers nothing";

    got.clear();
    const auto held = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(stream->read_available(got));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - held).count();
    const double kept = static_cast<double>(got.size()) / (48000 * 8);
    std::cout << "[measure] held " << waited << " s, kept " << kept << " s\n";
    // The server delivers somewhat late, the more so on a busy machine; a capture that keeps only its
    // delivery buffer has a fifth of a second.
    EXPECT_GE(kept, 0.6);
}

}  // namespace
