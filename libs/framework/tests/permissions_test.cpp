/*
 * Checks how a permission table decides whether a page may call a command, given the page's window
 * and whether its content is local or remote. The tests build the table from one list of the
 * application's own command names, pass a command and a caller to decide, and compare the verdict
 * or the refusal text. A separate test compares the framework's grant groups with the finished
 * table, so a changed grant shows up as a changed count. The tests share nothing but that constant
 * list.
 */
#include "framework/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using framework::Caller;
using framework::Content;
using framework::Permissions;
using framework::Verdict;

namespace {

// Names must match an entry exactly to count as own commands: with list_projects here, both
// List_Projects and list_projects with a trailing space answer not_found.
const std::vector<std::string> own = {
    "list_projects", "start_recording", "pause_recording", "resume_recording", "stop_recording", "delete_project",
    "reveal_project", "capture_capabilities", "install_update", "meeting_pair", "meeting_device", "meeting_unpair",
    "meeting_start", "meeting_signal", "meeting_recording", "meeting_pending_link", "meeting_audio_devices"};

struct Case {
    const char* command;
    const char* window;
    Content content;
    Verdict verdict;
};

}  // namespace

TEST(Permissions, DecidesCommandByWindowAndContent) {
    const auto L = Content::local, R = Content::remote;
    // not_allowed answers a known command that is closed to this caller, not_found a name that is
    // not known at all: plugin:window|close gives the first, plugin:process|exit the second.
    const auto ok = Verdict::allowed, no = Verdict::not_allowed, missing = Verdict::not_found;
    const Case cases[] = {
        {"plugin:event|listen", "main", L, ok},
        {"plugin:event|unlisten", "main", L, ok},
        {"plugin:global-shortcut|register", "main", L, ok},
        {"plugin:global-shortcut|unregister_all", "main", L, ok},
        {"plugin:global-shortcut|unregister", "main", L, no},
        {"plugin:global-shortcut|is_registered", "main", L, no},
        {"plugin:opener|reveal_item_in_dir", "main", L, ok},
        {"plugin:opener|open_url", "main", L, no},
        {"plugin:opener|open_path", "main", L, no},
        {"plugin:deep-link|get_current", "main", L, no},
        {"plugin:window|title", "main", L, ok},
        {"plugin:window|is_maximized", "main", L, ok},
        {"plugin:window|internal_toggle_maximize", "main", L, ok},
        {"plugin:window|set_title", "main", L, no},
        {"plugin:window|close", "main", L, no},
        {"plugin:window|minimize", "main", L, no},
        {"plugin:window|start_dragging", "main", L, no},
        {"plugin:webview|create_webview_window", "main", L, no},
        {"plugin:webview|internal_toggle_devtools", "main", L, ok},
        {"plugin:app|version", "main", L, ok},
        {"plugin:app|app_hide", "main", L, no},
        // The updater's page commands are withheld: only install_update installs.
        {"plugin:updater|check", "main", L, no},
        {"plugin:updater|download", "main", L, no},
        {"plugin:updater|install", "main", L, no},
        {"plugin:updater|download_and_install", "main", L, no},
        // The grant names window "main" exactly.
        {"plugin:event|listen", "Main", L, no},
        {"plugin:event|listen", "settings", L, no},
        // Own commands need no entry; other names do not exist.
        {"list_projects", "main", L, ok},
        {"install_update", "main", L, ok},
        {"List_Projects", "main", L, missing},
        {"list_projects ", "main", L, missing},
        {"plugin:process|exit", "main", L, missing},
        {"plugin:event", "main", L, missing},
        {"", "main", L, missing},
        // Remote content may call nothing.
        {"plugin:event|listen", "main", R, no},
        {"plugin:app|version", "main", R, no},
        {"list_projects", "main", R, no},
        {"meeting_pair", "main", R, no},
    };
    // One table serves all the rows, so a verdict must not depend on the rows decided before it.
    const Permissions p = Permissions::build(own);
    for (const auto& c : cases) {
        auto d = p.decide(c.command, Caller{c.window, c.content});
        EXPECT_EQ(d.verdict, c.verdict) << c.command << " from window " << c.window
                                        << (c.content == R ? " (remote)" : " (local)") << ": " << d.refusal;
        // The refusal text is empty exactly when the verdict is allowed; both kinds of refusal
        // must carry a reason.
        EXPECT_EQ(d.refusal.empty(), c.verdict == ok) << c.command;
    }
}

TEST(Permissions, EveryOwnCommandIsOpenToLocalContent) {
    const Permissions p = Permissions::build(own);
    for (const auto& name : own) EXPECT_TRUE(p.decide(name, Caller{"main", Content::local}).allowed()) << name;
}

TEST(Permissions, TheTableHoldsTheGrantWithoutTheUpdater) {
    std::size_t granted = 0;
    // Counts the commands as granted, before the withheld ones are taken out.
    for (const auto& g : framework::framework_grant_groups()) granted += g.commands.size();
    EXPECT_EQ(framework::framework_grant_groups().size(), 12u);
    EXPECT_EQ(granted, 99u);
    const Permissions p = Permissions::build(own);
    // Holds only if each withheld name is also a granted one and no name is lost as a duplicate
    // between groups. With four names withheld, for example, the table would need 95 entries.
    EXPECT_EQ(p.framework_table().size(), 99u - framework::withheld_framework_commands().size());
    for (const auto& [name, rule] : p.framework_table()) {
        EXPECT_EQ(rule.window, "main") << name;
        EXPECT_EQ(rule.content, Content::local) << name;
        EXPECT_FALSE(name.starts_with("plugin:updater|")) << name;
    }
}

TEST(Permissions, RefusalTexts) {
    const Permissions p = Permissions::build(own);
    // Each text belongs to a different ground for refusal: an unknown name, a known command
    // without a grant, a granted command from the wrong window, and remote content. The last uses
    // an own command, which needs no grant, so only the content can refuse it.
    EXPECT_EQ(p.decide("List_Projects", Caller{"main", Content::local}).refusal, "command List_Projects not found");
    EXPECT_EQ(p.decide("plugin:window|close", Caller{"main", Content::local}).refusal,
              "plugin:window|close not allowed by the application's permissions");
    EXPECT_EQ(p.decide("plugin:event|listen", Caller{"other", Content::local}).refusal,
              "plugin:event|listen not allowed on window \"other\"");
    EXPECT_EQ(p.decide("list_projects", Caller{"main", Content::remote}).refusal,
              "list_projects not allowed: the page is not the application's own content");
}
