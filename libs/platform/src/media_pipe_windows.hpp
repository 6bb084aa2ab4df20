// The Windows media pipe with the access list granting a given SID (and the local system account): what
// create_media_pipe does with this user's own SID, open to tests with another.
#pragma once

#include <windows.h>

#include <string_view>

#include "platform/media_pipe.hpp"

namespace platform {

std::expected<std::unique_ptr<MediaPipe>, MediaPipeError> create_media_pipe_granting(std::string_view sid,
                                                                                     std::string_view stem,
                                                                                     const support::Uuid& id);

}  // namespace platform
