// Signatures made by the real minisign tool, checked by the updater's verifier.
#include <gtest/gtest.h>
#include <sodium.h>

#include "framework/updater.hpp"
#include "update_fixture.hpp"

using namespace framework::updater;
using namespace update_test;

namespace {

// The tests compare the complete message, so a change to the verifier's wording has to be made
// here as well.
const char* const missing_version_text =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// The first argument is the version exactly as the trusted comment spells it, even when it cannot
// be read as a version, such as "latest".
std::string other_version_text(const std::string& signed_for, const std::string& announced) {
    return "The update was signed for version " + signed_for + " but the update endpoint announced version " +
           announced + ". The endpoint response may have been tampered with to force installing a different release.";
}

// Toggling the lowest bit is certain to change the byte and leaves the length alone. Byte 7 of the
// test payload, for example, goes from 'k' (0x6b) to 'j' (0x6a). The position must lie inside the
// string.
std::string flip_byte(std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// Replaces the signature file's line `index` (0-based) with `line`, keeping the others.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final newline does not produce an extra empty line: for "a\nb\n" the start moves from 0 to
    // 2 to 4, which is the size, and two lines result. If the last newline is absent, the rest of
    // the text forms the last line.
    while (start < file.size()) {
        auto nl = file.find('\n', start);
        lines.push_back(file.substr(start, nl - start));
        start = nl == std::string::npos ? file.size() : nl + 1;
    }
    // An index beyond the last line throws here, so a signature file with fewer lines than a test
    // assumes does not go unnoticed.
    lines.at(index) = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Expects bare newlines; text that already has carriage returns would get a second one on each
// line.
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class UpdaterSignature : public ::testing::Test {
protected:
    void SetUp() override {
        // The library answers 0 on the first call, 1 if it is already set up and a negative number
        // on failure. Since this runs before each test, 1 is a normal answer too.
        ASSERT_EQ(sodium_init() >= 0, true);
        key = MinisignKey::make(dir.path, "release");
        // An unrelated key pair, for signatures that are well formed but made by someone else.
        other_key = MinisignKey::make(dir.path, "other");
        payload = dir.path / "tarnel.AppImage";
        // The literal is split after \x7f because a hex escape takes in all hex digits that
        // follow, and the 'E' of "ELF" is one. Subtracting 1 from the size drops the terminating
        // zero while keeping the zero byte inside the payload.
        static constexpr char bytes[] = "\x7f" "ELF fake installer bytes\0\1\2";
        write_file(payload, std::string(bytes, sizeof bytes - 1));
        empty = dir.path / "empty.bin";
        write_file(empty, "");
    }
    TempDir dir;
    MinisignKey key, other_key;
    fs::path payload, empty;
};

}  // namespace

TEST_F(UpdaterSignature, AcceptsWhatMinisignSigned) {
    const auto announced = parse_version("0.3.0").value();
    struct Case {
        const char* name;
        fs::path file;
        std::string comment;
        bool legacy;
        bool crlf_lines;
    };
    // Legacy signatures cover the file's bytes directly, prehashed ones a hash of them, and both
    // must be accepted. The comments also vary the separator between fields, a tab or a space, and
    // the last case shows that "v0.3.0" counts as the announced 0.3.0.
    const Case cases[] = {
        {"prehashed", payload, "timestamp:1714557600\tfile:tarnel.AppImage\tversion:0.3.0", false, false},
        {"legacy", payload, "timestamp:1714557600\tfile:tarnel.AppImage\tversion:0.3.0", true, false},
        {"CRLF lines", payload, "version:0.3.0", false, true},
        {"empty file", empty, "version:0.3.0", false, false},
        {"empty file, legacy", empty, "version:0.3.0", true, false},
        {"v prefix in the signed version", payload, "timestamp:1 version:v0.3.0", false, false},
    };
    for (const auto& c : cases) {
        std::string sig = key.sign_raw(c.file, c.comment, c.legacy);
        if (c.crlf_lines) sig = crlf(sig);
        // The verifier expects the whole signature file encoded once more as base64, so the line
        // endings have to be changed before the encoding.
        auto r = verify_signature(key.public_key_b64, base64(sig), read(c.file), announced);
        EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    }
}

TEST_F(UpdaterSignature, RefusesWhatDoesNotVerify) {
    const auto announced = parse_version("0.3.0").value();
    const std::string data = read(payload);
    const std::string good = key.sign_raw(payload, "timestamp:1\tversion:0.3.0");
    const std::string good_legacy = key.sign_raw(payload, "timestamp:1\tversion:0.3.0", true);
    const std::string by_other = other_key.sign_raw(payload, "timestamp:1\tversion:0.3.0");
    // Same key id as ours but another key: the id line of the other key's signature with our id put back.
    std::string other_key_same_id;
    {
        auto ours = read(key.pub);
        auto pk_line = ours.substr(ours.find('\n') + 1);
        // A minisign public key decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32
        // for the key itself.
        std::string raw_ours(42, '\0');
        size_t len = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw_ours.data()), raw_ours.size(), pk_line.data(),
                          pk_line.find('\n'), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // The first line is the untrusted comment, and the second holds the signature of the file.
        auto line1 = by_other.substr(by_other.find('\n') + 1);
        line1 = line1.substr(0, line1.find('\n'));
        // This line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
        // signature.
        std::string raw_sig(74, '\0');
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw_sig.data()), raw_sig.size(), line1.data(), line1.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // Bytes 2 to 9 are the key id in both layouts. With our id in place the signature gets
        // past the comparison of ids, so it is the cryptographic check that has to refuse it.
        raw_sig.replace(2, 8, raw_ours.substr(2, 8));
        other_key_same_id = with_line(by_other, 1, base64(raw_sig));
    }
    // The key id is taken as the last word of the public key file's comment line, the form in
    // which the error message is expected to show it.
    const std::string our_id = [&] {
        auto pub = read(key.pub);
        auto line = pub.substr(0, pub.find('\n'));
        return line.substr(line.rfind(' ') + 1);
    }();
    const std::string other_id = [&] {
        auto pub = read(other_key.pub);
        auto line = pub.substr(0, pub.find('\n'));
        return line.substr(line.rfind(' ') + 1);
    }();
    // The file ends with a newline, which is cut off first. What follows the last remaining
    // newline is then the fourth line, the global signature, which covers the file's signature and
    // the trusted comment.
    const auto global_line = good.substr(0, good.size() - 1).substr(good.substr(0, good.size() - 1).rfind('\n') + 1);
    std::string flipped_global_raw(64, '\0');
    {
        size_t len = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(flipped_global_raw.data()), 64, global_line.data(),
                          global_line.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // The change is made on the decoded bytes and encoded again later. The line thus stays
        // readable base64 of the right length, and only the check of the signature can fail.
        flipped_global_raw = flip_byte(flipped_global_raw, 10);
    }

    struct Case {
        const char* name;
        std::string signature_b64;
        std::string data;
        std::optional<Version> required;
        std::string text;
    };
    // The expected texts also fix an order of checks. A signature by the other key is answered
    // with the two ids and not as a failed verification, and an edited comment is answered as such
    // although it names another version. The build part matters here: "0.3.0+evil" is refused for
    // 0.3.0. "hello" decodes as base64, so it gets as far as the check of the file's form.
    const Case cases[] = {
        {"flipped file byte", base64(good), flip_byte(data, 7), announced, "Signature verification failed"},
        {"flipped file byte, legacy", base64(good_legacy), flip_byte(data, 7), announced,
         "Signature verification failed"},
        {"edited trusted comment", base64(with_line(good, 2, "trusted comment: timestamp:1\tversion:0.4.0")), data,
         announced, "Comment signature verification failed"},
        {"flipped global signature", base64(with_line(good, 3, base64(flipped_global_raw))), data, announced,
         "Comment signature verification failed"},
        {"other key id", base64(by_other), data, announced,
         "The update was signed with key id " + other_id + ", but the configured public key has key id " + our_id +
             "."},
        {"other key with our key id", base64(other_key_same_id), data, announced, "Signature verification failed"},
        {"no signed version", key.sign(payload, "timestamp:1\tfile:tarnel.AppImage"), data, announced,
         missing_version_text},
        {"other signed version", key.sign(payload, "timestamp:1\tversion:0.2.9"), data, announced,
         other_version_text("0.2.9", "0.3.0")},
        {"signed version with a build part", key.sign(payload, "version:0.3.0+evil"), data, announced,
         other_version_text("0.3.0+evil", "0.3.0")},
        {"unreadable signed version", key.sign(payload, "version:latest"), data, announced,
         other_version_text("latest", "0.3.0")},
        {"not base64", "not base64!", data, announced,
         "The update signature could not be decoded as base64. The signature must be the content of the release's "
         "`.minisig` signature file, given as a string."},
        {"raw file instead of base64", good, data, announced,
         "The update signature could not be decoded as base64. The signature must be the content of the release's "
         "`.minisig` signature file, given as a string."},
        {"not a signature file", base64("hello\n"), data, announced,
         "The update signature is not a minisign signature file."},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(key.public_key_b64, c.signature_b64, c.data, c.required);
        // An accepted signature ends the test at once, since such a result has no error to read.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
}

TEST_F(UpdaterSignature, TheSignedVersionIsReadOnlyFromAVerifiedComment) {
    // An edited comment that names the right version must still fail on the global signature, not pass on the
    // version: the version check comes after the comment's own signature.
    const std::string sig = key.sign_raw(payload, "timestamp:1");
    // Index 2 is the trusted comment, the third line of the file. The signature of the payload
    // stays intact, so nothing but the comment's own signature stands in the way.
    auto r = verify_signature(key.public_key_b64, base64(with_line(sig, 2, "trusted comment: timestamp:1 version:0.3.0")),
                              read(payload), parse_version("0.3.0").value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Comment signature verification failed");
}

TEST_F(UpdaterSignature, WithoutTheVersionRequirementAnUnversionedSignaturePasses) {
    // Passing no version switches the requirement off; the signature of the payload is still made
    // and checked as in the other tests.
    auto r = verify_signature(key.public_key_b64, key.sign(payload, "timestamp:1"), read(payload), std::nullopt);
    EXPECT_TRUE(r) << r.error();
}

TEST(UpdaterSignatureField, ReadsTheVersionField) {
    // A field starts at the beginning of the comment or after a tab or space. The value is
    // returned as written, with its "v" if it has one. In "file:version:2" the word stands inside
    // another field's value and is not taken for the version.
    EXPECT_EQ(signed_version_field("timestamp:1\tfile:a\tversion:0.3.0"), "0.3.0");
    EXPECT_EQ(signed_version_field("version:v1.0.0 file:x"), "v1.0.0");
    EXPECT_EQ(signed_version_field("timestamp:1\tfile:version:2"), std::nullopt);
    EXPECT_EQ(signed_version_field(""), std::nullopt);
}
