// An unfinished WebM segment as adoption reads it (whole_segment.hpp says what is checked).
#include "whole_segment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    fuzz::check_whole_segment(meeting_recorder::whole_webm_clusters, data, size);
    return 0;
}
