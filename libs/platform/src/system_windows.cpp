/*
 * Names the platform with a literal that outlives every caller.
 */
#include "platform/system.hpp"

namespace platform {

std::string_view system_name() { return "windows"; }

}  // namespace platform
