// The Credential Manager store, against the real Credential Manager (wine's under CTest's emulator).
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/credentials.hpp"
#include "under_wine.hpp"

namespace {

// Exercises the credential store by writing, reading and removing real entries, and checks the
// stored form by going past the store to the Windows credential functions. Entries outlive the
// process, so each test uses a user name of its own and removes what it stored at the end. The
// store and the direct calls meet at the target name, which is the user, a dot and the service.
// Direct reads show which bytes a write produces, and direct writes put in blobs that the store
// must refuse to decode.
constexpr const char* service = "tarnel-desktop-test";

// The process id and the tick count keep entries left by an earlier or parallel run from being
// mistaken for this one's; the prefix separates the tests, as in "form-1234-567890".
std::string unique_user(const char* what) {
    return std::string(what) + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
}

std::string user_limit_text() { return "Attribute 'user' is longer than platform limit of 513 chars"; }
// The limit of 2560 counts bytes of UTF-16, which is 1,280 units of two bytes each.
std::string secret_limit_text() {
    return "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
}

// Writes a generic credential directly, as another program could, with any blob.
void plant(const std::wstring& target, const std::string& blob) {
    // Fields not set below stay zero, so the entry has no user name, comment or attributes. The
    // casts are needed because the structure's pointers are not const, though CredWriteW only
    // reads through them.
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<wchar_t*>(target.c_str());
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // ASSERT needs a function returning void, and on failure it leaves only plant; the calling
    // test goes on.
    ASSERT_TRUE(::CredWriteW(&c, 0)) << ::GetLastError();
}

// Widens byte by byte, which is right for ASCII only; a multi-byte UTF-8 character would come out
// as several wrong ones.
std::wstring wide_ascii(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class CredentialManager : public ::testing::Test {
protected:
    std::shared_ptr<platform::CredentialStore> store_ = platform::system_credential_store();
};

TEST_F(CredentialManager, WrittenTextReadsBackExactlyAndIsReplacedByTheNextWrite) {
    const std::string user = unique_user("round-trip");
    const std::string texts[] = {
        "token-abc.123",
        "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9D\x84\x9E",  // Latin-1, CJK, a surrogate pair
        "",
        " spaces kept \n",
    };
    // Nothing is removed between rounds, so from the second text on each write replaces an
    // existing entry. The empty text must read back as an empty value, not as a missing entry.
    for (const auto& text : texts) {
        ASSERT_TRUE(store_->write(service, user, text));
        auto read = store_->read(service, user);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, text);
    }
    EXPECT_TRUE(store_->remove(service, user));
}

TEST_F(CredentialManager, StoredFormIsAGenericEnterpriseCredentialNamedUserDotService) {
    const std::string user = unique_user("form");
    ASSERT_TRUE(store_->write(service, user, "s\xC3\xA9"));
    PCREDENTIALW c = nullptr;
    const std::wstring target = wide_ascii(user + "." + service);
    // CredReadW allocates one block that holds the structure and everything it points to, so all
    // checks on c come before CredFree.
    ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) << ::GetLastError();
    EXPECT_EQ(c->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(std::wstring(c->UserName), wide_ascii(user));
    EXPECT_EQ(c->AttributeCount, 0u);
    EXPECT_TRUE(c->Comment && *c->Comment);
    // UTF-16 little-endian, no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize),
              std::string("s\0\xE9\0", 4));
    ::CredFree(c);
    EXPECT_TRUE(store_->remove(service, user));
}

TEST_F(CredentialManager, MissingEntryAndDeletion) {
    const std::string user = unique_user("missing");
    EXPECT_EQ(store_->read(service, user).error(), platform::no_entry_text);
    EXPECT_EQ(store_->remove(service, user).error(), platform::no_entry_text);

    ASSERT_TRUE(store_->write(service, user, "t"));
    ASSERT_TRUE(store_->remove(service, user));
    EXPECT_EQ(store_->read(service, user).error(), platform::no_entry_text);
    EXPECT_EQ(store_->remove(service, user).error(), platform::no_entry_text);
    // Another service's entry of the same user name is another credential.
    ASSERT_TRUE(store_->write("tarnel-other-test", user, "o"));
    EXPECT_EQ(store_->read(service, user).error(), platform::no_entry_text);
    EXPECT_TRUE(store_->remove("tarnel-other-test", user));
}

TEST_F(CredentialManager, LimitsAtTheirEdgesAndAFailedWriteKeepsTheOldValue) {
    // A user name of exactly 513 bytes is stored; 514 is refused for every operation.
    std::string user = unique_user("limit");
    // Pads to exactly 513 bytes whatever the length of the unique part; a 30-byte name gets 483
    // more. With the dot and the 19-character service the target is 533 characters long, well over
    // what Wine can keep.
    user += std::string(513 - user.size(), 'u');
    auto edge = store_->write(service, user, "edge");
    if (under_wine()) {
        // Wine keeps each credential as a registry key named after its target, and key names end at 255
        // characters: a target over 247 reaches the store and fails there, not at our limit.
        ASSERT_FALSE(edge);
        EXPECT_EQ(edge.error(), platform::no_entry_text);
    } else {
        ASSERT_TRUE(edge) << "513-byte user: " << edge.error();
        EXPECT_EQ(*store_->read(service, user), "edge");
        EXPECT_TRUE(store_->remove(service, user));
    }
    const std::string long_user = user + "u";
    // These three checks stand outside the Wine branch: at 514 bytes the limit text is expected
    // there too, not the failure from Wine's store.
    EXPECT_EQ(store_->write(service, long_user, "x").error(), user_limit_text());
    EXPECT_EQ(store_->read(service, long_user).error(), user_limit_text());
    EXPECT_EQ(store_->remove(service, long_user).error(), user_limit_text());

    // A secret of 1,280 UTF-16 units is stored whole; 1,281 is refused and the earlier value stays.
    const std::string secret_user = unique_user("secret-limit");
    std::string pairs;
    for (int i = 0; i < 640; ++i) pairs += "\xF0\x9D\x84\x9E";  // 640 surrogate pairs = 1,280 units
    // Each pair takes four bytes in UTF-8 and two units in UTF-16, so this secret fills the limit
    // exactly: 640 × 2 × 2 = 2,560 bytes.
    ASSERT_TRUE(store_->write(service, secret_user, pairs));
    EXPECT_EQ(*store_->read(service, secret_user), pairs);
    // Only 1,280 bytes as UTF-8 but 2,560 as UTF-16, so together with the next line it shows that
    // the limit applies to the encoded form: one more letter makes 2,562.
    ASSERT_TRUE(store_->write(service, secret_user, std::string(1280, 'k')));
    EXPECT_EQ(store_->write(service, secret_user, std::string(1281, 'k')).error(), secret_limit_text());
    EXPECT_EQ(store_->write(service, secret_user, pairs + "x").error(), secret_limit_text());
    // Both refused writes must have left the entry untouched, so the last accepted value is still
    // there.
    EXPECT_EQ(*store_->read(service, secret_user), std::string(1280, 'k'));
    EXPECT_TRUE(store_->remove(service, secret_user));
}

TEST_F(CredentialManager, ASecretThatIsNotUtf16TextIsRefusedOnRead) {
    const std::string user = unique_user("not-text");
    const std::wstring target = wide_ascii(user + "." + service);
    // The blobs are raw little-endian bytes. Three bytes cannot be split into whole units; 3D D8
    // is the high surrogate D83D with nothing after it; the last is DD1E before D834, a valid pair
    // in the wrong order.
    struct Case {
        const char* name;
        std::string blob;
    } cases[] = {
        {"odd length", std::string("a\0b", 3)},
        {"lone high surrogate", std::string("\x3D\xD8", 2)},
        {"low surrogate first", std::string("\x1E\xDD\x34\xD8", 4)},
    };
    for (const auto& c : cases) {
        // The target is the same each time, so every blob replaces the one before and a single
        // remove at the end is enough.
        plant(target, c.blob);
        auto read = store_->read(service, user);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), platform::not_utf8_text) << c.name;
    }
    // Removal must work even though the secret left in the entry cannot be read as text.
    EXPECT_TRUE(store_->remove(service, user));
}

}  // namespace
