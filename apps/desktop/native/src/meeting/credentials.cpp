/*
 * Keeps the program's tokens in a credential store, one entry per user name under a single
 * service. The token functions go through `credential_entry`, which checks the name and ties the
 * entry to the store in force, and then do one operation on it. That store is a process-wide
 * pointer behind a mutex, filled at first use unless one was set earlier.
 */
#include "meeting/credentials.hpp"

#include <mutex>

namespace meeting {

namespace {

std::mutex store_mutex;  // guards installed_store
std::shared_ptr<platform::CredentialStore> installed_store;

}  // namespace

// Id "42" gives "meeting-token:42"; with another prefix, tokens already saved would no longer be
// found.
std::string meeting_token_user(std::string_view meeting_id) { return "meeting-token:" + std::string(meeting_id); }

std::shared_ptr<platform::CredentialStore> credential_store() {
    std::lock_guard l(store_mutex);
    // Made under the lock, so two first callers get the same store.
    if (!installed_store) installed_store = platform::system_credential_store();
    return installed_store;
}

void set_credential_store(std::shared_ptr<platform::CredentialStore> store) {
    std::lock_guard l(store_mutex);
    // Null brings the system's store back at the next use; entries made earlier keep the store
    // they hold.
    installed_store = std::move(store);
}

std::expected<CredentialEntry, std::string> credential_entry(std::string user) {
    // Only the user name is checked here, before any secret is known.
    if (auto ok = platform::check_credential_limits(user); !ok) return std::unexpected(ok.error());
    CredentialEntry entry;
    entry.store_ = credential_store();
    entry.user_ = std::move(user);
    return entry;
}

std::expected<std::string, std::string> CredentialEntry::read() const {
    return store_->read(credential_service, user_);
}

std::expected<void, std::string> CredentialEntry::write(std::string_view secret) const {
    return store_->write(credential_service, user_, secret);
}

std::expected<void, std::string> CredentialEntry::remove() const { return store_->remove(credential_service, user_); }

std::optional<std::string> read_device_token() {
    auto entry = credential_entry(device_token_user);
    if (!entry) return std::nullopt;
    auto token = entry->read();
    // A missing token and a failing store look the same to the caller.
    if (!token) return std::nullopt;
    return std::move(*token);
}

std::expected<void, std::string> write_device_token(std::string_view token) {
    auto entry = credential_entry(device_token_user);
    if (!entry) return std::unexpected(entry.error());
    return entry->write(token);
}

std::expected<void, std::string> save_meeting_token(std::string_view meeting_id, std::string_view token) {
    auto entry = credential_entry(meeting_token_user(meeting_id));
    if (!entry) return std::unexpected(entry.error());
    return entry->write(token);
}

void delete_meeting_credential(std::string_view meeting_id) {
    if (auto entry = credential_entry(meeting_token_user(meeting_id))) (void)entry->remove();
}

}  // namespace meeting
