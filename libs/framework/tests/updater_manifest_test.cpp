/*
 * Checks how the text of a release manifest becomes a release and how one download entry is chosen
 * from it. Parsing answers either a release or an error text, and the selection then works on that
 * release together with an optional exact target and an ordered list of fallback names. Tests that
 * select therefore assert the parse first, since a failed result holds no release to read. The
 * tests share no state and use no network. A last test ties the key looked up in a manifest to the
 * system the program was built for.
 */
#include <gtest/gtest.h>

#include "framework/updater.hpp"
#include "platform/system.hpp"

using namespace framework::updater;

TEST(UpdaterManifest, ReadsThePlatformsForm) {
    auto r = parse_release(R"({"version":"v0.3.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://u/a","signature":"c2ln"},"windows-x86_64":{"url":"https://u/b","signature":"eA=="}}})");
    ASSERT_TRUE(r) << r.error();
    // The leading "v" is accepted when reading and does not appear in the version's text, so
    // "v0.3.0" and "0.3.0" give the same result.
    EXPECT_EQ(r->version.text(), "0.3.0");
    EXPECT_EQ(r->notes, "Fixes");
    EXPECT_EQ(r->platforms.size(), 2u);
    EXPECT_EQ(r->platforms.at("linux-x86_64").url, "https://u/a");
    EXPECT_FALSE(r->top_level);
}

TEST(UpdaterManifest, ReadsTheTopLevelFormAndUsesItForEveryPlatform) {
    auto r = parse_release(R"({"version":"0.3.0","url":"https://u/all","signature":"c2ln"})");
    ASSERT_TRUE(r) << r.error();
    // The manifest never mentions this target and the fallback list is empty, so the address can
    // only come from the top-level entry.
    auto e = select_platform(*r, std::string("windows-aarch64"), {});
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->url, "https://u/all");
}

TEST(UpdaterManifest, RefusesUnreadableManifestsWithTheReadersText) {
    struct Case {
        const char* json;
        const char* text;
    };
    // The texts are compared in full, positions included. In the first case the object ends at its
    // 16th character without a version, and that closing brace is the place reported. In the case
    // of "latest" the reader stops at the first letter, where a digit should be.
    const Case cases[] = {
        {R"({"platforms":{}})", "missing field `version` at line 1 column 16"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://u"}}})", "missing field `signature`"},
        {R"({"version":"0.3.0"})", "missing field `platforms`"},
        {R"({"version":"0.3.0","platforms":[]})", "invalid type: `platforms` must be an object"},
        {R"({"version":"latest","platforms":{}})", "unexpected character 'l' while parsing major version number"},
        {"<html>", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse_release(c.json);
        // The loop ends at the first manifest that is accepted, because a successful result has no
        // error text to compare.
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.text) << c.json;
    }
}

TEST(UpdaterManifest, ChoosesThePlatformEntryWithFallbacks) {
    auto release = parse_release(R"({"version":"0.3.0","platforms":{
        "linux-x86_64":{"url":"https://u/plain","signature":"s"},
        "linux-x86_64-appimage":{"url":"https://u/appimage","signature":"s"},
        "windows-x86_64-msi":{"url":"https://u/msi","signature":"s"}}})");
    ASSERT_TRUE(release) << release.error();
    struct Case {
        std::optional<std::string> target;
        std::vector<std::string> fallbacks;
        std::string expected;  // url, or the error text
    };
    // Without a target the first fallback found in the manifest wins. For Linux as an AppImage the
    // "-appimage" entry is tried before the plain one; for Windows the order is nsis, msi, plain,
    // and here msi is the first that exists. With a target the fallbacks are not consulted:
    // "linux-riscv64" fails although its fallback "linux-x86_64" is present.
    const Case cases[] = {
        {std::nullopt, default_fallback_platforms("linux-x86_64", true), "https://u/appimage"},
        {std::nullopt, default_fallback_platforms("linux-x86_64", false), "https://u/plain"},
        {std::nullopt, default_fallback_platforms("windows-x86_64", false), "https://u/msi"},
        {std::nullopt, default_fallback_platforms("darwin-aarch64", false),
         "None of the fallback platforms `[\"darwin-aarch64\"]` were found in the response `platforms` object"},
        {std::nullopt, default_fallback_platforms("windows-aarch64", false),
         "None of the fallback platforms `[\"windows-aarch64-nsis\", \"windows-aarch64-msi\", \"windows-aarch64\"]` "
         "were found in the response `platforms` object"},
        {std::string("linux-x86_64"), {"linux-x86_64-appimage"}, "https://u/plain"},
        {std::string("linux-riscv64"), {"linux-x86_64"},
         "the platform `linux-riscv64` was not found in the response `platforms` object"},
    };
    for (const auto& c : cases) {
        auto e = select_platform(*release, c.target, c.fallbacks);
        // Address and error text share one column, so a wrong choice and an unexpected failure
        // both show up as a plain difference between strings.
        EXPECT_EQ(e ? e->url : e.error(), c.expected);
    }
}

// The key must match what a release publishes for this build: the system's own name and a processor it knows.
TEST(UpdaterManifest, ThePlatformKeyNamesThisSystemAndItsProcessor) {
    const std::string system(platform::system_name());
    const std::string key = current_platform_key();
    // The key is the system's name, a hyphen and the processor, for example "linux-x86_64". A
    // build for a further processor needs its name added here.
    const bool known = key == system + "-x86_64" || key == system + "-aarch64" || key == system + "-i686";
    EXPECT_TRUE(known) << key;
    EXPECT_TRUE(system == "linux" || system == "windows") << system;
}
