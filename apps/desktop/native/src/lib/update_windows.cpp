// Windows' install of a release: the installer replaces the program's files; it runs on its own, and the program
// ends for it.
#include "framework/updater.hpp"
#include "lib/update_os.hpp"

namespace lib::os {

namespace updater = framework::updater;

std::expected<std::filesystem::path, std::string> install_target() { return updater::windows_temp_folder(); }

std::expected<void, std::string> install_release(const std::filesystem::path& target, std::string_view bytes) {
    if (auto started = updater::start_windows_installer(bytes, target); !started)
        return std::unexpected(started.error());
    return {};
}

std::expected<void, std::string> hand_over(const std::filesystem::path&) { updater::end_for_installer(); }

}  // namespace lib::os
