/*
 * Checks the program's command table without a window or a page. Each test builds its own table
 * from the lib functions and looks commands up by name; only the last one also creates an App,
 * because running an entry needs one. The two thread lists together name 17 commands, the number
 * the first test demands, so a new command changes both counts and belongs in one of the lists.
 */
#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using framework::App;
using support::json::Value;

namespace {

// Commands run here on the calling thread; none of the stand-in bodies touches the loop.
struct ThisThread : framework::EventLoop {
    // The task has finished when post returns, so a test needs no running loop and no waiting.
    void post(framework::Task task) override { task(); }
    bool is_loop_thread() const override { return true; }
};

}  // namespace

TEST(Commands, EveryOwnCommandIsRegisteredAndPermitted) {
    const auto table = lib::command_table();
    const auto permissions = lib::command_permissions();
    // The equal sizes, together with the lookup of each name below, leave no room for an extra
    // table entry, provided the own names are distinct.
    ASSERT_EQ(lib::own_command_names().size(), 17u);
    EXPECT_EQ(table.names().size(), 17u);
    for (const auto& name : lib::own_command_names()) {
        EXPECT_NE(table.find(name), nullptr) << name;
        EXPECT_TRUE(permissions.decide(name, framework::Caller{"main", framework::Content::local}).allowed()) << name;
    }
}

TEST(Commands, ThreadsFollowTheCommandTable) {
    const auto table = lib::command_table();
    for (const char* worker : {"meeting_pair", "meeting_start", "meeting_signal", "meeting_audio_devices",
                               "install_update"})
        EXPECT_EQ(table.find(worker)->runs_on, framework::RunsOn::worker) << worker;
    for (const char* loop : {"list_projects", "start_recording", "pause_recording", "resume_recording",
                             "stop_recording", "delete_project", "reveal_project", "capture_capabilities",
                             "meeting_device", "meeting_unpair", "meeting_recording", "meeting_pending_link"})
        EXPECT_EQ(table.find(loop)->runs_on, framework::RunsOn::event_loop) << loop;
}

TEST(Commands, PageArgumentsAreCheckedBeforeAnyBody) {
    auto runtime = std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 1});
    App app = App::create(framework::AppOptions{"dev.ombrel.tarnel", std::make_shared<ThisThread>(), runtime});
    lib::manage_states(app);
    const auto table = lib::command_table();
    struct Case {
        const char* command;
        const char* key;
    } cases[] = {{"delete_project", "projectId"}, {"reveal_project", "projectId"}, {"start_recording", "options"},
                 {"meeting_pair", "code"},        {"meeting_start", "options"},    {"meeting_signal", "action"}};
    for (const auto& c : cases) {
        // An empty object lacks whichever key the command needs. For delete_project the error
        // reads "invalid args `projectId` for command `delete_project`: command delete_project
        // missing required key projectId".
        auto missing = table.find(c.command)->run(app, c.command, Value::object());
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), std::string("invalid args `") + c.key + "` for command `" + c.command +
                                       "`: command " + c.command + " missing required key " + c.key);
    }
}
