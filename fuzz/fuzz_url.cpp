// The URL parser and the form reader on any text: a parsed URL's serialization parses again to itself, and
// the form reader answers UTF-8 names and values.
#include "check.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    if (const auto url = support::parse_url(input)) {
        const std::string href = url->href();
        const auto again = support::parse_url(href);
        fuzz::require(again.has_value(), "a serialized URL parses again");
        fuzz::require(again->href() == href, "a serialized URL parses again to itself");
        (void)url->origin();
    }
    for (const auto& [name, value] : support::parse_form_urlencoded(input)) {
        fuzz::require(support::json::is_valid_utf8(name) && support::json::is_valid_utf8(value),
                      "form names and values are UTF-8");
    }
    return 0;
}
