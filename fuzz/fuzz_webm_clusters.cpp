// An unfinished WebM segment as adoption reads it: any bytes give a whole part no longer than the input,
// with something to play, and that part read again gives the same answer (adoption cuts the file there and a
// later finalize reads the cut file).
#include "check.hpp"
#include "meeting_recorder/segment_files.hpp"

namespace mr = meeting_recorder;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    const auto whole = mr::whole_webm_clusters(bytes);
    if (!whole) return 0;
    fuzz::require(whole->bytes <= size, "the whole part lies inside the file");
    fuzz::require(whole->length_ms > 0, "a whole part has something to play");
    fuzz::require(mr::whole_webm_clusters(bytes.substr(0, whole->bytes)) == whole, "the cut file reads the same");
    return 0;
}
