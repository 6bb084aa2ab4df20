// EventLoop: the one thread that owns the window, runs the synchronous commands and delivers events to the page.
//
// The real program implements it on GLib's main context (the window host); tests implement it with a thread and
// a queue. The core never blocks the loop waiting for another thread.
//
// Thread safety: `post` and `is_loop_thread` may be called from any thread. Closures run on the loop thread, one
// at a time, in the order they were posted. A closure posted after the loop has stopped is destroyed unrun.
#pragma once

#include <functional>

namespace framework {

// A unit of work handed to another thread; move-only so it can own replies and promises.
using Task = std::move_only_function<void()>;

class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Queues `task` to run on the loop thread. Never runs it inline, even on the loop thread.
    virtual void post(Task task) = 0;

    // True when called on the loop thread.
    virtual bool is_loop_thread() const = 0;
};

}  // namespace framework
