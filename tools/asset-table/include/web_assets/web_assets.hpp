// The page's files as built into the program (generated at build time by tools/asset-table).
// Thread safety: constant data; any thread.
#pragma once

#include <string_view>

#include "framework/assets.hpp"

namespace web_assets {

// The table of the page's files, their script hashes and each document's inline-script hashes.
const framework::AssetTable& table();

// The folder the table was generated from: the page's build output, or the built-in fallback page when the page
// was not built.
std::string_view source_folder();

}  // namespace web_assets
