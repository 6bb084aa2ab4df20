// The data folders on Linux: the XDG data folder serves as both the local and the roaming one.
#include <cstdlib>

#include "framework/app.hpp"

namespace framework {

std::expected<std::filesystem::path, std::string> App::local_data_dir() const {
    return data_dir_from_env(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), core_->identifier);
}

std::expected<std::filesystem::path, std::string> App::roaming_data_dir() const { return local_data_dir(); }

}  // namespace framework
