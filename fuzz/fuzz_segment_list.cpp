// FFmpeg's segments.csv as the upload pass reads it: any text gives the accepted rows, and no accepted row
// names a file outside the meeting folder.
#include "check.hpp"
#include "meeting_recorder/upload.hpp"

namespace mr = meeting_recorder;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    for (const auto& row : mr::parse_segment_list(fuzz::text(data, size))) {
        fuzz::require(!row.file_name.empty(), "an accepted row names a file");
        fuzz::require(row.file_name.find('/') == std::string::npos && row.file_name.find('\\') == std::string::npos &&
                          row.file_name.find("..") == std::string::npos,
                      "an accepted row stays inside the meeting folder");
        fuzz::require(row.file_name.find('\0') == std::string::npos, "an accepted row's name holds no NUL");
    }
    return 0;
}
