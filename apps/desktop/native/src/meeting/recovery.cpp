#include "meeting/recovery.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "meeting/credentials.hpp"
#include "meeting/pairing.hpp"
#include "meeting/start.hpp"
#include "meeting/state.hpp"
#include "meeting_recorder/capture.hpp"
#include "meeting_recorder/finalize.hpp"
#include "meeting_recorder/journal.hpp"

namespace meeting {

namespace mr = meeting_recorder;

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The tokens to try for one meeting, in order: its own saved token, then the device token when it differs.
std::vector<std::string> candidate_tokens(const std::string& meeting_id) {
    std::vector<std::string> tokens;
    if (auto entry = credential_entry(meeting_token_user(meeting_id))) {
        if (auto own = entry->read()) tokens.push_back(std::move(*own));
    }
    if (auto device = read_device_token()) {
        if (tokens.empty() || tokens.front() != *device) tokens.push_back(std::move(*device));
    }
    return tokens;
}

// Finalizes one meeting folder; the meeting's id when it was finalized.
std::optional<FinalizedMeeting> recover_one(const std::filesystem::path& path, const std::string& server,
                                            const RecoveryEnv& env) {
    if (!mr::check_meeting_folder(path)) return std::nullopt;
    auto journal = mr::read_journal(path);
    if (!journal || journal->finalized) return std::nullopt;
    // Tokens go only to the configured service: a journal naming another address (edited, or written by a build
    // with another service) is left as it is.
    if (without_trailing_slashes(journal->server) != without_trailing_slashes(server)) return std::nullopt;

    const mr::StopReason reason = journal->stop_reason.value_or(mr::StopReason::interrupted);
    const std::string meeting_id = journal->meeting_id;
    const std::string address = journal->server;
    // One record for every candidate: what an earlier attempt uploaded is not sent again.
    support::Guarded<mr::Journal> shared(std::move(*journal));
    const auto tokens = candidate_tokens(meeting_id);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto client = mr::new_server_client(address, tokens[i], env.client_limits);
        if (!client) return std::nullopt;
        if (i > 0 && !mr::adopt_meeting(*client, meeting_id)) continue;
        auto done = mr::finalize_meeting(*client, path, shared, reason);
        if (done) return FinalizedMeeting{meeting_id, tokens[i]};
        if (done.error().kind != mr::MeetingError::Kind::NeedsPairing) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> meetings_dir(const framework::App& app) {
    auto folder = app_data_folder(app);
    if (!folder) return std::unexpected(folder.error());
    return *folder / meetings_folder_name;
}

std::vector<FinalizedMeeting> recover_meetings(const std::filesystem::path& dir, const RecoveryEnv& env) {
    std::vector<FinalizedMeeting> finalized;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return finalized;
    // Without a valid configured address no token may be sent anywhere: the meetings wait for a later pass.
    auto server = env.server_url ? env.server_url() : meeting_server_url();
    if (!server) return finalized;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path path = dir / it->path().filename();
        // A folder that a capture of this run records, or another pass finalizes, is theirs.
        auto claim = owned_meeting_folders().claim(path);
        if (!claim) continue;
        try {
            if (auto done = recover_one(path, *server, env)) finalized.push_back(std::move(*done));
        } catch (...) {
            // Absorbed like every other failure of a pass: the meeting waits for the next one.
        }
    }
    return finalized;
}

void run_meeting_recovery(const framework::App& app, const std::filesystem::path& dir, const RecoveryEnv& env) {
    // Deletes each meeting's own credential, then tells the page.
    for (const auto& meeting : recover_meetings(dir, env))
        emit_meeting_event(app, mr::MeetingEvent{mr::FinalizedEvent{meeting.meeting_id}});
}

void spawn_meeting_recovery(const framework::App& app, RecoveryEnv env) {
    auto folder = env.data_folder ? env.data_folder() : app_data_folder(app);
    if (!folder) return;
    auto work = meeting_background_work().begin();
    try {
        std::thread([app = std::optional<framework::App>(app), dir = *folder / meetings_folder_name,
                     env = std::move(env), work]() mutable {
            try {
                run_meeting_recovery(*app, dir, env);
            } catch (...) {
                // Nothing of a pass reaches the user but its finalized events.
            }
            // The handle goes before the pass stops counting as work, so the program's exit never races this
            // thread for the application's last reference.
            app.reset();
            work->release();
        }).detach();
    } catch (const std::system_error&) {
        // The system refused a thread: the meetings wait for the next start.
    }
}

}  // namespace meeting
