// The Windows pipe's name and access list as data.
#include "platform/system_sound.hpp"

namespace platform {

std::string windows_pipe_name(const support::Uuid& id) { return "\\\\.\\pipe\\tarnel-loopback-" + id.simple(); }

std::string windows_pipe_security_descriptor(std::string_view user_sid) {
    return "D:P(A;;GA;;;" + std::string(user_sid) + ")(A;;GA;;;SY)";
}

}  // namespace platform
