// Events: which page listens to which event, and delivery of emitted events to those listeners.
//
// A page (one web view's document) is attached by the window host and gets a PageId; the page subscribes through
// the "plugin:event|listen" command with a callback id of its own, and receives each event as the record
// {"event": name, "id": listener id, "payload": payload} passed to that callback. Detaching a page (reload,
// navigation, close) drops its listeners.
//
// Thread safety: every member may be called from any thread (one internal mutex), but `deliver` calls the pages'
// sinks, which expect the event-loop thread: the App only calls `deliver` there. Sinks are called without the
// mutex held, so a sink may listen or unlisten from inside a delivery.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace framework {

using PageId = std::uint64_t;

// What the window host gives the core for each page: a way to run one of the page's callbacks.
class PageSink {
public:
    virtual ~PageSink() = default;
    // Runs the page's callback `handler` with `record`. Called on the event-loop thread; must not throw.
    virtual void run_callback(std::uint64_t handler, const support::json::Value& record) = 0;
};

// "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`." for a bad name.
std::expected<void, std::string> check_event_name(std::string_view name);

// The record a listener receives: {"event", "id", "payload"} in that order.
support::json::Value event_record(std::string_view event, std::uint64_t listener_id,
                                  const support::json::Value& payload);

class Events {
public:
    PageId attach_page(std::shared_ptr<PageSink> sink);
    void detach_page(PageId page);

    // Subscribes the page's callback `handler` to `event`; answers the listener id (unique for the program's life).
    // Errors: a bad event name; "unknown page" when the page is not attached.
    std::expected<std::uint64_t, std::string> listen(PageId page, std::string_view event, std::uint64_t handler);

    // Removes the listener; removing one that is gone already is not an error.
    void unlisten(PageId page, std::string_view event, std::uint64_t listener_id);

    // Runs every listener of `event` on every page, in subscription order. Event-loop thread only.
    void deliver(std::string_view event, const support::json::Value& payload);

    std::size_t listener_count(std::string_view event) const;

    // A latched event is one a page must not miss by subscribing late (a finding made once, at start-up): its last
    // payload is kept, and each listener that subscribes afterwards receives it once, right after subscribing.
    void latch(std::string_view event, support::json::Value payload);
    std::optional<support::json::Value> latched(std::string_view event) const;

    // Runs one listener of `event` with `payload`, when it is still subscribed. Event-loop thread only.
    void deliver_to(PageId page, std::uint64_t listener_id, std::string_view event,
                    const support::json::Value& payload);

private:
    struct Listener {
        PageId page;
        std::string event;
        std::uint64_t id;
        std::uint64_t handler;
    };
    mutable std::mutex mutex_;  // guards everything below
    std::map<PageId, std::shared_ptr<PageSink>> pages_;
    std::vector<Listener> listeners_;
    std::map<std::string, support::json::Value, std::less<>> latched_;
    PageId next_page_ = 1;
    std::uint64_t next_listener_ = 1;
};

}  // namespace framework
