// Opus in Ogg (RFC 3533, RFC 7845): pages of a 27-byte header, a segment table and a body; the granule
// position counts 48 kHz samples from the start of the stream, of which the first `pre_skip` are not played.
#include <algorithm>
#include <array>
#include <limits>

#include "meeting_recorder/segment_files.hpp"

namespace meeting_recorder {
namespace {

std::uint64_t little_endian(std::string_view b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Ogg's CRC: polynomial 0x04c11db7, no reflection, initial value 0, over the page with its CRC field zeroed.
std::uint32_t ogg_crc(std::string_view page) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const unsigned char byte = (i >= 22 && i < 26) ? 0 : static_cast<unsigned char>(page[i]);
        crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xff];
    }
    return crc;
}

constexpr std::size_t page_header_size = 27;

}  // namespace

std::optional<WholeSegment> whole_ogg_pages(std::string_view b) {
    std::optional<std::uint32_t> serial;
    std::uint64_t pre_skip = 0;
    std::optional<std::uint64_t> last_granule;
    std::size_t kept = 0;
    for (std::size_t at = 0; at + page_header_size <= b.size();) {
        if (b.substr(at, 4) != "OggS" || b[at + 4] != 0) break;
        const std::size_t segments = static_cast<unsigned char>(b[at + 26]);
        if (at + page_header_size + segments > b.size()) break;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(b[at + page_header_size + i]);
        const std::size_t size = page_header_size + segments + body;
        if (size > b.size() - at) break;
        const std::string_view page = b.substr(at, size);
        if (ogg_crc(page) != little_endian(b, at + 22, 4)) break;
        const auto page_serial = static_cast<std::uint32_t>(little_endian(b, at + 14, 4));
        const std::uint64_t granule = little_endian(b, at + 6, 8);
        const std::string_view data = page.substr(page_header_size + segments);
        const bool begins_stream = static_cast<unsigned char>(b[at + 5]) & 0x02;
        if (serial && begins_stream) break;  // a second stream chained on is not this segment's recording
        if (!serial) {
            // The first page carries the stream's identification header.
            if (!data.starts_with("OpusHead") || data.size() < 12) return std::nullopt;
            serial = page_serial;
            pre_skip = little_endian(data, 10, 2);
        } else if (page_serial == *serial && granule != std::numeric_limits<std::uint64_t>::max()) {
            last_granule = std::max(last_granule.value_or(0), granule);
        }
        at += size;
        kept = at;
    }
    if (!last_granule || *last_granule <= pre_skip) return std::nullopt;
    const std::uint64_t length_ms = (*last_granule - pre_skip) / 48;
    if (length_ms == 0) return std::nullopt;
    return WholeSegment{kept, length_ms};
}

}  // namespace meeting_recorder
