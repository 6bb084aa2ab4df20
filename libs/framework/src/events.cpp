/*
 * Keeps the attached pages, their listeners and the latched payloads behind one mutex, and hands
 * event records to the pages' sinks. A page must be attached before it can listen, and detaching
 * it drops its listeners too. Delivery picks its targets under the lock and calls the sinks after
 * releasing it. Latching only stores a payload; the caller delivers it, and replays it to a late
 * listener by reading it back and addressing that one listener.
 */
#include "framework/events.hpp"

#include <algorithm>
#include <utility>

namespace framework {

// The test is on plain ASCII ranges, so it does not depend on the locale: "app:ready/1" passes,
// while "app.ready", a space or any UTF-8 multibyte character is refused.
std::expected<void, std::string> check_event_name(std::string_view name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    };
    if (name.empty() || !std::all_of(name.begin(), name.end(), allowed))
        return std::unexpected(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    return {};
}

support::json::Value event_record(std::string_view event, std::uint64_t listener_id,
                                  const support::json::Value& payload) {
    support::json::Value record = support::json::Value::object();
    record["event"] = std::string(event);
    record["id"] = listener_id;
    record["payload"] = payload;
    return record;
}

PageId Events::attach_page(std::shared_ptr<PageSink> sink) {
    std::lock_guard l(mutex_);
    PageId id = next_page_++;
    pages_.emplace(id, std::move(sink));
    return id;
}

void Events::detach_page(PageId page) {
    std::shared_ptr<PageSink> gone;  // released after the lock, in case its destructor calls back
    // Locals are destroyed in reverse order, so declaring the lock after `gone` is what releases
    // the mutex first; swapping the two lines would run the sink's destructor under the lock.
    std::lock_guard l(mutex_);
    if (auto it = pages_.find(page); it != pages_.end()) {
        gone = std::move(it->second);
        pages_.erase(it);
    }
    std::erase_if(listeners_, [&](const Listener& x) { return x.page == page; });
}

// Ids come from one counter shared by all pages and events. Registering the same handler twice
// therefore gives two ids, and the handler runs twice per event.
std::expected<std::uint64_t, std::string> Events::listen(PageId page, std::string_view event, std::uint64_t handler) {
    if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
    std::lock_guard l(mutex_);
    if (!pages_.contains(page)) return std::unexpected(std::string("unknown page"));
    std::uint64_t id = next_listener_++;
    listeners_.push_back(Listener{page, std::string(event), id, handler});
    return id;
}

void Events::unlisten(PageId page, std::string_view event, std::uint64_t listener_id) {
    std::lock_guard l(mutex_);
    // All three values must match, so a page cannot remove another page's listener by its id, and
    // an unknown id changes nothing.
    std::erase_if(listeners_, [&](const Listener& x) {
        return x.page == page && x.id == listener_id && x.event == event;
    });
}

void Events::deliver(std::string_view event, const support::json::Value& payload) {
    struct Target {
        std::shared_ptr<PageSink> sink;
        std::uint64_t id;
        std::uint64_t handler;
    };
    // Each target holds its own share of the sink, so the callbacks run without the lock and may
    // listen, unlisten or detach without disturbing this loop. The price is that a listener
    // removed after the snapshot still gets this event, and one added meanwhile does not.
    std::vector<Target> targets;
    {
        std::lock_guard l(mutex_);
        for (const auto& x : listeners_) {
            if (x.event != event) continue;
            if (auto it = pages_.find(x.page); it != pages_.end()) targets.push_back({it->second, x.id, x.handler});
        }
    }
    for (auto& t : targets) {
        try {
            // The record is built per target because it carries that listener's own id.
            t.sink->run_callback(t.handler, event_record(event, t.id, payload));
        } catch (...) {
            // A page that cannot take an event must not stop delivery to the others.
        }
    }
}

void Events::latch(std::string_view event, support::json::Value payload) {
    std::lock_guard l(mutex_);
    // A later latch of the same event replaces the payload, so a late listener sees just the
    // newest one.
    latched_.insert_or_assign(std::string(event), std::move(payload));
}

std::optional<support::json::Value> Events::latched(std::string_view event) const {
    std::lock_guard l(mutex_);
    if (auto it = latched_.find(event); it != latched_.end()) return it->second;
    return std::nullopt;
}

void Events::deliver_to(PageId page, std::uint64_t listener_id, std::string_view event,
                        const support::json::Value& payload) {
    std::shared_ptr<PageSink> sink;
    std::uint64_t handler = 0;
    {
        std::lock_guard l(mutex_);
        auto x = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& x) {
            return x.page == page && x.id == listener_id && x.event == event;
        });
        auto it = pages_.find(page);
        // The listener or its page may have gone since the caller obtained the id; the event is
        // then dropped silently.
        if (x == listeners_.end() || it == pages_.end()) return;
        sink = it->second;
        handler = x->handler;
    }
    try {
        sink->run_callback(handler, event_record(event, listener_id, payload));
    } catch (...) {
    }
}

std::size_t Events::listener_count(std::string_view event) const {
    std::lock_guard l(mutex_);
    return static_cast<std::size_t>(
        std::count_if(listeners_.begin(), listeners_.end(), [&](const Listener& x) { return x.event == event; }));
}

}  // namespace framework
