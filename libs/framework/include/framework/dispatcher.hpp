// The command dispatcher: every call from a page is checked, its arguments resolved, its body run on the right
// thread, and the call answered exactly once with the JSON result or one plain error sentence.
//
// Commands are registered in a CommandTable, each with its name, the thread it runs on, and its arguments:
//   table.add("delete_project", RunsOn::event_loop, body, AppArg{}, State<DesktopState>{"state"},
//             Json<std::string>{"projectId"});
// The body takes the resolved arguments in that order (App, DesktopState&, std::string) and returns
// std::expected<R, std::string>; R is written with the shared JSON writer (void and std::nullopt answer null).
// Host-injected arguments (the App, managed states) are never read from the page's JSON.
//
// Arguments are resolved before the body runs; a missing or unreadable one answers
//   "invalid args `<key>` for command `<command>`: <reason>"
// with the reason "command <command> missing required key <key>" for a missing key, or the JSON reader's message.
// A body (or an argument reader) that throws is answered with "task failed: <what>"; nothing escapes to the
// event loop or a worker.
//
// Thread safety: CommandTable is filled at start-up and read-only afterwards. Dispatcher::invoke is called on the
// event-loop thread; every reply is called on the event-loop thread, exactly once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/permissions.hpp"
#include "support/json.hpp"

namespace framework {

using Answer = std::expected<support::json::Value, std::string>;
using Reply = std::move_only_function<void(Answer)>;

struct Invocation {
    std::string command;
    support::json::Value args;  // the call's argument object
    Caller caller;              // window label and content kind, as the host saw them
    PageId page = 0;            // the calling page (for event subscriptions)
    Reply reply;                // called exactly once, on the event-loop thread
};

enum class RunsOn { event_loop, worker };

// How each argument is supplied.
template <class T>
struct Json {
    std::string_view key;  // read from the page's argument object
};
template <class T>
struct State {
    std::string_view key = "state";  // injected managed state, passed as T&
};
struct AppArg {};  // injected application handle, key "app"

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command <command> missing required key <key>"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command <command> not found"
std::string command_not_found_text(std::string_view command);

namespace detail {

template <class Spec>
struct Resolve;

template <class T>
struct Resolve<Json<T>> {
    using type = T;
    static std::expected<T, std::string> get(const Json<T>& spec, const App&, std::string_view command,
                                             const support::json::Value& args) {
        if (!args.is_object() || !args.contains(std::string(spec.key)))
            return std::unexpected(invalid_args_text(spec.key, command, missing_key_text(command, spec.key)));
        auto value = support::json::from_value<T>(args.at(std::string(spec.key)));
        if (!value) return std::unexpected(invalid_args_text(spec.key, command, value.error()));
        return std::move(*value);
    }
};

template <class T>
struct Resolve<State<T>> {
    using type = std::reference_wrapper<T>;
    static std::expected<type, std::string> get(const State<T>& spec, const App& app, std::string_view command,
                                                const support::json::Value&) {
        if (T* s = app.try_state<T>()) return std::ref(*s);
        return std::unexpected(invalid_args_text(spec.key, command, state_not_managed_text));
    }
};

template <>
struct Resolve<AppArg> {
    using type = App;
    static std::expected<App, std::string> get(const AppArg&, const App& app, std::string_view,
                                               const support::json::Value&) {
        return app;
    }
};

template <class R>
Answer to_answer(std::expected<R, std::string>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<R>) {
        return support::json::Value(nullptr);
    } else if constexpr (std::is_same_v<R, support::json::Value>) {
        return std::move(*result);
    } else {
        return support::json::to_value<R>(*result);
    }
}

template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, std::string>> : std::true_type {};

}  // namespace detail

// Resolves arguments and runs one command's body on the calling thread. Never throws.
using CommandRunner = std::function<Answer(const App&, std::string_view command, const support::json::Value& args)>;

struct Command {
    RunsOn runs_on = RunsOn::event_loop;
    CommandRunner run;
};

class CommandTable {
public:
    template <class Body, class... Specs>
    void add(std::string name, RunsOn runs_on, Body body, Specs... specs) {
        CommandRunner run = [body = std::move(body), specs = std::make_tuple(specs...)](
                                const App& app, std::string_view command, const support::json::Value& args) -> Answer {
            // Argument readers may throw too (a codec of their own): nothing leaves the runner, so a worker
            // command's reply is still sent from the event loop.
            try {
                std::tuple<std::optional<typename detail::Resolve<Specs>::type>...> values;
                std::string error;
                bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
                    return ([&] {
                        using Spec = std::tuple_element_t<I, std::tuple<Specs...>>;
                        auto v = detail::Resolve<Spec>::get(std::get<I>(specs), app, command, args);
                        if (!v) {
                            error = std::move(v.error());
                            return false;
                        }
                        std::get<I>(values).emplace(std::move(*v));
                        return true;
                    }() && ...);
                }(std::index_sequence_for<Specs...>{});
                if (!ok) return std::unexpected(std::move(error));
                auto result = [&]<std::size_t... I>(std::index_sequence<I...>) {
                    return body(std::move(*std::get<I>(values))...);
                }(std::index_sequence_for<Specs...>{});
                static_assert(detail::is_expected<decltype(result)>::value,
                              "a command body returns std::expected<R, std::string>");
                return detail::to_answer(std::move(result));
            } catch (...) {
                return std::unexpected(current_exception_text());
            }
        };
        commands_.insert_or_assign(std::move(name), Command{runs_on, std::move(run)});
    }

    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

class Dispatcher {
public:
    Dispatcher(App app, CommandTable commands, Permissions permissions);

    // Event-loop thread only. Decides, resolves and runs (or starts) the call; `inv.reply` is called exactly once,
    // on the event-loop thread: at once for refusals, framework commands and event-loop commands, later (posted)
    // for worker commands.
    void invoke(Invocation inv);

    const App& app() const { return app_; }

private:
    void invoke_framework_command(Invocation& inv);
    App app_;
    CommandTable commands_;
    Permissions permissions_;
};

}  // namespace framework
