#include "framework/permissions.hpp"

namespace framework {

const std::vector<GrantGroup>& framework_grant_groups() {
    // Of windows and web views only queries (plus two internal toggles); nothing that creates, closes, moves,
    // sizes, shows, hides, retitles or drags them. Of the shortcut service only register and unregister-all; of
    // the opener only revealing an item. Deep links are not granted at all.
    static const std::vector<GrantGroup> groups = {
        {"app", {"version", "name", "identifier", "bundle_type", "framework_version", "supports_multiple_windows",
                 "register_listener", "remove_listener"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu", {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                  "popup", "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked",
                  "set_accelerator", "set_icon", "set_as_app_menu", "set_as_window_menu",
                  "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_title", "set_tooltip", "set_visible",
                  "set_temp_dir_path"}},
        {"updater", {"check", "download", "install", "download_and_install"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                    "is_always_on_top", "is_skip_taskbar", "is_content_protected", "title", "theme",
                    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                    "cursor_position", "internal_toggle_maximize"}},
        {"global-shortcut", {"register", "unregister_all"}},
        {"opener", {"reveal_item_in_dir"}},
    };
    return groups;
}

const std::vector<std::string_view>& withheld_framework_commands() {
    // A page that could check, download and install an update itself would bypass `install_update`, which refuses
    // while a screen recording or a meeting runs: the restart would lose that recording. So the updater's page
    // commands are never granted; `install_update` is the one way to install.
    static const std::vector<std::string_view> withheld = {
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install"};
    return withheld;
}

const std::vector<std::string_view>& framework_services() {
    static const std::vector<std::string_view> services = {
        "app", "event", "image", "menu", "path", "resources", "tray", "updater", "webview", "window",
        "global-shortcut", "opener", "deep-link"};
    return services;
}

namespace {

bool is_framework_command(std::string_view command) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return false;
    auto bar = command.find('|');
    if (bar == std::string_view::npos || bar + 1 == command.size()) return false;
    auto service = command.substr(prefix.size(), bar - prefix.size());
    for (auto s : framework_services())
        if (s == service) return true;
    return false;
}

Decision refuse(Verdict v, std::string text) { return Decision{v, std::move(text)}; }

}  // namespace

Permissions Permissions::build(std::vector<std::string> own_commands, std::string main_window) {
    Permissions p;
    for (auto& c : own_commands) p.own_.insert(std::move(c));
    for (const auto& group : framework_grant_groups()) {
        for (auto command : group.commands) {
            std::string name = "plugin:" + std::string(group.service) + "|" + std::string(command);
            bool withheld = false;
            for (auto w : withheld_framework_commands()) withheld = withheld || w == name;
            if (!withheld) p.table_.emplace(std::move(name), GrantRule{main_window, Content::local});
        }
    }
    return p;
}

bool Permissions::is_own_command(std::string_view command) const { return own_.contains(command); }

Decision Permissions::decide(std::string_view command, const Caller& caller) const {
    const std::string name(command);
    if (caller.content == Content::remote) {
        // Remote content gets nothing, whatever the name; do not even tell it which names exist.
        return refuse(Verdict::not_allowed, name + " not allowed: the page is not the application's own content");
    }
    if (own_.contains(command)) return Decision{Verdict::allowed, {}};
    if (auto it = table_.find(command); it != table_.end()) {
        const GrantRule& rule = it->second;
        if (rule.window == caller.window && rule.content == caller.content) return Decision{Verdict::allowed, {}};
        return refuse(Verdict::not_allowed, name + " not allowed on window \"" + caller.window + "\"");
    }
    if (is_framework_command(command)) return refuse(Verdict::not_allowed, name + " not allowed by the application's permissions");
    return refuse(Verdict::not_found, "command " + name + " not found");
}

}  // namespace framework
