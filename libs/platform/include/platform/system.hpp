// Which operating system the program runs on, for what the program tells the page and FFmpeg.
#pragma once

#include <string_view>

namespace platform {

// "linux" or "windows". Safe from any thread.
std::string_view system_name();

}  // namespace platform
