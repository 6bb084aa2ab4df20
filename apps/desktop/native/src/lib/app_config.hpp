// The application configuration: the fixed record handed to the framework at start. Built from constants (and
// the build settings TARNEL_UPDATE_ENDPOINT / TARNEL_UPDATE_PUBLIC_KEY, CMake cache variables); nothing is read
// from a file at run time.
//
// Errors: `build_app_context` throws only when a constant is malformed (the version); start-up turns that into
// exit code 101. Thread safety: `app_config()` is immutable and may be read from any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "framework/host.hpp"
#include "framework/permissions.hpp"
#include "framework/updater.hpp"

namespace lib {

struct AppConfig {
    // Identity and package information.
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string package_name;
    std::string company;

    framework::WindowSettings window;

    // The page's content security policy; the host adds the script hashes when it serves a document.
    std::string content_security_policy;
    // Our own scheme for the page (never the deep-link scheme).
    std::string asset_scheme;

    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> external_programs;

    std::string update_endpoint;
    std::string update_public_key;  // base64 of a minisign public-key file, 152 characters
    bool require_signed_version = true;

    // The capability of window "main", as granted.
    std::vector<std::string> main_window_permissions;
};

const AppConfig& app_config();

// What start-up hands the framework: the configuration, the parsed version, the page's files, the permission
// table of window "main" and the updater settings.
struct AppContext {
    const AppConfig* config = nullptr;
    framework::updater::Version version;
    const framework::AssetTable* assets = nullptr;
    framework::Permissions permissions;
    framework::updater::Settings updater;
};

// Called once, on the start-up thread. Throws std::runtime_error when the configured version is malformed.
AppContext build_app_context(const framework::AssetTable& assets);

// The host's settings derived from the configuration.
framework::HostSettings host_settings(const AppContext& context, bool automation);

}  // namespace lib
