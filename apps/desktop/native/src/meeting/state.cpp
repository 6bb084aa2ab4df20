#include "meeting/state.hpp"

namespace meeting {

StartingMark::~StartingMark() {
    if (state_) state_->slot.lock_ignoring_poison()->starting = false;
}

void OwnedFolders::Claim::release() {
    std::call_once(once_, [this] {
        std::lock_guard l(owner_->mutex_);
        owner_->folders_.erase(key_);
    });
}

std::string OwnedFolders::key(const std::filesystem::path& folder) {
    // Both owners build the path as the meetings folder joined with one name; the normal form keeps a stray
    // "/./" or trailing separator from making two keys for one folder.
    std::string k = folder.lexically_normal().string();
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

std::shared_ptr<OwnedFolders::Claim> OwnedFolders::claim(const std::filesystem::path& folder) {
    std::string k = key(folder);
    std::lock_guard l(mutex_);
    if (!folders_.insert(k).second) return nullptr;
    return std::make_shared<Claim>(*this, std::move(k));
}

bool OwnedFolders::owned(const std::filesystem::path& folder) const {
    std::lock_guard l(mutex_);
    return folders_.count(key(folder)) > 0;
}

OwnedFolders& owned_meeting_folders() {
    // Never destroyed: detached threads may still release claims while the program exits.
    static auto* folders = new OwnedFolders;
    return *folders;
}

BackgroundWork::Token::Token(BackgroundWork& owner) : owner_(&owner) {
    std::lock_guard l(owner_->mutex_);
    ++owner_->count_;
}

void BackgroundWork::Token::release() {
    std::call_once(once_, [this] {
        std::lock_guard l(owner_->mutex_);
        if (--owner_->count_ == 0) owner_->idle_.notify_all();
    });
}

bool BackgroundWork::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock l(mutex_);
    return idle_.wait_for(l, limit, [this] { return count_ == 0; });
}

bool BackgroundWork::finish(std::chrono::milliseconds limit) {
    {
        std::lock_guard l(mutex_);
        exiting_ = true;
        exit_.notify_all();
    }
    const bool idle = wait_idle(limit);
    // Tests run many "exits" in one process; the program itself ends right after this.
    std::lock_guard l(mutex_);
    exiting_ = false;
    return idle;
}

bool BackgroundWork::exiting_within(std::chrono::milliseconds limit) {
    std::unique_lock l(mutex_);
    return exit_.wait_for(l, limit, [this] { return exiting_; });
}

std::size_t BackgroundWork::active() const {
    std::lock_guard l(mutex_);
    return count_;
}

BackgroundWork& meeting_background_work() {
    static auto* work = new BackgroundWork;
    return *work;
}

}  // namespace meeting
