// The frame counter that motion_screen draws into every picture and the recorder benchmark reads back from
// every decoded frame: 16 bits in a row of large square blocks (white = 1), and below them the same bits
// inverted. A block is read from the mean of its middle quarter; a frame whose two rows disagree anywhere (a
// picture torn mid-redraw, or spoilt by the encoder) is unreadable rather than misread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace bench::counter {

inline constexpr int bits = 16;

struct Layout {
    int block = 0;  // side of a block, in pixels
    int left = 0, top = 0;
    int rows_height() const { return top + 2 * block; }  // the picture above this line holds the counter
    int x(int bit) const { return left + bit * block; }
    int y(int row) const { return top + row * block; }
};

// For a picture `width` pixels wide: blocks large enough that H.264 at a modest bitrate keeps them black or white.
inline Layout layout(int width) {
    Layout l;
    l.block = width / 20;
    l.left = 2 * l.block;
    l.top = l.block / 2;
    return l;
}

inline bool bit_set(std::uint32_t value, int bit) { return (value >> bit) & 1u; }

// Reads the counter from a gray picture (one byte a pixel, `stride` bytes a line) of the counter's width.
inline std::optional<std::uint32_t> read(const unsigned char* gray, std::size_t stride, const Layout& l) {
    auto mean = [&](int x0, int y0) {
        const int q = l.block / 4;
        unsigned long sum = 0, n = 0;
        for (int y = y0 + q; y < y0 + 3 * q; ++y)
            for (int x = x0 + q; x < x0 + 3 * q; ++x, ++n) sum += gray[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
        return n ? static_cast<int>(sum / n) : 0;
    };
    std::uint32_t value = 0;
    for (int b = 0; b < bits; ++b) {
        const int plain = mean(l.x(b), l.y(0)), inverted = mean(l.x(b), l.y(1));
        const bool one = plain >= 128, inverted_one = inverted >= 128;
        if (one == inverted_one) return std::nullopt;
        // A block in mid-grey is a blend of two pictures, not a bit.
        if ((plain > 64 && plain < 192) || (inverted > 64 && inverted < 192)) return std::nullopt;
        if (one) value |= 1u << b;
    }
    return value;
}

}  // namespace bench::counter
