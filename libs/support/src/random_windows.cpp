/*
 * Fills the buffer from the system's preferred generator in chunks of at most 2^30 bytes, because
 * BCryptGenRandom takes a 32-bit length while size_t can be wider.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

#include "random.hpp"

namespace support {

bool fill_random(void* out, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace support
