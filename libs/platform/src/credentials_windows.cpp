// The credential store on Windows: the Credential Manager, one generic credential per entry, named
// "<user>.<service>", with the user name beside it and the secret as UTF-16 without a terminator. Every call
// is one call into the Credential Manager, which is local and does not prompt, so no time limit applies.
#include <windows.h>
#include <wincred.h>

#include "platform/credentials.hpp"
#include "windows_text.hpp"

namespace platform {

namespace {

namespace wt = windows_text;

std::wstring wide(std::string_view utf8) {
    const std::u16string units = wt::to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

std::string last_error_text() { return wt::credential_error_text(::GetLastError()); }

class CredentialManagerStore final : public CredentialStore {
protected:
    std::expected<std::string, std::string> read_impl(std::string_view service, std::string_view user) const override {
        const std::wstring target = wide(wt::credential_target(service, user));
        PCREDENTIALW found = nullptr;
        if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::unexpected(last_error_text());
        const std::string blob(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
        ::CredFree(found);
        return wt::secret_from_blob(blob);
    }

    std::expected<void, std::string> write_impl(std::string_view service, std::string_view user,
                                                std::string_view secret) const override {
        std::wstring target = wide(wt::credential_target(service, user));
        std::wstring user_name = wide(user);
        std::wstring comment = wide(wt::credential_comment);
        std::string blob = wt::blob_from_secret(secret);
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.Comment = comment.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        credential.Persist = CRED_PERSIST_ENTERPRISE;
        credential.UserName = user_name.data();
        const bool ok = ::CredWriteW(&credential, 0);
        const DWORD error = ok ? 0 : ::GetLastError();
        // The secret's copy is not left behind in freed memory.
        ::SecureZeroMemory(blob.data(), blob.size());
        if (!ok) return std::unexpected(wt::credential_error_text(error));
        return {};
    }

    std::expected<void, std::string> remove_impl(std::string_view service, std::string_view user) const override {
        const std::wstring target = wide(wt::credential_target(service, user));
        if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(last_error_text());
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store(SecretServiceOptions) {
    return std::make_shared<CredentialManagerStore>();
}

}  // namespace platform
