#include "lib/commands.hpp"

#include "lib/recording_commands.hpp"
#include "lib/update.hpp"
#include "meeting/links.hpp"
#include "meeting/pairing.hpp"

#include <utility>

namespace lib {

using framework::AppArg;
using framework::Json;
using framework::RunsOn;
using framework::State;
using support::json::Value;

const std::vector<std::string>& own_command_names() {
    static const std::vector<std::string> names = {
        "list_projects",   "start_recording", "pause_recording",   "resume_recording",     "stop_recording",
        "delete_project",  "reveal_project",  "capture_capabilities", "install_update",    "meeting_pair",
        "meeting_device",  "meeting_unpair",  "meeting_start",     "meeting_signal",       "meeting_recording",
        "meeting_pending_link", "meeting_audio_devices"};
    return names;
}

std::string not_built_text(std::string_view command) {
    return "`" + std::string(command) + "` is not available in this build yet";
}

namespace {

// Stand-in body for a command whose module has not landed: it still takes its page arguments, so a call with
// missing or mistyped arguments is refused exactly as it will be later.
template <class... Args>
auto not_built(std::string name) {
    return [name = std::move(name)](Args...) -> std::expected<Value, std::string> {
        return std::unexpected(not_built_text(name));
    };
}

}  // namespace

void manage_states(const framework::App& app) {
    app.manage<DesktopState>();
    app.manage<meeting::PendingLink>();
}

void register_commands(framework::CommandTable& t) {
    // Screen recorder and projects: on the event-loop thread.
    register_recording_commands(t);

    // Meeting mode. (`options` is read as a plain value until MeetingOptions lands.)
    t.add("meeting_recording", RunsOn::event_loop, not_built<>("meeting_recording"));
    meeting::register_pairing_commands(t);  // meeting_pair, meeting_device, meeting_unpair
    meeting::register_link_commands(t);     // meeting_pending_link
    t.add("meeting_start", RunsOn::worker, not_built<Value>("meeting_start"), Json<Value>{"options"});
    t.add("meeting_signal", RunsOn::worker, not_built<std::string>("meeting_signal"), Json<std::string>{"action"});
    t.add("meeting_audio_devices", RunsOn::worker, not_built<>("meeting_audio_devices"));

    // Update: on a worker (it downloads).
    register_update_commands(t);
}

framework::CommandTable command_table() {
    framework::CommandTable t;
    register_commands(t);
    return t;
}

framework::Permissions command_permissions() { return framework::Permissions::build(own_command_names()); }

}  // namespace lib
