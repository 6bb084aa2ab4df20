#include "meeting_recorder/adopt.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "meeting_recorder/ffmpeg_args.hpp"
#include "meeting_recorder/upload.hpp"
#include "os.hpp"
#include "support/files.hpp"

namespace meeting_recorder {
namespace {

// How far past a segment's length the segment in progress may play: FFmpeg cuts at the first packet or key
// frame after the segment time (20 ms of Opus, a frame of picture), far less than this.
constexpr std::uint64_t segment_overshoot_ms = 1000;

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

std::optional<Element> read_element(std::string_view b, std::size_t at) {
    if (at >= b.size()) return std::nullopt;
    const auto first = static_cast<unsigned char>(b[at]);
    std::size_t id_len = 1;
    while (id_len <= 4 && !(first & (0x80u >> (id_len - 1)))) ++id_len;
    if (id_len > 4 || at + id_len > b.size()) return std::nullopt;
    Element e;
    for (std::size_t i = 0; i < id_len; ++i) e.id = (e.id << 8) | static_cast<unsigned char>(b[at + i]);
    const std::size_t s = at + id_len;
    if (s >= b.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(b[s]);
    std::size_t size_len = 1;
    while (size_len <= 8 && !(lead & (0x80u >> (size_len - 1)))) ++size_len;
    if (size_len > 8 || s + size_len > b.size()) return std::nullopt;
    std::uint64_t size = lead & (0xFFu >> size_len);
    bool all_ones = size == (0xFFu >> size_len);
    for (std::size_t i = 1; i < size_len; ++i) {
        const auto byte = static_cast<unsigned char>(b[s + i]);
        size = (size << 8) | byte;
        all_ones = all_ones && byte == 0xFF;
    }
    e.size = size;
    e.unknown_size = all_ones;
    e.data = s + size_len;
    return e;
}

// The element lies whole inside the bytes.
bool whole(std::string_view b, const Element& e) { return !e.unknown_size && e.size <= b.size() - e.data; }

std::uint64_t unsigned_value(std::string_view b, const Element& e) {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < e.size && i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[e.data + i]);
    return v;
}

// The latest block time of one whole cluster, in timecode units; none when it holds no block.
std::optional<std::uint64_t> latest_block(std::string_view b, const Element& cluster) {
    std::uint64_t cluster_time = 0;
    std::optional<std::int64_t> latest;
    const std::size_t end = cluster.data + cluster.size;
    for (std::size_t at = cluster.data; at < end;) {
        const auto e = read_element(b.substr(0, end), at);
        if (!e || !whole(b.substr(0, end), *e)) break;
        // A block: its track number (a variable-length integer), then its time relative to the cluster's, a
        // signed 16-bit number.
        auto relative_time = [&](const Element& block) -> std::optional<std::int64_t> {
            if (block.size < 4) return std::nullopt;
            const auto lead = static_cast<unsigned char>(b[block.data]);
            std::size_t len = 1;
            while (len <= 8 && !(lead & (0x80u >> (len - 1)))) ++len;
            if (len > 8 || len + 3 > block.size) return std::nullopt;
            const auto hi = static_cast<unsigned char>(b[block.data + len]);
            const auto lo = static_cast<unsigned char>(b[block.data + len + 1]);
            return static_cast<std::int16_t>(static_cast<std::uint16_t>((hi << 8) | lo));
        };
        std::optional<std::int64_t> t;
        if (e->id == cluster_timecode_id) {
            cluster_time = unsigned_value(b, *e);
        } else if (e->id == simple_block_id) {
            t = relative_time(*e);
        } else if (e->id == block_group_id) {
            const std::size_t group_end = e->data + e->size;
            for (std::size_t g = e->data; g < group_end;) {
                const auto inner = read_element(b.substr(0, group_end), g);
                if (!inner || !whole(b.substr(0, group_end), *inner)) break;
                if (inner->id == block_id) t = relative_time(*inner);
                g = inner->data + inner->size;
            }
        }
        if (t) latest = std::max(latest.value_or(std::numeric_limits<std::int64_t>::min()), *t);
        at = e->data + e->size;
    }
    if (!latest) return std::nullopt;
    const std::int64_t time = static_cast<std::int64_t>(cluster_time) + *latest;
    return time < 0 ? 0 : static_cast<std::uint64_t>(time);
}

std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (ext == "ogg" || ext == "webm") return ext;
    return std::nullopt;
}

// The file FFmpeg's pattern "seg_%06d.<ext>" gives number `seq`.
std::string segment_file_name(std::uint32_t seq, std::string_view extension) {
    char number[16];
    std::snprintf(number, sizeof number, "%06u", static_cast<unsigned>(seq));
    return "seg_" + std::string(number) + "." + std::string(extension);
}

// The longest a segment of this meeting plays: the caller's segment length, or less when the segments FFmpeg
// listed say so. Every listed row before the segment in progress is a whole segment (FFmpeg cuts one short
// only at its end), so the longest of them is the meeting's own length, whatever the caller assumed.
std::uint64_t segment_bound_ms(const std::vector<SegmentRow>& rows, std::chrono::milliseconds segment_length) {
    std::uint64_t bound = segment_length.count() > 0 ? static_cast<std::uint64_t>(segment_length.count()) : 0;
    if (rows.empty()) return bound;
    std::uint64_t longest = 0;
    for (const SegmentRow& row : rows) longest = std::max(longest, row.end_ms - row.start_ms);
    return std::min(bound, longest);
}

// What a segment of `length_ms` (and the cut's overshoot) can hold, with room to spare: four times the
// command line's bit rates, and the stream headers.
std::uint64_t segment_bytes_bound(std::uint64_t length_ms, bool webm) {
    const std::uint64_t bits_per_second = webm ? video_bit_rate + audio_bit_rate : audio_bit_rate;
    return 64 * 1024 + (length_ms + segment_overshoot_ms) * (4 * bits_per_second / 8) / 1000;
}

std::vector<SegmentRow> listed_rows(const std::filesystem::path& meeting_dir) {
    std::string list;
    if (auto text = support::read_file(meeting_dir / segment_list_file_name, support::Links::refuse)) {
        if (support::json::is_valid_utf8(*text)) list = std::move(*text);
    }
    return parse_segment_list(list);
}

}  // namespace

std::optional<WholeSegment> whole_ogg_pages(std::string_view b) {
    std::optional<std::uint32_t> serial;
    std::uint64_t pre_skip = 0;
    std::optional<std::uint64_t> last_granule;
    std::size_t kept = 0;
    for (std::size_t at = 0; at + 27 <= b.size();) {
        if (b.substr(at, 4) != "OggS" || b[at + 4] != 0) break;
        const std::size_t segments = static_cast<unsigned char>(b[at + 26]);
        if (at + 27 + segments > b.size()) break;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(b[at + 27 + i]);
        const std::size_t size = 27 + segments + body;
        if (size > b.size() - at) break;
        const std::string_view page = b.substr(at, size);
        if (ogg_crc(page) != little_endian(b, at + 22, 4)) break;
        const auto page_serial = static_cast<std::uint32_t>(little_endian(b, at + 14, 4));
        const std::uint64_t granule = little_endian(b, at + 6, 8);
        const std::string_view data = page.substr(27 + segments);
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
    // Opus counts its granule in 48 kHz samples, the first `pre_skip` of which are not played.
    if (!last_granule || *last_granule <= pre_skip) return std::nullopt;
    const std::uint64_t length_ms = (*last_granule - pre_skip) / 48;
    if (length_ms == 0) return std::nullopt;
    return WholeSegment{kept, length_ms};
}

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
            for (std::size_t i = e->data; i < e->data + e->size;) {
                const auto inner = read_element(in.substr(0, e->data + e->size), i);
                if (!inner || !whole(in.substr(0, e->data + e->size), *inner)) break;
                if (inner->id == timecode_scale_id && unsigned_value(in, *inner) > 0) scale_ns = unsigned_value(in, *inner);
                i = inner->data + inner->size;
            }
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

std::expected<std::optional<SegmentRow>, MeetingError> adopt_unlisted_segment(const std::filesystem::path& meeting_dir,
                                                                             support::Guarded<Journal>& journal,
                                                                             std::chrono::milliseconds segment_length) {
    CaptureMode mode = CaptureMode::audio;
    {
        auto guard = lock_journal(journal);
        if (!guard) return std::unexpected(guard.error());
        if ((**guard).adopted || (**guard).finalized) return (**guard).adopted;
        mode = (**guard).mode;
    }

    // The segment after the last row FFmpeg listed, under the name its pattern gives that number: the
    // extension of the listed segments, or, before the first was listed, the mode's (a video meeting without
    // a picture input records Ogg).
    const std::vector<SegmentRow> rows = listed_rows(meeting_dir);
    std::uint32_t seq = 0;
    std::uint64_t start_ms = 0;
    std::vector<std::string_view> extensions;
    if (!rows.empty()) {
        const SegmentRow& last = rows.back();
        if (last.seq == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        seq = last.seq + 1;
        start_ms = last.end_ms;
        if (const auto ext = extension_of(last.file_name)) extensions.push_back(*ext);
    } else {
        if (mode == CaptureMode::video) extensions.push_back("webm");
        extensions.push_back("ogg");
    }
    for (const auto& row : rows) {
        if (row.seq == seq) return std::nullopt;  // FFmpeg listed it: an upload pass sends it
    }
    const std::uint64_t longest_ms = segment_bound_ms(rows, segment_length);

    for (const std::string_view extension : extensions) {
        const std::string name = segment_file_name(seq, extension);
        const std::filesystem::path path = meeting_dir / name;
        // A link in the segment's place is never read or cut.
        const auto kind = os::entry_kind(path);
        if (!kind || *kind != os::EntryKind::regular) continue;
        const bool webm = extension == "webm";
        // No more than one segment can hold is read; a larger file is not FFmpeg's segment and stays as it is.
        auto bytes = support::read_file_within(path, segment_bytes_bound(longest_ms, webm), support::Links::refuse);
        if (!bytes) return std::unexpected(MeetingError::io(bytes.error()));
        if (!*bytes) return std::nullopt;
        const auto segment = webm ? whole_webm_clusters(**bytes) : whole_ogg_pages(**bytes);
        if (!segment) return std::nullopt;  // nothing to play: headers only, or not what its name says
        // Longer than a segment of this meeting plays: not what FFmpeg wrote here, so not sent as its audio.
        if (segment->length_ms > longest_ms + segment_overshoot_ms) return std::nullopt;
        if (segment->bytes < (*bytes)->size()) {
            if (auto cut = os::truncate_file(path, segment->bytes); !cut) return std::unexpected(MeetingError::io(cut.error()));
        }

        SegmentRow row;
        row.file_name = name;
        row.seq = seq;
        row.start_ms = start_ms;
        const std::uint64_t length_ms = std::min(segment->length_ms, longest_ms);
        row.end_ms = length_ms > std::numeric_limits<std::uint64_t>::max() - start_ms
                         ? std::numeric_limits<std::uint64_t>::max()
                         : start_ms + length_ms;
        auto guard = lock_journal(journal);
        if (!guard) return std::unexpected(guard.error());
        if ((**guard).adopted || (**guard).finalized) return (**guard).adopted;
        (**guard).adopted = row;
        if (auto w = write_journal(meeting_dir, **guard); !w) {
            // Not on disk, so not adopted: nothing may send a chunk that a crash would leave unrecorded.
            (**guard).adopted.reset();
            return std::unexpected(w.error());
        }
        return row;
    }
    return std::nullopt;
}

}  // namespace meeting_recorder
