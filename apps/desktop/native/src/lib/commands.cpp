/*
 * Binds command names to the functions that carry them out. command_table fills an empty table
 * through register_commands, which adds some commands itself and leaves the rest to the modules'
 * own register functions. The permissions are built separately, from the list in
 * own_command_names, so a new command has to be entered in both places. The states that commands
 * name in their State arguments are created by manage_states.
 */
#include "lib/commands.hpp"

#include "lib/recording_commands.hpp"
#include "lib/update.hpp"
#include "meeting/audio_devices.hpp"
#include "meeting/control.hpp"
#include "meeting/links.hpp"
#include "meeting/pairing.hpp"
#include "meeting/start.hpp"
#include "meeting/state.hpp"

namespace lib {

using framework::AppArg;
using framework::Json;
using framework::RunsOn;
using framework::State;

const std::vector<std::string>& own_command_names() {
    static const std::vector<std::string> names = {
        "list_projects",   "start_recording", "pause_recording",   "resume_recording",     "stop_recording",
        "delete_project",  "reveal_project",  "capture_capabilities", "install_update",    "meeting_pair",
        "meeting_device",  "meeting_unpair",  "meeting_start",     "meeting_signal",       "meeting_recording",
        "meeting_pending_link", "meeting_audio_devices"};
    return names;
}

void manage_states(const framework::App& app) {
    app.manage<DesktopState>();
    app.manage<meeting::PendingLink>();
    app.manage<meeting::MeetingState>();
}

// The binders after each function stand in the order of its parameters: for meeting_start, AppArg
// fills `app`, State fills `state` and Json fills `options` from the page's argument of that name.
// Changing one list means changing the other.
void register_commands(framework::CommandTable& t) {
    // Screen recorder and projects: on the event-loop thread.
    register_recording_commands(t);

    // Meeting mode.
    t.add("meeting_recording", RunsOn::event_loop, meeting::meeting_recording, State<meeting::MeetingState>{"state"});
    meeting::register_pairing_commands(t);  // meeting_pair, meeting_device, meeting_unpair
    meeting::register_link_commands(t);     // meeting_pending_link
    t.add("meeting_start", RunsOn::worker,
          [](framework::App app, meeting::MeetingState& state, const meeting::MeetingOptions& options) {
              return meeting::meeting_start(app, state, options);
          },
          AppArg{}, State<meeting::MeetingState>{"state"}, Json<meeting::MeetingOptions>{"options"});
    t.add("meeting_signal", RunsOn::worker,
          [](framework::App app, meeting::MeetingState& state, const std::string& action) {
              return meeting::meeting_signal(app, state, action);
          },
          AppArg{}, State<meeting::MeetingState>{"state"}, Json<std::string>{"action"});
    t.add("meeting_audio_devices", RunsOn::worker,
          [](framework::App app) { return meeting::meeting_audio_devices(app); }, AppArg{});

    // Update: on a worker (it downloads).
    register_update_commands(t);
}

framework::CommandTable command_table() {
    framework::CommandTable t;
    register_commands(t);
    return t;
}

// Reads the name list, not the command table, so a command registered under a name missing there
// gets no entry from here.
framework::Permissions command_permissions() { return framework::Permissions::build(own_command_names()); }

}  // namespace lib
