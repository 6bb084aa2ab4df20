// The program's own commands: the one place where every command the page may call is registered.
//
// Each command is registered with its name, the thread it runs on and its arguments (see
// framework/dispatcher.hpp). Bodies live in their own modules (recording commands, meeting mode, update).
//
// Thread safety: build the table and the permissions once at start-up; both are read-only afterwards.
#pragma once

#include <string>
#include <vector>

#include "framework/dispatcher.hpp"
#include "framework/permissions.hpp"

namespace lib {

// The 17 command names, exact and case-sensitive.
const std::vector<std::string>& own_command_names();

// Registers the managed states the commands take, in start-up order, each empty (DesktopState now; PendingLink
// and meeting::MeetingState join with meeting mode). Call once at start-up, before the first command.
void manage_states(const framework::App& app);

// Registers every own command in `table`.
void register_commands(framework::CommandTable& table);
framework::CommandTable command_table();

// The permission table of window "main": the own commands plus the framework grant.
framework::Permissions command_permissions();

}  // namespace lib
