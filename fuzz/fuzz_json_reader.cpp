// The JSON reader on any bytes: it answers a value or a positioned error, and what it accepts is written back
// as valid UTF-8 that it reads again to the same value, in both layouts.
#include "check.hpp"
#include "support/json.hpp"

namespace json = support::json;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto value = json::parse(input);
    if (!value) {
        fuzz::require(value.error().find(" at line ") != std::string::npos, "a parse failure names its position");
        return 0;
    }
    fuzz::require(json::is_valid_utf8(input), "accepted text is UTF-8");
    for (const auto layout : {json::Layout::compact, json::Layout::pretty}) {
        const auto written = json::write(*value, layout);
        fuzz::require(json::is_valid_utf8(written), "written text is UTF-8");
        const auto again = json::parse(written);
        fuzz::require(again.has_value(), "written text reads again");
        fuzz::require(json::write(*again, layout) == written, "written text reads again to the same value");
    }
    return 0;
}
