// The signature check of the Windows build (its own build of libsodium), against signatures that the minisign
// tool made once: the Linux tests make fresh ones with the tool itself, which does not run under wine. The key,
// the installer bytes and the three signatures (the default pre-hashed one, the legacy one, and one without a
// signed version) belong together.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/updater.hpp"

using namespace framework::updater;

namespace {

const std::string public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDhCRkU2RkI2MDA3ODNGQwpSV1Q4Z3dkZysrYS8ySVhyUHA4L1VUU2di"
    "VnBDQStSYzA2TFkwaUVsTDVSeURkVmlraDc2QWxrRwo=";
// The signatures cover exactly these bytes, the closing newline included. Any edit here makes both
// tests' accepted cases fail until all three signatures are made again with the key that belongs
// to public_key.
const std::string installer = "MZ stand-in installer bytes\n";
// Trusted comment "timestamp:1700000000\tversion:0.3.0".
const std::string hashed =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVUOGd3ZGcrK2EvMkZpWE55ZTVDV3RjaDI1"
    "T2dvT0pPNm5nS0dMWWpRNytsY053c3Z6ODUyNkljdWJ5c2hCSThVcFdhZjZGZDg5RVJnSktyOGIxSmhTb09kMjZuWllIdGc0PQp0cnVzdGVk"
    "IGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzAwMDAwMDAwCXZlcnNpb246MC4zLjAKZlJab1BJQUgwUEQ4RTV5Z0k3b09SQzBCWitHRFU0N29wbG5F"
    "bjk0U201WndoNUZjQ2QzL3ZMekVvRitXUk0ybHVPcmJiajFINDY0SGhTTXhlY3h2RFE9PQo=";
const std::string legacy =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUldUOGd3ZGcrK2EvMk5oRkJpdjlWSGJHazNo"
    "VzJtU1JJanlkd3JEWmxYTzM3YTUxU1F3V2Z1TjBibWVicDdBSi8wT1BvajI2TTJnT1Mvb2JRYzNETno1TUhTSnpZMUpLOWdJPQp0cnVzdGVk"
    "IGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzAwMDAwMDAwCXZlcnNpb246MC4zLjAKNlI5NU0xOHlWZUpqK3hQdU1kbGhxeDY2SFVIdkNWVWU1Tkoy"
    "TVcyejJNeW9oZE9jb09WV0N5bzZpWU0vcmhhdmFPNmFGd0RIekVESCtIRTM4MTdnQVE9PQo=";
// Trusted comment "timestamp:1700000000".
const std::string without_version =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVUOGd3ZGcrK2EvMkZpWE55ZTVDV3RjaDI1"
    "T2dvT0pPNm5nS0dMWWpRNytsY053c3Z6ODUyNkljdWJ5c2hCSThVcFdhZjZGZDg5RVJnSktyOGIxSmhTb09kMjZuWllIdGc0PQp0cnVzdGVk"
    "IGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzAwMDAwMDAwCmk5NmN6Vkk0VUhDeVhKcWM4eFp6djdaS21odEZrVXVmVW9uVGltRGNXNXdaVGJkK0lx"
    "Y3ZOelRVQVI3TWRWUWxmZzNzdXUzcGxzaFBDZmNvdWNwNENRPT0K";

// Works on its own copy, so the shared installer constant stays intact for the other cases. XOR
// with 1 toggles the lowest bit, so the byte is sure to differ: at index 5 of the installer text,
// 'a' (0x61) becomes '`' (0x60). The index must be below the string's size, as operator[] does not
// check it.
std::string flip_byte(std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

}  // namespace

TEST(SignatureWindows, AcceptsTheToolsSignaturesOfTheAnnouncedVersion) {
    const auto announced = parse_version("0.3.0").value();
    for (const auto* signature : {&hashed, &legacy}) {
        auto r = verify_signature(public_key, *signature, installer, announced);
        EXPECT_TRUE(r) << (r ? "" : r.error());
    }
    // With nullopt no version is demanded, so a signature that names none is accepted; the same
    // signature is refused in the next test once 0.3.0 is announced.
    EXPECT_TRUE(verify_signature(public_key, without_version, installer, std::nullopt));
}

TEST(SignatureWindows, RefusesChangedBytesAndAnotherOrNoSignedVersion) {
    struct Case {
        const char* name;
        // A reference is enough, since the signatures are constants of this file that outlive the
        // table; the data is held by value because some cases build it from temporaries.
        const std::string& signature;
        std::string data;
        std::string version;
        // The whole error text is compared, so a case that is refused for a different reason than
        // the intended one fails too. In the two version cases the bytes are unchanged, which
        // leaves the version as the only ground for refusal.
        std::string text;
    } cases[] = {
        {"flipped byte", hashed, flip_byte(installer, 5), "0.3.0", "Signature verification failed"},
        {"flipped byte, legacy", legacy, flip_byte(installer, 5), "0.3.0", "Signature verification failed"},
        {"bytes cut short", hashed, installer.substr(0, installer.size() - 1), "0.3.0", "Signature verification failed"},
        {"another announced version", hashed, installer, "0.3.1",
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.3.1. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"no signed version", without_version, installer, "0.3.0",
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(public_key, c.signature, c.data, parse_version(c.version).value());
        // Stops at the first signature that is wrongly accepted, because a successful result holds
        // no error for the next line to read.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
}
