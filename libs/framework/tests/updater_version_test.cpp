/*
 * Feeds literal texts to parse_version and checks the result through compare_versions, text() or
 * the error. The helper v parses a text and records a failure at once if it is refused, so the
 * ordering and text tests can use its result directly. The refusal test calls parse_version
 * itself, because there an error is the expected outcome.
 */
#include <gtest/gtest.h>

#include "framework/updater.hpp"

using namespace framework::updater;

namespace {

Version v(const char* text) {
    auto r = parse_version(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
    // A refused text becomes a default Version, so the test goes on after the recorded failure
    // instead of reading a missing value.
    return r.value_or(Version{});
}

}  // namespace

TEST(UpdaterVersion, OrdersBySemanticVersioningPrecedence) {
    struct Case {
        const char* newer;
        const char* older;
    };
    const Case cases[] = {
        {"0.2.0", "0.2.0-beta.7"},          // a release orders after its pre-releases
        {"0.2.0-beta.7", "0.2.0-beta.6"},
        {"0.2.0-beta.10", "0.2.0-beta.7"},  // numeric identifiers compare as numbers, not text
        {"0.2.0-beta.7", "0.2.0-alpha.30"},
        {"0.2.0-beta", "0.2.0-7"},          // alphanumeric after numeric
        {"0.2.0-beta.7.1", "0.2.0-beta.7"}, // more identifiers after equal ones
        {"0.2.1-beta.1", "0.2.0"},
        {"0.10.0", "0.9.9"},
        {"1.0.0", "0.99.99"},
        {"0.2.0-beta.18446744073709551616", "0.2.0-beta.9"},  // beyond 64 bits still orders
    };
    // Each pair is compared both ways round, so a comparison that answers "greater" whatever the
    // order of its arguments fails here.
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(v(c.newer), v(c.older)), std::strong_ordering::greater) << c.newer << " > " << c.older;
        EXPECT_EQ(compare_versions(v(c.older), v(c.newer)), std::strong_ordering::less) << c.older << " < " << c.newer;
    }
}

TEST(UpdaterVersion, BuildPartAndPrefixDoNotChangePrecedence) {
    EXPECT_EQ(compare_versions(v("0.2.0-beta.7+abc"), v("0.2.0-beta.7")), std::strong_ordering::equal);
    EXPECT_EQ(compare_versions(v("v0.2.0-beta.7"), v("0.2.0-beta.7")), std::strong_ordering::equal);
}

TEST(UpdaterVersion, NormalizedTextDropsThePrefix) {
    EXPECT_EQ(v("v0.3.0").text(), "0.3.0");
    EXPECT_EQ(v("0.2.0-beta.7+build.5").text(), "0.2.0-beta.7+build.5");
}

TEST(UpdaterVersion, RefusesMalformedVersions) {
    for (const char* bad : {"", "v", "0.2", "0.2.x", "00.2.0", "0.2.0-", "0.2.0-beta..7", "0.2.0-beta.07", "0.2.0 ",
                            "V0.2.0", "vv0.2.0", "0.2.0+", "1.2.3.4"}) {
        auto r = parse_version(bad);
        EXPECT_FALSE(r.has_value()) << '"' << bad << '"';
        if (!r) {
            // A refusal must also carry a text that can be shown.
            EXPECT_FALSE(r.error().empty());
        }
    }
}
