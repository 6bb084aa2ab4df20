// The application configuration's values and the context built from it.
#include <gtest/gtest.h>

#include "lib/app_config.hpp"
#include "lib/commands.hpp"

// The expected values are spelled out here, so changing one of them in app_config() means changing
// this test too.
TEST(AppConfig, IdentityWindowAndSchemesHaveTheirConfiguredValues) {
    const auto& c = lib::app_config();
    EXPECT_EQ(c.product_name, "Tarnel");
    EXPECT_EQ(c.version, "0.2.0-beta.7");
    EXPECT_EQ(c.identifier, "dev.ombrel.tarnel");
    EXPECT_EQ(c.package_name, "tarnel-desktop");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Tarnel for Tovani");
    EXPECT_EQ(c.window.start_document, "index.html");
    EXPECT_EQ(c.window.width, 1180);
    EXPECT_EQ(c.window.height, 820);
    EXPECT_EQ(c.window.min_width, 760);
    EXPECT_EQ(c.window.min_height, 600);
    EXPECT_TRUE(c.window.light_theme);
    // The whole list is compared, so a second scheme fails the test just as a missing one does.
    EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"tarnel"});
    // The page's own scheme must never be the deep-link scheme.
    EXPECT_NE(c.asset_scheme, "tarnel");
    EXPECT_EQ(c.external_programs, std::vector<std::string>{"binaries/ffmpeg"});
}

// The policy is split by hand, so that the names and order of its directives are checked apart
// from their sources.
TEST(AppConfig, PolicyHasItsFourDirectivesInOrderAndNoScriptSource) {
    const auto& policy = lib::app_config().content_security_policy;
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < policy.size()) {
        // A directive runs up to the next "; " or to the end of the text. In "a b; c d" the first
        // search gives 3, so "a b" is cut out and the next start is 5; the second search finds
        // nothing, and "c d" is the last.
        std::size_t end = policy.find("; ", start);
        std::string directive = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The name is what stands before the first space; a directive without a space is taken
        // whole.
        names.push_back(directive.substr(0, directive.find(' ')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "style-src"}));
    // The closing "; " belongs to the check: it proves that 'self' is the only source of
    // default-src.
    EXPECT_TRUE(policy.starts_with("default-src 'self'; "));
    EXPECT_NE(policy.find("img-src 'self'"), std::string::npos);
    EXPECT_TRUE(policy.ends_with("style-src 'self' 'unsafe-inline'"));
    // With no script-src, a browser applies default-src to scripts, so they are limited to 'self'.
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
    EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos);
}

TEST(AppConfig, UpdaterSettingsAreHttpsWithASignedVersionAndAMinisignKey) {
    const auto& c = lib::app_config();
    EXPECT_TRUE(c.update_endpoint.starts_with("https://"));
    EXPECT_TRUE(c.update_endpoint.ends_with("/downloads/latest.json"));
    // This pins the length of the key's text, not its content.
    EXPECT_EQ(c.update_public_key.size(), 152u);
    EXPECT_TRUE(c.require_signed_version);
    EXPECT_EQ(c.main_window_permissions,
              (std::vector<std::string>{"core:default", "global-shortcut:allow-register",
                                        "global-shortcut:allow-unregister-all", "opener:allow-reveal-item-in-dir",
                                        "updater:default"}));
}

// Follows the configured values into the context, then from the context into the host settings.
TEST(AppConfig, ContextCarriesTheParsedVersionAssetsPermissionsAndUpdater) {
    framework::AssetTable assets{};
    auto context = lib::build_app_context(assets);
    EXPECT_EQ(context.version.text(), "0.2.0-beta.7");
    auto release = framework::updater::parse_version("0.2.0");
    auto older = framework::updater::parse_version("0.2.0-beta.6");
    // A release ranks above its own pre-releases, and beta.6 ranks below beta.7, so the context's
    // version must fall strictly between these two.
    EXPECT_EQ(framework::updater::compare_versions(*release, context.version), std::strong_ordering::greater);
    EXPECT_EQ(framework::updater::compare_versions(*older, context.version), std::strong_ordering::less);
    // Addresses are compared: the context refers to the caller's table, which must therefore
    // outlive it.
    EXPECT_EQ(context.assets, &assets);
    EXPECT_EQ(context.updater.endpoints, std::vector<std::string>{lib::app_config().update_endpoint});
    EXPECT_TRUE(context.updater.require_signed_version);
    // The command and the window label are the same in both calls; only the content's origin turns
    // the answer from allowed to refused.
    EXPECT_TRUE(context.permissions.decide("meeting_start", {"main", framework::Content::local}).allowed());
    EXPECT_FALSE(context.permissions.decide("meeting_start", {"main", framework::Content::remote}).allowed());
    EXPECT_TRUE(context.permissions.decide("plugin:event|listen", {"main", framework::Content::local}).allowed());

    // The `true` passed here is what `automation` must show below.
    auto host = lib::host_settings(context, true);
    EXPECT_EQ(host.identifier, "dev.ombrel.tarnel");
    EXPECT_EQ(host.window.title, "Tarnel for Tovani");
    EXPECT_EQ(host.assets, &assets);
    EXPECT_TRUE(host.automation);
}
