// The harness of the end-to-end tests: a private X server and session bus, WebKitWebDriver, and a W3C session
// whose browser is the real program started with --automation. Other issues' end-to-end tests use it too.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"

namespace e2e {

// How long a step of the real program (a start, a page answer, an event) may take before a test gives up: long
// enough for a sanitized program beside a full parallel test run on a busy machine. Every wait ends as soon as
// its condition holds, so the limit costs nothing when all goes well.
inline constexpr std::chrono::seconds busy_limit{90};

// A TCP port on 127.0.0.1 that was free a moment ago (for WebKitWebDriver).
int free_port();

// One WebKitWebDriver request to 127.0.0.1:port: the answer's "value", or the error text.
std::expected<support::json::Value, std::string> webdriver_post(
    int port, const std::string& path, const support::json::Value& body,
    std::chrono::seconds read_timeout = busy_limit);

class Environment {
public:
    // Starts Xvfb and a session bus in a fresh temporary folder (HOME and the XDG folders live there).
    static std::expected<Environment, std::string> start();
    Environment(Environment&&) = default;
    ~Environment();

    // "NAME=value" entries for every program started in this environment.
    const std::vector<std::string>& env() const { return env_; }
    // Adds one entry for the programs started from now on.
    void add_env(std::string entry) { env_.push_back(std::move(entry)); }
    const std::filesystem::path& root() const { return root_; }
    // Runs a program to its end in this environment (output joined), at most `limit`.
    std::expected<support::Output, std::string> run(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds limit = busy_limit) const;

private:
    Environment() = default;
    std::filesystem::path root_;
    std::vector<std::string> env_;
    std::optional<support::Child> xvfb_, bus_;
};

class Session {
public:
    // Starts WebKitWebDriver and a session on `program --automation`, followed by `args`; waits until the page
    // has mounted. With TARNEL_E2E_PROGRAM_OUTPUT set, the program's output (sanitizer reports included) reaches
    // the test's.
    static std::expected<Session, std::string> start(const Environment& env, const std::string& program,
                                                     const std::vector<std::string>& args = {});
    Session(Session&&) = default;
    ~Session();

    // Runs `script` as an async WebDriver script: its last argument is the completion callback.
    std::expected<support::json::Value, std::string> execute_async(const std::string& script) const;
    std::expected<support::json::Value, std::string> execute(const std::string& script) const;
    // Subscribes the page to the program's event `event`: the page's array `window[array]` (made empty here)
    // collects each payload as it comes. Answers the listener's id, for an unlisten.
    std::expected<std::int64_t, std::string> listen(const std::string& event, const std::string& array) const;
    // The first element the XPath expression selects, as a WebDriver element id.
    std::expected<std::string, std::string> find(const std::string& xpath) const;
    // Clicks the element the way a user does (scrolled into view; refused when another element covers it).
    std::expected<void, std::string> click(const std::string& element) const;

private:
    Session() = default;
    std::expected<support::json::Value, std::string> post(const std::string& path, const support::json::Value& body) const;
    int port_ = 0;
    std::string id_;
    std::optional<support::Child> driver_;
};

// The processes of this environment (found by their HOME) whose executable is named `name`; ended processes
// that nobody reaped yet are left out.
std::vector<pid_t> processes(const Environment& env, const std::string& name);
// The program that WebKitWebDriver started in this environment.
std::optional<pid_t> program_pid(const Environment& env);

// The first of `tools` that is not on the search path, or none.
std::optional<std::string> missing_tool(std::initializer_list<const char*> tools);

// Polls `condition` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = busy_limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Starts the fake meetings service (`program`, `args`) on the build's own service address. That port lies in
// the system's range for outgoing connections, so another test's connection can hold it for a moment: the start
// is tried again until the port is free or the limit has passed. The caller holds the port's turn.
inline std::expected<support::Child, std::string> start_fake_service_on(int port, const std::string& program,
                                                                        std::vector<std::string> args) {
    args.insert(args.begin(), {program, "--exit-on-stdin-eof", "--port", std::to_string(port)});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (true) {
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        o.out = support::Stdio::pipe;
        auto fake = support::spawn(args, o);
        if (!fake) return std::unexpected(fake.error());
        char answer[16] = {};
        if (::read(fake->stdout_fd(), answer, sizeof answer - 1) > 0) return std::move(*fake);
        fake->wait();
        if (std::chrono::steady_clock::now() > end) return std::unexpected("port " + std::to_string(port) + " stays taken");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace e2e

// Ends the test (skipped outside scripts/with-test-services, failed inside) when one of the tools is missing.
// The test file includes testing/services.hpp.
#define E2E_REQUIRE_TOOLS(...)                                                                                    \
    if (auto missing_tool_ = ::e2e::missing_tool({__VA_ARGS__})) TARNEL_SERVICE_MISSING() << *missing_tool_ << " is missing"
