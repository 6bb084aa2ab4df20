// The adoption policy: which file is the unlisted segment, what of it is believed, and its record in the
// journal. The files themselves are read by the Ogg and WebM readers (segment_files.hpp).
#include "meeting_recorder/adopt.hpp"

#include <algorithm>
#include <limits>

#include "meeting_recorder/ffmpeg_args.hpp"
#include "meeting_recorder/segment_files.hpp"
#include "meeting_recorder/upload.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"

namespace meeting_recorder {
namespace {

std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (ext == "ogg" || ext == "webm") return ext;
    return std::nullopt;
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

}  // namespace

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
    // A list that cannot be taken in leaves the segment in progress unknown: nothing is adopted.
    const auto listed = read_segment_list(meeting_dir);
    if (!listed) return std::unexpected(listed.error());
    const std::vector<SegmentRow>& rows = *listed;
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
        const auto kind = platform::entry_kind(path);
        if (!kind || *kind != platform::EntryKind::regular) continue;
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
            if (auto cut = platform::truncate_file(path, segment->bytes); !cut) return std::unexpected(MeetingError::io(cut.error()));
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
