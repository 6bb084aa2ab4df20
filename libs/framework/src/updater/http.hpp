// Blocking https GET for the updater, over libcurl. Safe from any thread (one easy handle per call).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "framework/updater.hpp"

namespace framework::updater {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// GETs `url`, following redirects to https addresses only. Fails with the transport's text, or
// `too_large_text` when the body would exceed `max_bytes`.
std::expected<HttpAnswer, std::string> https_get(const std::string& url, const Transport& transport,
                                                 std::uint64_t max_bytes, const std::string& too_large_text);

// "Not Found" for 404; empty for a status without a standard phrase.
std::string reason_phrase(long status);

// Whether `url` names the https scheme (case-insensitive), the only one the updater uses.
bool is_https(std::string_view url);

}  // namespace framework::updater
