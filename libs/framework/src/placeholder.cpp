// Removed once the first real source of this library lands.
#include "support/json.hpp"
