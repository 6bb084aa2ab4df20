// Linux's install of a release: the new executable replaces the running one, which then restarts in place.
#include "framework/updater.hpp"
#include "lib/update_os.hpp"

namespace lib::os {

namespace updater = framework::updater;

std::expected<std::filesystem::path, std::string> install_target() { return updater::install_target(); }

std::expected<void, std::string> install_release(const std::filesystem::path& target, std::string_view bytes) {
    return updater::install_executable(target, bytes);
}

std::expected<void, std::string> hand_over(const std::filesystem::path& target) {
    return updater::restart(target, updater::own_arguments());
}

}  // namespace lib::os
