// Permissions: may this window, showing this content, call this command?
//
// A pure table built once with the application context and never changed:
// - the program's own commands are open to the application's own content, without a lookup;
// - the framework commands of the grant are open to window "main" (exact label) showing local content only;
// - content loaded from a remote address may call nothing;
// - any other name is refused as a command that does not exist; a framework command outside the grant is refused
//   as not allowed.
// The updater's page commands are withheld from the grant: installing must go through the program's own
// `install_update`, which refuses while a recording or meeting runs.
//
// Thread safety: const after `build`; `decide` may be called from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

enum class Content { local, remote };

struct Caller {
    std::string window;  // the calling window's label
    Content content = Content::local;
};

enum class Verdict { allowed, not_allowed, not_found };

struct Decision {
    Verdict verdict = Verdict::not_found;
    std::string refusal;  // the rejection text; empty when allowed
    bool allowed() const { return verdict == Verdict::allowed; }
};

// One rule of the grant: which window and which content may call a framework command.
struct GrantRule {
    std::string window;
    Content content = Content::local;
};

// A framework command is written "plugin:<service>|<command>", e.g. "plugin:event|listen".
struct GrantGroup {
    std::string_view service;
    std::vector<std::string_view> commands;
};

// The grant as given to the program's window, group by group (the updater's group included, as granted by the
// capability; `withheld_framework_commands` removes it when the table is built).
const std::vector<GrantGroup>& framework_grant_groups();
// Commands named by the grant that the table leaves out on purpose.
const std::vector<std::string_view>& withheld_framework_commands();
// Services whose commands the framework knows, granted or not (for the refusal text).
const std::vector<std::string_view>& framework_services();

class Permissions {
public:
    // The program's table: `own_commands` plus the grant, for window "main".
    static Permissions build(std::vector<std::string> own_commands, std::string main_window = "main");

    Decision decide(std::string_view command, const Caller& caller) const;

    bool is_own_command(std::string_view command) const;
    const std::map<std::string, GrantRule, std::less<>>& framework_table() const { return table_; }

private:
    std::set<std::string, std::less<>> own_;
    std::map<std::string, GrantRule, std::less<>> table_;
};

}  // namespace framework
