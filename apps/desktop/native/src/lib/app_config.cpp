#include "lib/app_config.hpp"

#include <stdexcept>
#include <string_view>

#include "lib/commands.hpp"

// Build settings from CMake cache variables (TARNEL_UPDATE_ENDPOINT, TARNEL_UPDATE_PUBLIC_KEY).
#ifndef TARNEL_UPDATE_ENDPOINT
#error "TARNEL_UPDATE_ENDPOINT must be set by the build"
#endif
#ifndef TARNEL_UPDATE_PUBLIC_KEY
#error "TARNEL_UPDATE_PUBLIC_KEY must be set by the build"
#endif

namespace lib {

namespace {

// The page's policy before the host adds script-src. The page's browser tests read this very line
// (apps/desktop/tests/browser/policy.mjs) so that Chromium loads the page under the same policy: keep it one raw
// string literal with this name.
constexpr std::string_view content_security_policy =
    R"csp(default-src 'self'; connect-src 'none'; img-src 'self'; style-src 'self' 'unsafe-inline')csp";

}  // namespace

const AppConfig& app_config() {
    // Never destroyed: a task still running when the program ends (the start-up update check, a second after a
    // window that closed at once) may read it while the static destructors run.
    static const AppConfig& config = *new AppConfig([] {
        AppConfig c;
        c.product_name = "Tarnel";
        c.version = "0.2.0-beta.7";
        c.identifier = "dev.ombrel.tarnel";
        c.description = "Crash-safe cross-platform Tarnel recorder";
        c.package_name = "tarnel-desktop";
        c.company = "ombrel";

        c.window.label = "main";
        c.window.title = "Tarnel for Tovani";
        c.window.start_document = "index.html";
        c.window.width = 1180;
        c.window.height = 820;
        c.window.min_width = 760;
        c.window.min_height = 600;
        c.window.light_theme = true;

        // The bridge is a script-message handler, not a URL, and local files are never served: the page may
        // connect nowhere and load images only from its own origin. The host adds script-src with the bundle's
        // hash when it serves a document.
        c.content_security_policy = std::string(content_security_policy);
        c.asset_scheme = "tarnel-app";

        c.deep_link_schemes = {"tarnel"};
        c.external_programs = {"binaries/ffmpeg"};

        c.update_endpoint = TARNEL_UPDATE_ENDPOINT;
        c.update_public_key = TARNEL_UPDATE_PUBLIC_KEY;
        c.require_signed_version = true;

        c.main_window_permissions = {"core:default", "global-shortcut:allow-register",
                                     "global-shortcut:allow-unregister-all", "opener:allow-reveal-item-in-dir",
                                     "updater:default"};
        return c;
    }());
    return config;
}

AppContext build_app_context(const framework::AssetTable& assets) {
    const AppConfig& config = app_config();
    auto version = framework::updater::parse_version(config.version);
    if (!version) throw std::runtime_error("the configured version " + config.version + " is invalid: " + version.error());
    AppContext context;
    context.config = &config;
    context.version = std::move(*version);
    context.assets = &assets;
    context.permissions = command_permissions();
    context.updater.endpoints = {config.update_endpoint};
    context.updater.public_key = config.update_public_key;
    context.updater.require_signed_version = config.require_signed_version;
    return context;
}

framework::HostSettings host_settings(const AppContext& context, bool automation) {
    framework::HostSettings s;
    s.identifier = context.config->identifier;
    s.product_name = context.config->product_name;
    s.window = context.config->window;
    s.asset_scheme = context.config->asset_scheme;
    s.policy = context.config->content_security_policy;
    s.assets = context.assets;
    s.deep_link_schemes = context.config->deep_link_schemes;
    s.automation = automation;
    return s;
}

}  // namespace lib
