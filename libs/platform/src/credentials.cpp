// The credential store's shared part: the limits checked before any store is asked, the error texts, and the
// store in memory that tests use.
#include "platform/credentials.hpp"

namespace platform {

// Heads an error met while reaching the store; the Linux store uses it when its connect step
// fails, before any entry has been asked for.
std::string no_access_text(std::string_view detail) {
    return "Couldn't access platform secure storage: " + std::string(detail);
}

// Heads an error from an operation on a store that was already reached, so callers can tell the
// two stages apart by the text.
std::string store_failure_text(std::string_view detail) {
    return "Platform secure storage failure: " + std::string(detail);
}

std::string too_long_text(std::string_view attribute, std::size_t limit) {
    return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) +
           " chars";
}

namespace {

// UTF-16 code units of UTF-8 text: one per sequence, two for a code point beyond the basic plane (a lead
// byte of F0..F4). Bytes that are not UTF-8 count one each, as a lossy conversion would make them U+FFFD.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        // The lead byte has already counted for the whole sequence: C3 A9 gives 1 unit, from C3
        // alone.
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // F0 9F 98 80 gives 2 units, a surrogate pair, while a three-byte sequence such as E2 82
        // AC gives 1.
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

// The user name is measured in UTF-8 bytes, the secret in the bytes it takes as UTF-16. A value
// exactly at its limit passes. Reads and removals have no secret to measure, so only the user name
// is checked for them.
std::expected<void, std::string> check_credential_limits(std::string_view user, std::optional<std::string_view> secret) {
    if (user.size() > max_user_bytes) return std::unexpected(too_long_text("user", max_user_bytes));
    // Each unit takes two bytes: a secret of one ASCII letter and one four-byte character is 3
    // units, so 6 bytes.
    if (secret && utf16_units(*secret) * 2 > max_secret_utf16_bytes) {
        return std::unexpected(too_long_text("password encoded as UTF-16", max_secret_utf16_bytes));
    }
    return {};
}

// The public calls check the limits and then hand over to the virtual step of the concrete store,
// so an oversized argument is refused before read_impl runs.
std::expected<std::string, std::string> CredentialStore::read(std::string_view service, std::string_view user) const {
    if (auto ok = check_credential_limits(user); !ok) return std::unexpected(ok.error());
    return read_impl(service, user);
}

std::expected<void, std::string> CredentialStore::write(std::string_view service, std::string_view user,
                                                        std::string_view secret) const {
    if (auto ok = check_credential_limits(user, secret); !ok) return ok;
    return write_impl(service, user, secret);
}

std::expected<void, std::string> CredentialStore::remove(std::string_view service, std::string_view user) const {
    if (auto ok = check_credential_limits(user); !ok) return ok;
    return remove_impl(service, user);
}

// ---- in memory -------------------------------------------------------------------------------------------

void MemoryCredentialStore::fail_reads(std::optional<std::string> text) {
    std::lock_guard l(mutex_);
    fail_reads_ = std::move(text);
}
void MemoryCredentialStore::fail_writes(std::optional<std::string> text) {
    std::lock_guard l(mutex_);
    fail_writes_ = std::move(text);
}
void MemoryCredentialStore::fail_removes(std::optional<std::string> text) {
    std::lock_guard l(mutex_);
    fail_removes_ = std::move(text);
}

// Returns a copy made under the lock, so later writes do not change what the caller holds.
std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
    std::lock_guard l(mutex_);
    return entries_;
}

// Counts the reads that got past the limit check, including those that then failed.
int MemoryCredentialStore::reads() const {
    std::lock_guard l(mutex_);
    return reads_;
}
int MemoryCredentialStore::writes() const {
    std::lock_guard l(mutex_);
    return writes_;
}
int MemoryCredentialStore::removes() const {
    std::lock_guard l(mutex_);
    return removes_;
}

std::expected<std::string, std::string> MemoryCredentialStore::read_impl(std::string_view service,
                                                                         std::string_view user) const {
    std::lock_guard l(mutex_);
    // Counted before the forced failure and the lookup, so a failed attempt still shows in
    // reads().
    ++reads_;
    if (fail_reads_) return std::unexpected(*fail_reads_);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::unexpected(std::string(no_entry_text));
    return it->second;
}

std::expected<void, std::string> MemoryCredentialStore::write_impl(std::string_view service, std::string_view user,
                                                                  std::string_view secret) const {
    std::lock_guard l(mutex_);
    ++writes_;
    if (fail_writes_) return std::unexpected(*fail_writes_);
    // An existing secret under the same service and user is replaced.
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove_impl(std::string_view service,
                                                                   std::string_view user) const {
    std::lock_guard l(mutex_);
    ++removes_;
    if (fail_removes_) return std::unexpected(*fail_removes_);
    // erase returns how many entries went, so removing the same entry twice succeeds once and then
    // gives the no-entry error.
    if (entries_.erase({std::string(service), std::string(user)}) == 0) {
        return std::unexpected(std::string(no_entry_text));
    }
    return {};
}

}  // namespace platform
