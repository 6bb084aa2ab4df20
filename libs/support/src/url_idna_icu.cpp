// Domain to ASCII through ICU's UTS #46.
#include <unicode/uidna.h>

#include "url_internal.hpp"

namespace support {
namespace {

std::unexpected<std::string> fail(std::string_view why) { return std::unexpected("invalid URL: " + std::string(why)); }

const UIDNA* uts46() {
    // Non-transitional, with the bidi and joiner checks; the hyphen and DNS-length checks are left out by
    // ignoring their error bits below. The instance is immutable and may be used from any thread.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    if (!idna) return fail("IDNA is not available");
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return fail("invalid host");
        constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (info.errors & ~ignored) return fail("invalid host");
        out.resize(static_cast<std::size_t>(length));
        if (out.empty()) return fail("invalid host");
        return out;
    }
    return fail("invalid host");
}

}  // namespace support
