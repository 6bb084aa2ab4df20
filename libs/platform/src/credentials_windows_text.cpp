// The Credential Manager's side of the credential store as data: target names, error texts, the secret's form.
#include "platform/credentials.hpp"
#include "windows_text.hpp"

namespace platform::windows_text {

// Joins user first, then service: user "ann" and service "mail" give "ann.mail".
std::string credential_target(std::string_view service, std::string_view user) {
    return std::string(user) + "." + std::string(service);
}

// Splits the codes three ways: a missing entry, a logon session without access to the store, and
// other failures, which carry the Windows name or number.
std::string credential_error_text(std::uint32_t code) {
    switch (code) {
        case 1168: return no_entry_text;  // ERROR_NOT_FOUND
        case 1312: return no_access_text("Windows ERROR_NO_SUCH_LOGON_SESSION");
        case 87: return store_failure_text("Windows ERROR_INVALID_PARAMETER");
        case 1004: return store_failure_text("Windows ERROR_INVALID_FLAGS");
        case 2202: return store_failure_text("Windows ERROR_BAD_USERNAME");
        default: return store_failure_text("Windows error code " + std::to_string(code));
    }
}

std::expected<std::string, std::string> secret_from_blob(std::string_view blob) {
    // An odd size can't hold whole 16-bit units; refusing it here also keeps blob[2 * i + 1]
    // inside the blob.
    if (blob.size() % 2 != 0) return std::unexpected(std::string(not_utf8_text));
    std::u16string units(blob.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Low byte first: AC 20 becomes 0x20AC. The unsigned casts stop a byte above 0x7F from
        // sign-extending over the other half.
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(blob[2 * i]) |
                                         static_cast<unsigned char>(blob[2 * i + 1]) << 8);
    }
    auto text = from_utf16(units);
    if (!text) return std::unexpected(std::string(not_utf8_text));
    return *text;
}

// The inverse of secret_from_blob, low byte first and with no terminator: U+20AC is stored as AC
// 20.
std::string blob_from_secret(std::string_view secret) {
    std::string blob;
    for (char16_t unit : to_utf16(secret)) {
        blob.push_back(static_cast<char>(unit & 0xFF));
        blob.push_back(static_cast<char>(unit >> 8));
    }
    return blob;
}

}  // namespace platform::windows_text
