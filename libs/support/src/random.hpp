// The operating system's random source, for unique names and UUIDs.
#pragma once

#include <cstddef>

namespace support {

// Fills `out` with `size` random bytes; false when the system has no random source to give.
bool fill_random(void* out, std::size_t size);

}  // namespace support
