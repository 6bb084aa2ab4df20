// The two kinds of segment file FFmpeg writes for a meeting, read as far as they are whole: Opus in Ogg
// (audio meetings) and VP8 with Opus in WebM (video meetings). Adoption (adopt.hpp) cuts a segment that
// FFmpeg left unfinished back to its whole part and takes its playable length from here.
//
// Pure functions of the bytes they are given: no side effects, safe from any thread. Each reads its input
// once, front to back, and never past its end, whatever the bytes claim.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace meeting_recorder {

// How much of a segment file is whole, and how long it plays.
struct WholeSegment {
    std::uint64_t bytes = 0;      // the file up to the end of its last whole page or cluster
    std::uint64_t length_ms = 0;  // the playable length of those bytes

    friend bool operator==(const WholeSegment&, const WholeSegment&) = default;
};

// An Ogg Opus file, its pages checked by their CRC, read up to its last whole page of the first stream. None
// when those bytes hold nothing to play: only headers, or not Ogg Opus at all.
std::optional<WholeSegment> whole_ogg_pages(std::string_view bytes);

// A WebM file, its EBML elements checked by their sizes, read up to its last whole top-level element (a
// segment in progress has an unknown size). None when those bytes hold no track list or no block to play.
std::optional<WholeSegment> whole_webm_clusters(std::string_view bytes);

}  // namespace meeting_recorder
