// How a request of the window finds its file, its content type and its policy, over a small table of our own.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "framework/assets.hpp"

namespace {

// Owns the file data and the table that refers to it. The entries point into the strings in
// streams, and a deque leaves its elements in place when it grows, where a vector could move them.
// The table in turn looks into the vectors, so a copied Fixture would hold a table referring to
// the original; page() hands out a reference.
struct Fixture {
    std::deque<std::string> keys;
    std::deque<std::string> streams;
    std::vector<framework::AssetEntry> entries;
    std::vector<framework::CspHash> globals{{framework::HashKind::script, "'sha256-bundle'"}};
    std::vector<framework::CspHash> about_hashes{{framework::HashKind::script, "'sha256-inline'"}};
    std::vector<framework::DocumentHashes> documents;
    framework::AssetTable table;

    explicit Fixture(const std::map<std::string, std::string>& files) {
        for (const auto& [key, plain] : files) {
            // Sized for the worst case, so short files that grow under compression still fit.
            std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
            std::size_t size = out.size();
            // size goes in as the buffer's capacity and comes out as the number of bytes written,
            // which the resize below relies on.
            BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                  reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
            out.resize(size);
            streams.push_back(std::move(out));
            const std::string& s = streams.back();
            keys.push_back(key);
            entries.push_back({keys.back(), {reinterpret_cast<const unsigned char*>(s.data()), s.size()}, plain.size()});
        }
        documents = {{"/about.html", about_hashes}, {"/index.html", {}}};
        // Assigned last, once the vectors have their final contents; growing entries afterwards
        // could leave the table looking at released memory.
        table = {entries, globals, documents};
    }
};

// The length is given because the bytes contain zeros: built from the pointer alone, the string
// would end after 8 of its 16 bytes.
const std::string png_bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

Fixture& page() {
    // Built at first use and shared by the tests, which only read from it. The map hands the files
    // over in key order, not in the order written here.
    static Fixture f({
        {"/index.html", "<html><body><div id=\"root\"></div></body></html>"},
        {"/about.html", "<html>about</html>"},
        {"/docs/index.html", "<html>docs</html>"},
        {"/assets/index-abc.js", "console.log(1)"},
        {"/assets/index-abc.css", "body{}"},
        {"/tarnel-mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/picture.bin", png_bytes},
        {"/a b.txt", "spaced"},
    });
    return f;
}

// Has no script-src on purpose, so the document tests show that one is added to carry the hashes.
constexpr std::string_view policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

}  // namespace

TEST(AssetResolution, RequestPathsFindTheirFileTypeAndPolicy) {
    struct Case {
        std::string_view path;
        std::string_view key;
        std::string_view type;
        bool has_policy;
    };
    // The rows cover exact files, a missing ".html", folders with and without a slash, and
    // percent-encoded names. Paths that match nothing get the index page, and so do a broken
    // escape, a ".." segment and an encoded zero byte. "/picture.bin" is reported as PNG although
    // its name does not say so, which shows that the content is examined.
    const Case cases[] = {
        {"/", "/index.html", "text/html; charset=utf-8", true},
        {"", "/index.html", "text/html; charset=utf-8", true},
        {"/index.html", "/index.html", "text/html; charset=utf-8", true},
        {"/meetings", "/index.html", "text/html; charset=utf-8", true},
        {"/meetings/", "/index.html", "text/html; charset=utf-8", true},
        {"/about", "/about.html", "text/html; charset=utf-8", true},
        {"/docs/", "/docs/index.html", "text/html; charset=utf-8", true},
        {"/docs", "/docs/index.html", "text/html; charset=utf-8", true},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript; charset=utf-8", false},
        {"/assets/index-abc.js/", "/assets/index-abc.js", "text/javascript; charset=utf-8", false},
        {"/assets/index-abc.css", "/assets/index-abc.css", "text/css; charset=utf-8", false},
        {"/tarnel-mark.svg", "/tarnel-mark.svg", "image/svg+xml", false},
        {"/tarnel%2Dmark.svg", "/tarnel-mark.svg", "image/svg+xml", false},
        {"/assets%2Findex-abc.css", "/assets/index-abc.css", "text/css; charset=utf-8", false},
        {"/a%20b.txt", "/a b.txt", "text/plain; charset=utf-8", false},
        {"/picture.bin", "/picture.bin", "image/png", false},
        {"/%zz", "/index.html", "text/html; charset=utf-8", true},
        {"/assets/../tarnel-mark.svg", "/index.html", "text/html; charset=utf-8", true},
        {"/index.html%00.js", "/index.html", "text/html; charset=utf-8", true},
        {"//", "/index.html", "text/html; charset=utf-8", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("request ") + std::string(c.path));
        auto r = framework::serve_asset(page().table, c.path, policy);
        // Stops the test at the first failed request, because the lines below dereference the
        // result; the trace above names the path.
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->key, c.key);
        EXPECT_EQ(r->content_type, c.type);
        // Only the HTML documents carry a policy; scripts, styles and images are answered without
        // one.
        EXPECT_EQ(r->policy.has_value(), c.has_policy);
    }
}

TEST(AssetResolution, AnswersTheDecompressedFile) {
    auto r = framework::serve_asset(page().table, "/picture.bin", policy);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, png_bytes);
    // An unknown path is not an error: it answers with the index page's body, which leaves the
    // route to the page itself.
    r = framework::serve_asset(page().table, "/nowhere", policy);
    EXPECT_EQ(r->body, "<html><body><div id=\"root\"></div></body></html>");
}

TEST(AssetResolution, DocumentPolicyCarriesTheGlobalAndTheDocumentsOwnHashes) {
    // The index page is listed with no hashes of its own, so only the global one appears. The
    // about page gets both, the global one first.
    auto index = framework::serve_asset(page().table, "/", policy);
    EXPECT_EQ(*index->policy, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-bundle'");
    auto about = framework::serve_asset(page().table, "/about", policy);
    EXPECT_EQ(*about->policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-bundle' 'sha256-inline'");
}

TEST(AssetResolution, PolicyHashesJoinAnExistingScriptSourceAndSkipStyleHashes) {
    const framework::CspHash hashes[] = {{framework::HashKind::script, "'sha256-a'"},
                                         {framework::HashKind::style, "'sha256-style'"}};
    // The hash goes after the last existing source, and the space before the semicolon survives.
    // Nothing is added for the style hash.
    EXPECT_EQ(framework::policy_with_hashes("default-src 'self'; script-src 'self' ; img-src 'self'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-a' ; img-src 'self'");
    // An empty policy gains the directive without a leading separator, and the next line shows
    // that script-src 'self' is added even when there are no hashes.
    EXPECT_EQ(framework::policy_with_hashes("", hashes), "script-src 'self' 'sha256-a'");
    EXPECT_EQ(framework::policy_with_hashes("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

TEST(AssetResolution, DamagedStreamIsAnErrorNotACrash) {
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    // The entry claims 100 plain bytes for a 5-byte stream that does not decompress to them. The
    // request is for "/", yet the error names the stored key, so the damaged file can be found.
    const framework::AssetEntry entries[] = {{"/index.html", junk, 100}};
    framework::AssetTable table{entries, {}, {}};
    auto r = framework::serve_asset(table, "/", policy);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the stored page file /index.html is damaged");
    // With no entries even the index page is missing, so the usual fallback has nothing to answer
    // with and the result is an error.
    framework::AssetTable empty{};
    EXPECT_FALSE(framework::serve_asset(empty, "/", policy).has_value());
}
