#include "framework/dispatcher.hpp"

#include <optional>

namespace framework {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string command_not_found_text(std::string_view command) { return "command " + std::string(command) + " not found"; }

const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

namespace {

// The host's reply must not take the event loop down with it.
void send(Reply& reply, Answer answer) {
    try {
        reply(std::move(answer));
    } catch (...) {
    }
}

constexpr std::string_view listen_command = "plugin:event|listen";
constexpr std::string_view unlisten_command = "plugin:event|unlisten";

}  // namespace

Dispatcher::Dispatcher(App app, CommandTable commands, Permissions permissions)
    : app_(std::move(app)), commands_(std::move(commands)), permissions_(std::move(permissions)) {}

void Dispatcher::invoke(Invocation inv) {
    Decision decision = permissions_.decide(inv.command, inv.caller);
    if (!decision.allowed()) return send(inv.reply, std::unexpected(std::move(decision.refusal)));
    if (!permissions_.is_own_command(inv.command)) return invoke_framework_command(inv);

    const Command* command = commands_.find(inv.command);
    if (!command) return send(inv.reply, std::unexpected(command_not_found_text(inv.command)));
    if (command->runs_on == RunsOn::event_loop) {
        return send(inv.reply, command->run(app_, inv.command, inv.args));
    }
    // Arguments are resolved inside the task, like the body; the answer goes back through the event loop.
    app_.spawn([app = std::optional<App>(app_), run = command->run, name = std::move(inv.command),
                args = std::move(inv.args), reply = std::move(inv.reply)]() mutable {
        Answer answer = run(*app, name, args);
        // Let go of the application before answering, so whoever sees the answer may drop the last handle.
        auto loop = app->loop_handle();
        app.reset();
        loop->post([reply = std::move(reply), answer = std::move(answer)]() mutable {
            send(reply, std::move(answer));
        });
    });
}

void Dispatcher::invoke_framework_command(Invocation& inv) {
    const std::string& name = inv.command;
    if (name == listen_command) {
        auto event = detail::Resolve<Json<std::string>>::get({"event"}, app_, name, inv.args);
        if (!event) return send(inv.reply, std::unexpected(event.error()));
        auto target = detail::Resolve<Json<support::json::Value>>::get({"target"}, app_, name, inv.args);
        if (!target) return send(inv.reply, std::unexpected(target.error()));
        if (!target->is_object() || !target->contains("kind") || (*target)["kind"] != "Any")
            return send(inv.reply, std::unexpected(invalid_args_text("target", name, "only the target kind `Any` is supported")));
        auto handler = detail::Resolve<Json<std::uint32_t>>::get({"handler"}, app_, name, inv.args);
        if (!handler) return send(inv.reply, std::unexpected(handler.error()));
        auto id = app_.events().listen(inv.page, *event, *handler);
        if (!id) return send(inv.reply, std::unexpected(id.error()));
        send(inv.reply, support::json::Value(*id));
        // Listening and latching both happen on the loop, so a latched event was either delivered to this
        // listener already (it listened first) or is delivered now, never both.
        if (auto held = app_.events().latched(*event)) app_.events().deliver_to(inv.page, *id, *event, *held);
        return;
    }
    if (name == unlisten_command) {
        auto event = detail::Resolve<Json<std::string>>::get({"event"}, app_, name, inv.args);
        if (!event) return send(inv.reply, std::unexpected(event.error()));
        auto id = detail::Resolve<Json<std::uint64_t>>::get({"eventId"}, app_, name, inv.args);
        if (!id) return send(inv.reply, std::unexpected(id.error()));
        app_.events().unlisten(inv.page, *event, *id);
        return send(inv.reply, support::json::Value(nullptr));
    }
    // Granted but not implemented by this framework: the page never calls these.
    send(inv.reply, std::unexpected(command_not_found_text(name)));
}

}  // namespace framework
