/*
 * Carries control events from one or more senders to a single receiver through a shared queue.
 * Sender copies are counted, and a count of zero tells the receiver that nothing more will come;
 * the receiver's end is a flag that makes later sends fail. Events queued before the last sender
 * went are still handed out before the channel reads as closed.
 */
#include "meeting_recorder/control.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace meeting_recorder {

// The queue and the two ends' liveness, behind one mutex; the condition variable wakes a waiting receiver
// on a send and when the last sender goes.
struct ControlChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ControlEvent> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

std::pair<ControlSender, ControlReceiver> make_control_channel() {
    auto state = std::make_shared<ControlChannelState>();
    // This sender gets its state directly, not through the counting copy constructor, so it is
    // counted by hand. A copy makes the count 2; when both are released it is 0.
    state->senders = 1;
    ControlSender sender;
    sender.state_ = state;
    ControlReceiver receiver;
    receiver.state_ = std::move(state);
    return {std::move(sender), std::move(receiver)};
}

ControlSender::ControlSender(const ControlSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

ControlSender& ControlSender::operator=(const ControlSender& other) {
    if (this != &other) {
        // The copy is counted before the old state is released. With two senders on one channel
        // the count goes 2, 3, 2; the emptied copy then has nothing to release.
        ControlSender copy(other);
        release();
        state_ = std::move(copy.state_);
    }
    return *this;
}

ControlSender& ControlSender::operator=(ControlSender&& other) noexcept {
    if (this != &other) {
        release();
        // The count stays as it is: the other sender's place in it moves here, and its null state
        // makes its own release do nothing.
        state_ = std::move(other.state_);
    }
    return *this;
}

ControlSender::~ControlSender() { release(); }

void ControlSender::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    // The state is still held here, so the condition variable outlives the call even when this was
    // the last owner.
    state_->changed.notify_all();
    state_.reset();
}

std::expected<void, SendError> ControlSender::send(ControlEvent event) const {
    if (!state_) return std::unexpected(SendError{event});
    {
        std::lock_guard lock(state_->mutex);
        // Checked under the same lock as the push, so no event can enter the queue after the
        // receiver has cleared it.
        if (!state_->receiver_alive) return std::unexpected(SendError{event});
        state_->queue.push_back(event);
    }
    state_->changed.notify_one();
    return {};
}

ControlReceiver& ControlReceiver::operator=(ControlReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ControlReceiver::~ControlReceiver() { release(); }

void ControlReceiver::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }
    state_.reset();
}

namespace {

// Caller holds the state's mutex.
Received take(ControlChannelState& s) {
    if (!s.queue.empty()) {
        const ControlEvent e = s.queue.front();
        s.queue.pop_front();
        return {Received::Kind::Event, e};
    }
    // The Stop beside Empty or Closed was not sent by anyone: callers must look at the kind first.
    return {s.senders == 0 ? Received::Kind::Closed : Received::Kind::Empty, ControlEvent::Stop};
}

}  // namespace

Received ControlReceiver::try_receive() {
    if (!state_) return {Received::Kind::Closed, ControlEvent::Stop};
    std::lock_guard lock(state_->mutex);
    return take(*state_);
}

Received ControlReceiver::receive_for(std::chrono::milliseconds limit) {
    if (!state_) return {Received::Kind::Closed, ControlEvent::Stop};
    std::unique_lock lock(state_->mutex);
    // The condition guards against spurious wake-ups. On a timeout the queue is still empty and
    // take() reports Empty.
    state_->changed.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(*state_);
}

}  // namespace meeting_recorder
