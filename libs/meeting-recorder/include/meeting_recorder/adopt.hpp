// Adoption of the segment in progress. FFmpeg lists a segment in segments.csv only when it closes it; an
// FFmpeg that dies (a crash, the out-of-memory killer, the stop's kill after its wait) leaves the segment it
// was writing on disk but unlisted, and the upload pass, which sends listed segments only, would never send
// it. Once FFmpeg has ended, that file (the one numbered after the last listed row, named as FFmpeg's pattern
// names it) is cut back to its last whole Ogg page or WebM cluster, given times from the previous row's end
// and its own playable length, recorded in the journal and from then on sent like a listed segment.
//
// Threads: adopt_unlisted_segment runs on the calling thread (the supervisor at its stop, the uploader's or
// the recovery pass's finalize) and takes the journal's lock only to read it and for the change with its
// write, never while it reads or cuts the file. The caller must know that no FFmpeg writes the folder any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/meeting_error.hpp"
#include "meeting_recorder/segment_files.hpp"
#include "meeting_recorder/server_client.hpp"

namespace meeting_recorder {

// The segment length meeting mode records with; a caller that does not know the meeting's own (the recovery
// pass) gives this, and the listed segments narrow it.
inline constexpr std::chrono::milliseconds default_segment_length{30'000};

// With FFmpeg ended: adopts the unlisted segment after the last listed row when the folder holds one with
// something to play, and answers the journal's adopted row (the one adopted now or earlier), or none. A
// segment is adopted once per meeting: never when the journal already holds an adoption or is finalized, nor
// when FFmpeg listed that number. A file is judged against the meeting's segment length, `segment_length` or
// the longest listed segment if shorter: a file larger than such a segment can hold is not read (only that
// bound of it), and one that plays longer (by more than a cut's overshoot) is not FFmpeg's segment; neither
// is adopted or changed. The adopted length never exceeds the segment length. The file is cut and flushed before the journal records the adoption (written
// at once, like every journal change), so the journal never names bytes that are not on disk. Failures:
// MeetingError::Io (the segment list or the file cannot be read or cut, the journal cannot be written; the
// journal then holds no adoption, in memory or on disk), MeetingError::Message "internal lock poisoned".
std::expected<std::optional<SegmentRow>, MeetingError> adopt_unlisted_segment(
    const std::filesystem::path& meeting_dir, support::Guarded<Journal>& journal,
    std::chrono::milliseconds segment_length = default_segment_length);

}  // namespace meeting_recorder
