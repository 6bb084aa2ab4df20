// The data folders on Windows: the user's known folders LocalAppData and RoamingAppData, each joined with the
// identifier. The system's wide path is kept as it is, so a user name beyond ASCII reaches the path unchanged.
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include "framework/app.hpp"

namespace framework {
namespace {

std::expected<std::filesystem::path, std::string> known_folder(const KNOWNFOLDERID& id, const std::string& identifier) {
    wchar_t* found = nullptr;
    // No flag: the folder is neither created nor redirected here; one the system cannot give is "unknown path".
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &found);
    std::filesystem::path folder;
    if (SUCCEEDED(hr) && found && *found) folder = found;
    CoTaskMemFree(found);
    if (folder.empty() || !folder.is_absolute()) return std::unexpected(std::string(unknown_path_text));
    return folder / identifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> App::local_data_dir() const {
    return known_folder(FOLDERID_LocalAppData, core_->identifier);
}

std::expected<std::filesystem::path, std::string> App::roaming_data_dir() const {
    return known_folder(FOLDERID_RoamingAppData, core_->identifier);
}

}  // namespace framework
