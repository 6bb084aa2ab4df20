// The Windows pipe's name and access list as data.
#include "platform/media_pipe.hpp"

namespace platform {

std::string windows_pipe_name(std::string_view stem, const support::Uuid& id) {
    return "\\\\.\\pipe\\" + std::string(stem) + "-" + id.simple();
}

std::string windows_pipe_security_descriptor(std::string_view user_sid) {
    return "D:P(A;;GA;;;" + std::string(user_sid) + ")(A;;GA;;;SY)";
}

}  // namespace platform
