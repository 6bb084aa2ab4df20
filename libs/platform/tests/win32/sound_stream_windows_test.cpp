// WASAPI loopback under wine: wine plays no sound, so what runs here is the device check and the opening path
// (with the test services' PulseAudio wine finds a default render endpoint but opens no loopback client; without
// one it finds none). Both must answer cleanly: the capture thread relies on "none" to stream silence instead.
#include <gtest/gtest.h>

#include <string>

#include "platform/sound_stream.hpp"

namespace {

TEST(SoundStreamWindows, TheDeviceCheckAndTheOpeningAnswerCleanly) {
    const auto output = platform::default_output_available();
    auto stream = platform::open_default_loopback();
    if (!output) {
        EXPECT_EQ(output.error(), "no default render endpoint");
        EXPECT_EQ(stream, nullptr) << "a loopback without an output device";
    }
    if (stream) {
        std::string bytes;
        EXPECT_TRUE(stream->read_available(bytes));
        EXPECT_EQ(bytes.size() % 8, 0u) << "whole stereo float frames";
    }
}

}  // namespace
