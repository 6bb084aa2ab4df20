// The promises of a segment-file reader (meeting_recorder/segment_files.hpp), whatever bytes it is given: a
// whole part lies inside the input and plays, and that part read again gives the same answer (adoption cuts
// the file there, and a later finalize reads the cut file).
#pragma once

#include "check.hpp"
#include "meeting_recorder/segment_files.hpp"

namespace fuzz {

inline void check_whole_segment(std::optional<meeting_recorder::WholeSegment> (*read)(std::string_view),
                                const unsigned char* data, std::size_t size) {
    const std::string_view bytes = text(data, size);
    const auto whole = read(bytes);
    if (!whole) return;
    require(whole->bytes <= size, "the whole part lies inside the file");
    require(whole->length_ms > 0, "a whole part has something to play");
    require(read(bytes.substr(0, whole->bytes)) == whole, "the cut file reads the same");
}

}  // namespace fuzz
