// WebM (Matroska's EBML): elements of a variable-length id, a variable-length data size and the data. A
// segment FFmpeg is still writing has an unknown size; its clusters carry a time, and their blocks a time
// relative to it, in units of the segment's timecode scale (nanoseconds per unit).
#include <algorithm>
#include <limits>

#include "meeting_recorder/segment_files.hpp"

namespace meeting_recorder {
namespace {

// One EBML element header: its id (length marker kept, as the format's ids are written) and its data size.
struct Element {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    bool unknown_size = false;
    std::size_t data = 0;  // where its data begins
};

constexpr std::uint32_t ebml_header_id = 0x1A45DFA3;
constexpr std::uint32_t segment_id = 0x18538067;
constexpr std::uint32_t info_id = 0x1549A966;
constexpr std::uint32_t tracks_id = 0x1654AE6B;
constexpr std::uint32_t cluster_id = 0x1F43B675;
constexpr std::uint32_t timecode_scale_id = 0x2AD7B1;
constexpr std::uint32_t cluster_timecode_id = 0xE7;
constexpr std::uint32_t simple_block_id = 0xA3;
constexpr std::uint32_t block_group_id = 0xA0;
constexpr std::uint32_t block_id = 0xA1;

// The length in bytes of a variable-length integer from its first byte: one more than its leading zero bits;
// none when that passes `longest`.
std::optional<std::size_t> vint_length(unsigned char lead, std::size_t longest) {
    for (std::size_t len = 1; len <= longest; ++len) {
        if (lead & (0x80u >> (len - 1))) return len;
    }
    return std::nullopt;
}

std::optional<Element> read_element(std::string_view b, std::size_t at) {
    if (at >= b.size()) return std::nullopt;
    const auto id_len = vint_length(static_cast<unsigned char>(b[at]), 4);
    if (!id_len || at + *id_len > b.size()) return std::nullopt;
    Element e;
    for (std::size_t i = 0; i < *id_len; ++i) e.id = (e.id << 8) | static_cast<unsigned char>(b[at + i]);
    const std::size_t s = at + *id_len;
    if (s >= b.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(b[s]);
    const auto size_len = vint_length(lead, 8);
    if (!size_len || s + *size_len > b.size()) return std::nullopt;
    std::uint64_t size = lead & (0xFFu >> *size_len);
    bool all_ones = size == (0xFFu >> *size_len);
    for (std::size_t i = 1; i < *size_len; ++i) {
        const auto byte = static_cast<unsigned char>(b[s + i]);
        size = (size << 8) | byte;
        all_ones = all_ones && byte == 0xFF;
    }
    e.size = size;
    e.unknown_size = all_ones;
    e.data = s + *size_len;
    return e;
}

// The element lies whole inside the bytes.
bool whole(std::string_view b, const Element& e) { return !e.unknown_size && e.size <= b.size() - e.data; }

std::uint64_t unsigned_value(std::string_view b, const Element& e) {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < e.size && i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[e.data + i]);
    return v;
}

// The whole child elements of a whole element, in order.
template <class Visit>
void each_child(std::string_view b, const Element& parent, Visit visit) {
    const std::string_view in = b.substr(0, parent.data + parent.size);
    for (std::size_t at = parent.data; at < in.size();) {
        const auto e = read_element(in, at);
        if (!e || !whole(in, *e)) return;
        visit(*e);
        at = e->data + e->size;
    }
}

// A block's time relative to its cluster: after its track number (a variable-length integer), a signed 16-bit
// number.
std::optional<std::int64_t> relative_time(std::string_view b, const Element& block) {
    if (block.size < 4) return std::nullopt;
    const auto len = vint_length(static_cast<unsigned char>(b[block.data]), 8);
    if (!len || *len + 3 > block.size) return std::nullopt;
    const auto hi = static_cast<unsigned char>(b[block.data + *len]);
    const auto lo = static_cast<unsigned char>(b[block.data + *len + 1]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((hi << 8) | lo));
}

// The latest block time of one whole cluster, in timecode units; none when it holds no block.
std::optional<std::uint64_t> latest_block(std::string_view b, const Element& cluster) {
    std::uint64_t cluster_time = 0;
    std::optional<std::int64_t> latest;
    auto note = [&](std::optional<std::int64_t> t) {
        if (t) latest = std::max(latest.value_or(std::numeric_limits<std::int64_t>::min()), *t);
    };
    each_child(b, cluster, [&](const Element& e) {
        if (e.id == cluster_timecode_id) {
            cluster_time = unsigned_value(b, e);
        } else if (e.id == simple_block_id) {
            note(relative_time(b, e));
        } else if (e.id == block_group_id) {
            each_child(b, e, [&](const Element& inner) {
                if (inner.id == block_id) note(relative_time(b, inner));
            });
        }
    });
    if (!latest) return std::nullopt;
    const std::int64_t time = static_cast<std::int64_t>(cluster_time) + *latest;
    return time < 0 ? 0 : static_cast<std::uint64_t>(time);
}

}  // namespace

std::optional<WholeSegment> whole_webm_clusters(std::string_view b) {
    const auto header = read_element(b, 0);
    if (!header || header->id != ebml_header_id || !whole(b, *header)) return std::nullopt;
    const auto segment = read_element(b, header->data + header->size);
    if (!segment || segment->id != segment_id) return std::nullopt;
    // A segment in progress has an unknown size, or the size of the file it will become.
    const std::size_t end =
        segment->unknown_size || segment->size > b.size() - segment->data ? b.size() : segment->data + segment->size;
    const std::string_view in = b.substr(0, end);
    std::uint64_t scale_ns = 1000000;
    bool tracks = false;
    std::optional<std::uint64_t> latest;
    std::size_t kept = segment->data;
    for (std::size_t at = segment->data; at < end;) {
        const auto e = read_element(in, at);
        if (!e || !whole(in, *e)) break;
        if (e->id == info_id) {
            each_child(in, *e, [&](const Element& inner) {
                if (inner.id == timecode_scale_id && unsigned_value(in, inner) > 0) scale_ns = unsigned_value(in, inner);
            });
        } else if (e->id == tracks_id) {
            tracks = true;
        } else if (e->id == cluster_id) {
            if (auto t = latest_block(in, *e)) latest = std::max(latest.value_or(0), *t);
        }
        at = e->data + e->size;
        kept = at;
    }
    if (!tracks || !latest) return std::nullopt;
    const long double ms = static_cast<long double>(*latest) * static_cast<long double>(scale_ns) / 1000000.0L;
    if (ms < 1.0L) return std::nullopt;
    const std::uint64_t length_ms =
        ms >= 1.8e19L ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
    return WholeSegment{kept, length_ms};
}

}  // namespace meeting_recorder
