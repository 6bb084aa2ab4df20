// The Windows audio pipe with the access list granting a given SID (and the local system account): what
// create_audio_pipe does with this user's own SID, open to tests with another.
#pragma once

#include <windows.h>

#include <string_view>

#include "platform/system_sound.hpp"

namespace platform {

std::expected<std::unique_ptr<AudioPipe>, AudioPipeError> create_audio_pipe_granting(std::string_view sid,
                                                                                      const support::Uuid& id);

}  // namespace platform
