#include "meeting/recovery.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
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
#include "meeting_recorder/records.hpp"
#include "support/files.hpp"

namespace meeting {

namespace mr = meeting_recorder;

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The meetings folder's entries, an entry the system failed to read as its error; the folder itself is never
// reached through a link.
std::expected<std::vector<support::FolderEntry>, std::string> list_meetings_folder(const std::filesystem::path& dir) {
    if (auto ok = mr::check_meeting_folder(dir); !ok) return std::unexpected(mr::meeting_error_text(ok.error()));
    return support::list_folder(dir);
}

// The tokens to try for one meeting, in order: its own saved token, then, when the meeting lives at the
// built-in address, the device token when it differs.
std::vector<std::string> candidate_tokens(const std::string& meeting_id, bool built_in_address) {
    std::vector<std::string> tokens;
    if (auto entry = credential_entry(meeting_token_user(meeting_id))) {
        if (auto own = entry->read()) tokens.push_back(std::move(*own));
    }
    if (!built_in_address) return tokens;
    if (auto device = read_device_token()) {
        if (tokens.empty() || tokens.front() != *device) tokens.push_back(std::move(*device));
    }
    return tokens;
}

// Finalizes one meeting folder; the meeting's id when it was finalized. A folder whose lock another holder
// has is added to `held` untouched. `built_in` is the program's checked address, when it has one.
std::optional<FinalizedMeeting> recover_one(const std::filesystem::path& path,
                                            const std::optional<std::string>& built_in, const RecoveryEnv& env,
                                            std::vector<std::filesystem::path>* held) {
    if (!mr::check_meeting_folder(path)) return std::nullopt;
    // A folder is judged only once nobody writes into it any more; the lock stays ours until the meeting is
    // done with.
    auto lock = mr::lock_meeting_folder(path);
    if (!lock) {
        if (lock.error().held && held) held->push_back(path);
        return std::nullopt;
    }
    auto journal = mr::read_journal(path);
    if (!journal || journal->finalized) return std::nullopt;
    // An id that cannot name its credential as it is would reach another meeting's entry.
    if (!mr::storable_meeting_id(journal->meeting_id)) return std::nullopt;
    // The meeting lives where its journal says. That address is read from a file: it must pass the rules of
    // the built-in one before any token goes there, and only the meeting's own token does, unless it is the
    // built-in address itself.
    auto address = check_stored_server_url(journal->server);
    if (!address) return std::nullopt;
    const bool at_built_in = built_in && without_trailing_slashes(*address) == without_trailing_slashes(*built_in);

    const mr::StopReason reason = journal->stop_reason.value_or(mr::StopReason::interrupted);
    const std::string meeting_id = journal->meeting_id;
    // One record for every candidate: what an earlier attempt uploaded is not sent again.
    support::Guarded<mr::Journal> shared(std::move(*journal));
    const auto tokens = candidate_tokens(meeting_id, at_built_in);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto client = mr::new_server_client(*address, tokens[i], env.client_limits);
        if (!client) return std::nullopt;
        if (i > 0 && !mr::adopt_meeting(*client, meeting_id)) continue;
        auto done = mr::finalize_meeting(*client, path, shared, reason);
        if (done) return FinalizedMeeting{meeting_id, tokens[i]};
        if (done.error().kind != mr::MeetingError::Kind::NeedsPairing) return std::nullopt;
    }
    return std::nullopt;
}

// One meeting of a pass, worked on by a thread of its own so that a meeting that takes long (a planted folder,
// a service that answers slowly) never holds up the meetings after it. The pass waits for it up to its budget
// and then goes on, leaving it to finish alone.
struct MeetingTask {
    bool done = false;  // guarded by the board's mutex, as are the two below
    std::optional<FinalizedMeeting> result;
    std::vector<std::filesystem::path> held;
};

// The tasks of one pass: they tell it through `changed` when one of them is done.
struct TaskBoard {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;  // tasks started and not done
};

// At most this many meetings of one pass are worked on at once: every one left running holds a thread and a
// connection to its service.
constexpr std::size_t max_meetings_at_once = 4;
// How soon a pass waiting for the meetings it left running notices the program's exit.
constexpr std::chrono::milliseconds exit_check_slice{100};

struct Round {
    std::vector<FinalizedMeeting> finalized;        // within their budget, in visiting order
    std::vector<std::shared_ptr<MeetingTask>> left;  // still running, in visiting order
};

std::shared_ptr<MeetingTask> start_task(const std::shared_ptr<TaskBoard>& board, const std::filesystem::path& path,
                                        const std::optional<std::string>& built_in, const RecoveryEnv& env,
                                        std::shared_ptr<OwnedFolders::Claim> claim) {
    auto task = std::make_shared<MeetingTask>();
    {
        std::lock_guard l(board->mutex);
        ++board->running;
    }
    RecoveryEnv own;
    own.client_limits = env.client_limits;
    auto work = [board, task, path, built_in, env = std::move(own), claim = std::move(claim),
                 token = meeting_background_work().begin()]() mutable {
        std::optional<FinalizedMeeting> result;
        std::vector<std::filesystem::path> held;
        try {
            result = recover_one(path, built_in, env, &held);
        } catch (...) {
            // Absorbed like every other failure of a pass: the meeting waits for the next one.
        }
        // The folder is free before anyone hears the meeting is done.
        claim.reset();
        {
            std::lock_guard l(board->mutex);
            task->done = true;
            --board->running;
            task->result = std::move(result);
            task->held = std::move(held);
        }
        board->changed.notify_all();
        token->release();
    };
    try {
        std::thread(work).detach();
    } catch (const std::system_error&) {
        work();  // no thread to be had: the pass does it itself
    }
    return task;
}

// Visits `folders` in order; each meeting gets `env.meeting_budget` before the pass goes on with the next.
Round recover_folders(const std::vector<std::filesystem::path>& folders, const RecoveryEnv& env,
                      const std::shared_ptr<TaskBoard>& board, std::vector<std::filesystem::path>* held) {
    Round round;
    std::optional<std::string> built_in;
    if (auto server = env.server_url ? env.server_url() : meeting_server_url()) {
        if (auto checked = check_stored_server_url(*server)) built_in = std::move(*checked);
    }
    for (const auto& path : folders) {
        // A folder that a capture of this run records, or another pass finalizes, is theirs.
        auto claim = owned_meeting_folders().claim(path);
        if (!claim) continue;
        std::unique_lock l(board->mutex);
        board->changed.wait(l, [&] { return board->running < max_meetings_at_once; });
        l.unlock();
        auto task = start_task(board, path, built_in, env, std::move(claim));
        l.lock();
        if (board->changed.wait_for(l, env.meeting_budget, [&] { return task->done; })) {
            if (task->result) round.finalized.push_back(std::move(*task->result));
            if (held) held->insert(held->end(), task->held.begin(), task->held.end());
        } else {
            round.left.push_back(std::move(task));
        }
    }
    return round;
}

// Takes the finished tasks out of `left`, keeping the order: their meetings, and their held folders into `held`.
std::vector<FinalizedMeeting> collect_done(const std::shared_ptr<TaskBoard>& board,
                                           std::vector<std::shared_ptr<MeetingTask>>& left,
                                           std::vector<std::filesystem::path>& held) {
    std::vector<FinalizedMeeting> finalized;
    std::lock_guard l(board->mutex);
    std::erase_if(left, [&](const std::shared_ptr<MeetingTask>& task) {
        if (!task->done) return false;
        if (task->result) finalized.push_back(std::move(*task->result));
        held.insert(held.end(), task->held.begin(), task->held.end());
        return true;
    });
    return finalized;
}

void announce(const framework::App& app, const std::vector<FinalizedMeeting>& finalized) {
    // Deletes each meeting's own credential, then tells the page.
    for (const auto& meeting : finalized)
        emit_meeting_event(app, mr::MeetingEvent{mr::FinalizedEvent{meeting.meeting_id}});
}

}  // namespace

std::expected<std::filesystem::path, std::string> meetings_dir(
    const framework::App& app, const std::function<std::expected<std::filesystem::path, std::string>()>& data_folder) {
    auto folder = data_folder ? data_folder() : app_data_folder(app);
    if (!folder) return std::unexpected(folder.error());
    return *folder / meetings_folder_name;
}

namespace {

Round recover_round(const std::filesystem::path& dir, const RecoveryEnv& env, const std::shared_ptr<TaskBoard>& board,
                    std::vector<std::filesystem::path>* held) {
    auto listed = list_meetings_folder(dir);
    if (!listed) return {};
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : *listed) {
        // An entry the listing fails to read is skipped; the others are still visited.
        if (entry) folders.push_back(dir / entry->filename());
    }
    return recover_folders(folders, env, board, held);
}

}  // namespace

std::vector<FinalizedMeeting> recover_meetings(const std::filesystem::path& dir, const RecoveryEnv& env,
                                               std::vector<std::filesystem::path>* held) {
    const auto board = std::make_shared<TaskBoard>();
    Round round = recover_round(dir, env, board, held);
    std::vector<std::filesystem::path> late_held;
    std::unique_lock l(board->mutex);
    for (const auto& task : round.left) {
        board->changed.wait(l, [&] { return task->done; });
        if (task->result) round.finalized.push_back(std::move(*task->result));
        late_held.insert(late_held.end(), task->held.begin(), task->held.end());
    }
    if (held) held->insert(held->end(), late_held.begin(), late_held.end());
    return std::move(round.finalized);
}

void run_meeting_recovery(const framework::App& app, const std::filesystem::path& dir, const RecoveryEnv& env) {
    using clock = std::chrono::steady_clock;
    const auto board = std::make_shared<TaskBoard>();
    std::vector<std::filesystem::path> held;
    Round round = recover_round(dir, env, board, &held);
    announce(app, round.finalized);
    auto left = std::move(round.left);
    // A meeting left running is announced once it is done. A killed run's FFmpeg may still be closing segments:
    // its folder is finished once it has let go, here on this thread, never on the event loop.
    auto next_look = clock::now() + env.held_retry_interval;
    while (!held.empty() || !left.empty()) {
        if (left.empty()) {
            if (meeting_background_work().exiting_within(
                    std::chrono::duration_cast<std::chrono::milliseconds>(next_look - clock::now())))
                return;
        } else {
            // The exit cannot wake this wait: it is looked at every slice.
            std::unique_lock l(board->mutex);
            const auto until = clock::now() + exit_check_slice;
            board->changed.wait_until(l, held.empty() ? until : std::min(until, next_look), [&] {
                return std::any_of(left.begin(), left.end(), [](const auto& t) { return t->done; });
            });
            l.unlock();
            if (meeting_background_work().exiting_within(std::chrono::milliseconds(0))) return;
        }
        announce(app, collect_done(board, left, held));
        if (held.empty() || clock::now() < next_look) continue;
        std::vector<std::filesystem::path> still_held;
        Round again = recover_folders(held, env, board, &still_held);
        announce(app, again.finalized);
        left.insert(left.end(), again.left.begin(), again.left.end());
        held = std::move(still_held);
        next_look = clock::now() + env.held_retry_interval;
    }
}

void spawn_meeting_recovery(const framework::App& app, RecoveryEnv env) {
    auto dir = meetings_dir(app, env.data_folder);
    if (!dir) return;
    auto work = meeting_background_work().begin();
    try {
        std::thread([app = std::optional<framework::App>(app), dir = std::move(*dir),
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
