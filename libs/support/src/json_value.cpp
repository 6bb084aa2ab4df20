/*
 * Parses JSON text into a Value by forwarding to from_text; failures come back as its error
 * string.
 */
#include "support/json.hpp"

namespace support::json {

std::expected<Value, std::string> parse(std::string_view text) { return from_text<Value>(text); }

}  // namespace support::json
