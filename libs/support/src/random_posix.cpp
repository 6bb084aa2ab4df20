/*
 * Fills the buffer by calling getrandom in a loop, since one call may deliver fewer bytes than
 * asked for or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "random.hpp"

namespace support {

bool fill_random(void* out, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = getrandom(bytes + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace support
