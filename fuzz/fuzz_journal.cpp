// meeting.json as the recovery at start reads it: any bytes answer a journal or "meeting.json: …"; a journal
// that was read is written and read back unchanged.
#include "check.hpp"
#include "meeting_recorder/journal.hpp"

namespace mr = meeting_recorder;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto journal = mr::parse_journal(fuzz::text(data, size));
    if (!journal) {
        fuzz::require(mr::meeting_error_text(journal.error()).find("meeting.json: ") != std::string::npos,
                      "a refused journal says so");
        return 0;
    }
    const auto written = mr::journal_text(*journal);
    fuzz::require(written.has_value(), "a journal that was read can be written");
    const auto again = mr::parse_journal(*written);
    fuzz::require(again.has_value(), "a written journal reads again");
    fuzz::require(*again == *journal, "a written journal reads again unchanged");
    return 0;
}
