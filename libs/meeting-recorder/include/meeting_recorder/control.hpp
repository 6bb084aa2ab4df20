// The capture's control channel: one-byte ControlEvent messages from the application (any thread, any
// number of senders) to the capture's supervisor (the one receiver).
//
// The channel is unbounded: a send never waits. The receiver can take what is queued without waiting, or
// wait a bounded time for one event, and it can tell an empty channel from one whose every sender is gone.
// A send fails once the receiver has been dropped. Every function here is safe from any thread; a
// ControlReceiver is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace meeting_recorder {

// The eleven control codes; the numeric values are fixed (the application and the stop rules rely on them).
enum class ControlEvent : std::uint8_t {
    Stop = 0,                 // decide user_stopped
    MeetingEnded = 1,         // decide meeting_ended
    TabClosed = 2,            // decide tab_closed
    WindowClosed = 3,         // decide window_closed; what a false liveness probe applies
    MeetingMayHaveEnded = 4,  // announce meeting_ended after a grace
    MeetingContinues = 5,     // cancel a pending meeting_ended
    DeviceMayBeLost = 6,      // announce device_lost after a grace
    DeviceBack = 7,           // cancel a pending device_lost
    Keep = 8,                 // voice activity now
    Pause = 9,                // stop the inactivity clock
    Resume = 10,              // restart the inactivity clock from now
};

// A send to a channel whose receiver is gone.
struct SendError {
    ControlEvent event;  // handed back unsent
};

// What a receive found.
struct Received {
    enum class Kind { Event, Empty, Closed };  // Closed: nothing queued and every sender is gone
    Kind kind = Kind::Empty;
    ControlEvent event = ControlEvent::Stop;  // meaningful for Kind::Event
};

struct ControlChannelState;  // the queue, its mutex and the sender count

// The sending end. Copies count as further senders; the channel knows when the last one is gone.
class ControlSender {
public:
    ControlSender() = default;  // sends nothing: every send fails
    ControlSender(const ControlSender& other);
    ControlSender& operator=(const ControlSender& other);
    ControlSender(ControlSender&& other) noexcept = default;
    ControlSender& operator=(ControlSender&& other) noexcept;
    ~ControlSender();

    // Queues the event without waiting; fails only when the receiver is gone.
    std::expected<void, SendError> send(ControlEvent event) const;

private:
    friend std::pair<ControlSender, class ControlReceiver> make_control_channel();
    void release() noexcept;
    std::shared_ptr<ControlChannelState> state_;
};

// The receiving end; dropping it makes every later send fail.
class ControlReceiver {
public:
    ControlReceiver() = default;  // receives nothing: every receive answers Closed
    ControlReceiver(ControlReceiver&& other) noexcept = default;
    ControlReceiver& operator=(ControlReceiver&& other) noexcept;
    ControlReceiver(const ControlReceiver&) = delete;
    ControlReceiver& operator=(const ControlReceiver&) = delete;
    ~ControlReceiver();

    // The oldest queued event, without waiting.
    Received try_receive();
    // The oldest queued event, waiting at most `limit` for one to arrive. Answers Closed at once when nothing
    // is queued and every sender is gone, and Empty when the time ran out.
    Received receive_for(std::chrono::milliseconds limit);

private:
    friend std::pair<ControlSender, ControlReceiver> make_control_channel();
    void release() noexcept;
    std::shared_ptr<ControlChannelState> state_;
};

// A fresh channel: one sender, one receiver.
std::pair<ControlSender, ControlReceiver> make_control_channel();

}  // namespace meeting_recorder
