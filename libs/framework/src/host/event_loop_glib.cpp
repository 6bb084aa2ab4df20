// The event loop on GLib's default main context: a posted task runs once from an idle source on the loop thread.
#include "framework/host.hpp"

#include <memory>
#include <thread>
#include <utility>

#include <glib.h>

namespace framework {

namespace {

class GlibEventLoop final : public EventLoop {
public:
    void post(Task task) override {
        auto* boxed = new Task(std::move(task));
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
                try {
                    (*static_cast<Task*>(p))();
                } catch (...) {
                }
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<Task*>(p); });
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    bool is_loop_thread() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace

std::shared_ptr<EventLoop> make_glib_event_loop() { return std::make_shared<GlibEventLoop>(); }

}  // namespace framework
