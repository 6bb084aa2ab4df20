// Meeting mode's managed state and the process-wide bookkeeping of meeting work.
//
// MeetingState holds the capture that `meeting_start` stored last (running or finished) and a "starting" mark
// that a start sets at its busy check and clears when it stores its capture or gives up, so two starts never
// overlap and an update never restarts the program under a start in progress.
//
// OwnedFolders is the one registry of the meeting folders this process is working on: a capture's folder from
// just before its start until its uploader is done, a recovery pass's folder while it finalizes it. A folder is
// worked on by one owner at a time, so a pass never finalizes a meeting a capture of this run still records.
//
// BackgroundWork counts the detached meeting threads still at work (recovery passes, and each capture's engine
// threads through their event sink), so the program's exit can wait a bounded time for them.
//
// Thread safety: every type here may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "meeting_recorder/capture.hpp"
#include "support/guarded.hpp"

namespace meeting {

struct MeetingSlot {
    std::optional<meeting_recorder::MeetingCapture> capture;  // the last capture stored, running or finished
    bool starting = false;  // a `meeting_start` is between its busy check and its store
};

struct MeetingState {
    support::Guarded<MeetingSlot> slot;
};

// Clears the starting mark when dropped, unless disarmed (the start stored its capture under the lock). The mark
// is cleared even under a poisoned lock: it only ever blocks, it never describes a capture.
class StartingMark {
public:
    explicit StartingMark(MeetingState& state) : state_(&state) {}
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;
    ~StartingMark();
    void disarm() { state_ = nullptr; }

private:
    MeetingState* state_;
};

class OwnedFolders {
public:
    // The claim on one folder; dropping it (or `release`) frees the folder. Safe from several threads.
    class Claim {
    public:
        Claim(OwnedFolders& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }
        void release();

    private:
        OwnedFolders* owner_;
        std::string key_;
        std::once_flag once_;
    };

    // The claim, or nullptr when another owner holds the folder.
    std::shared_ptr<Claim> claim(const std::filesystem::path& folder);
    bool owned(const std::filesystem::path& folder) const;

private:
    static std::string key(const std::filesystem::path& folder);
    mutable std::mutex mutex_;  // guards folders_
    std::set<std::string> folders_;
};

// The process's one registry.
OwnedFolders& owned_meeting_folders();

class BackgroundWork {
public:
    // Counts as work until dropped or released (once).
    class Token {
    public:
        explicit Token(BackgroundWork& owner);
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }
        void release();

    private:
        BackgroundWork* owner_;
        std::once_flag once_;
    };

    std::shared_ptr<Token> begin() { return std::make_shared<Token>(*this); }
    // True when no work is left, waiting at most `limit` for it to end.
    bool wait_idle(std::chrono::milliseconds limit);
    std::size_t active() const;

    // The program's exit: work that only waits for something outside the program (a folder another process
    // still writes) gives up while `wait_idle` waits, so the exit does not wait for it.
    bool finish(std::chrono::milliseconds limit);
    // Waits at most `limit`; true when the exit has come meanwhile (or before).
    bool exiting_within(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;  // guards count_ and exiting_
    std::condition_variable idle_;
    std::condition_variable exit_;
    std::size_t count_ = 0;
    bool exiting_ = false;
};

// The process's one counter.
BackgroundWork& meeting_background_work();

}  // namespace meeting
