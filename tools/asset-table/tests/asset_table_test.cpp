// The generated table against the folder it was generated from: nothing lost, nothing altered, hashes right.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/files.hpp"
#include "web_assets/web_assets.hpp"

namespace fs = std::filesystem;

namespace {

// Builds a hash in the form a Content-Security-Policy lists it: the 32 digest bytes become 44
// base64 characters with padding, put between 'sha256- and a closing quote.
std::string policy_hash(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The macro's length counts the terminating zero, so b64 can be read as a C string below.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

fs::path source() { return fs::path(std::string(web_assets::source_folder())); }

}  // namespace

TEST(AssetTable, EveryStoredEntryDecompressesToItsBuildFile) {
    const auto& table = web_assets::table();
    // With an empty table the loop would check nothing and the test would still pass.
    ASSERT_FALSE(table.entries.empty());
    for (const auto& entry : table.entries) {
        SCOPED_TRACE(std::string(entry.key));
        auto stored = framework::asset_get(table, entry.key);
        // Two levels are checked, the optional and then the result inside it that can carry an
        // error, because the double dereference below relies on both.
        ASSERT_TRUE(stored.has_value());
        ASSERT_TRUE(stored->has_value()) << stored->error();
        // Keys start with a slash. It is dropped because joining a path with an absolute one would
        // discard the source folder.
        auto file = support::read_file(source() / std::string(entry.key.substr(1)));
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_TRUE(**stored == *file) << "the stored bytes differ from the build file";
        EXPECT_EQ(entry.plain_size, file->size());
        // Compression can make tiny or incompressible files a little larger, so up to 15 extra
        // bytes pass.
        EXPECT_LT(entry.brotli.size(), file->size() + 16);
    }
}

TEST(AssetTable, HoldsEveryFileOfTheBuildExceptSourceMaps) {
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(source())) {
        if (!e.is_regular_file() || e.path().extension() == ".map") continue;
        // Forward slashes and the leading slash give the same spelling as the table's keys.
        on_disk.insert("/" + fs::relative(e.path(), source()).generic_string());
    }
    std::set<std::string> stored;
    for (const auto& entry : web_assets::table().entries) stored.emplace(entry.key);
    // Comparing whole sets catches a file that was lost as well as an entry that has no file.
    EXPECT_EQ(stored, on_disk);
    EXPECT_TRUE(stored.contains("/index.html"));
    EXPECT_TRUE(std::is_sorted(web_assets::table().entries.begin(), web_assets::table().entries.end(),
                               [](const auto& a, const auto& b) { return a.key < b.key; }));
}

TEST(AssetTable, StoredScriptHashesAreTheSha256OfEachScript) {
    // sodium_init answers 1 when the library is already set up, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    const auto& table = web_assets::table();
    std::set<std::string> expected;
    for (const auto& entry : table.entries) {
        if (!entry.key.ends_with(".js")) continue;
        auto plain = framework::asset_get(table, entry.key);
        expected.insert(policy_hash(**plain));
    }
    ASSERT_FALSE(expected.empty()) << "the page always has a script bundle";
    std::set<std::string> stored;
    for (const auto& h : table.global_hashes) {
        EXPECT_EQ(h.kind, framework::HashKind::script);
        // 8 characters of prefix with its quote, 44 of base64 and the closing quote make 53.
        EXPECT_EQ(h.value.size(), 53u) << h.value;
        stored.emplace(h.value);
    }
    EXPECT_EQ(stored, expected);
}

TEST(AssetTable, StartDocumentHasNoInlineScriptHashesAndGetsTheGlobalOnes) {
    const auto& table = web_assets::table();
    auto hashes = framework::script_hashes(table, "/index.html");
    EXPECT_EQ(hashes.size(), table.global_hashes.size());
    auto served = framework::serve_asset(table, "/", "default-src 'self'");
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->key, "/index.html");
    ASSERT_TRUE(served->policy.has_value());
    for (const auto& h : table.global_hashes) {
        EXPECT_NE(served->policy->find(h.value), std::string::npos) << *served->policy;
    }
}

TEST(AssetTable, StartDocumentReferencesOnlyStoredFiles) {
    auto html = framework::asset_get(web_assets::table(), "/index.html");
    ASSERT_TRUE(html && *html);
    for (std::string attr : {"src=\"", "href=\""}) {
        // The search goes on one character after the last match, so it moves forward until find
        // gives npos.
        for (std::size_t pos = (*html)->find(attr); pos != std::string::npos; pos = (*html)->find(attr, pos + 1)) {
            auto start = pos + attr.size();
            auto ref = (*html)->substr(start, (*html)->find('"', start) - start);
            EXPECT_NE(framework::find_asset(web_assets::table(), ref), nullptr) << ref;
        }
    }
}
