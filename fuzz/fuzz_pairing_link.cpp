// tarnel://pair links as the deep-link handler reads them (the command line, a second instance, the system):
// any text gives a request or nothing, and a request holds a normalized code and a clean title.
#include "check.hpp"
#include "meeting/links.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto link = meeting::parse_pairing_link(fuzz::text(data, size));
    if (!link) return 0;
    fuzz::require(link->code.size() == 9 && link->code[4] == '-', "a code is four symbols, \"-\", four symbols");
    fuzz::require(meeting::normalize_pairing_code(link->code) == link->code.substr(0, 4) + link->code.substr(5),
                  "a code is normalized");
    if (link->title) {
        fuzz::require(!link->title->empty() && support::json::is_valid_utf8(*link->title), "a title is UTF-8 text");
        for (unsigned char c : *link->title) fuzz::require(c >= 0x20 && c != 0x7F, "a title holds no control character");
    }
    return 0;
}
