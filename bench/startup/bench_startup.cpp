// Start-up of the real program: the time from the exec of `tarnel` to the first command its page gets answered,
// and the resident memory of the UI process and of WebKit's web (and network) process once the window is idle.
//
// Each run starts a fresh private Xvfb, session bus and home folder (the end-to-end harness's Environment), then
// WebKitWebDriver, which launches the program with --automation. The driver is pointed at this program in its
// --stamp mode, which notes the wall-clock time and execs `tarnel` in the same process, so the exec moment is
// exact. As soon as the session exists, a script in the page waits for the bridge and sends `list_projects`; the
// page's own clock (performance.timeOrigin, wall clock) dates the answer. Memory is read from
// /proc/<pid>/smaps_rollup `idle_wait` after that answer.
//
// bench_startup [runs]   (default 5; the table ends with the medians)
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/stats.hpp"
#include "e2e_session.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::json::Value;

namespace {

constexpr auto idle_wait = 3s;

double wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// --stamp <file> <program> [args...]: note our pid and the wall clock, then become the program.
int stamp_and_exec(int argc, char** argv) {
    if (argc < 4) return 2;
    {
        std::ofstream out(argv[2]);
        char line[64];
        std::snprintf(line, sizeof line, "%d %.3f\n", static_cast<int>(getpid()), wall_ms());
        out << line;
    }
    execv(argv[3], argv + 3);
    std::perror("execv");
    return 127;
}

struct Memory {
    double rss_mib = 0, pss_mib = 0;
};

// Rss and Pss of one process, from smaps_rollup (kB).
std::optional<Memory> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return std::nullopt;
    Memory m;
    std::string key;
    double kb;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> kb)) continue;
        if (key == "Rss:") m.rss_mib = kb / 1024;
        if (key == "Pss:") m.pss_mib = kb / 1024;
    }
    return m;
}

std::string comm_of(pid_t pid) {
    auto text = support::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!text) return {};
    std::string s = *text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Every live descendant of `root`, from the parent ids in /proc/<pid>/stat.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        auto stat = support::read_file(entry.path() / "stat");
        if (!stat) continue;
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat->substr(close + 2));
        char state;
        int ppid;
        if (rest >> state >> ppid) children[ppid].push_back(std::stoi(name));
    }
    std::vector<pid_t> out, todo = {root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

struct Run {
    double loaded_ms = 0;        // exec -> the page's load event
    double first_answer_ms = 0;  // exec -> first answered command
    Memory ui, web, network;
};

class Driver {
public:
    explicit Driver(int port) : port_(port) {}
    std::expected<Value, std::string> post(const std::string& path, const Value& body) const {
        return e2e::webdriver_post(port_, path, body, std::chrono::seconds(60));
    }
    void remove(const std::string& path) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(std::chrono::seconds(10));
        c.Delete(path);
    }
    bool up() const {
        httplib::Client c("127.0.0.1", port_);
        auto r = c.Get("/status");
        return r && r->status == 200;
    }

private:
    int port_;
};

// Waits in the page for our own document and its bridge, then sends one command and dates its answer.
constexpr const char* probe_script = R"JS(
const done = arguments[arguments.length - 1];
const wall = () => performance.timeOrigin + performance.now();
const go = () => {
  const t = window.__TARNEL_INTERNALS__;
  if (!t || !location.href.startsWith('tarnel-app://localhost/')) { setTimeout(go, 1); return; }
  t.invoke('list_projects', {}).then(() => {
    const answered = wall();
    const nav = performance.getEntriesByType('navigation')[0];
    const report = () => done({answered, loaded: performance.timeOrigin + nav.loadEventEnd});
    if (nav && nav.loadEventEnd > 0) report(); else window.addEventListener('load', () => setTimeout(report, 0));
  }, e => done({error: String(e)}));
};
go();
)JS";

std::expected<Run, std::string> one_run(const std::string& self) {
    auto env = e2e::Environment::start();
    if (!env) return std::unexpected(env.error());
    const fs::path stamp = env->root() / "exec-stamp";

    const int port = e2e::free_port();
    support::SpawnOptions o;
    o.env = env->env();
    o.out = support::Stdio::null;
    o.err = support::Stdio::null;
    auto driver_process = support::spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, o);
    if (!driver_process) return std::unexpected("WebKitWebDriver: " + driver_process.error());
    Driver driver(port);
    pid_t program = 0;
    auto finish = [&] {
        if (program > 0 && ::kill(program, 0) == 0) {
            ::kill(program, SIGTERM);
            e2e::eventually([&] { return ::kill(program, 0) != 0; }, 3s);
            if (::kill(program, 0) == 0) ::kill(program, SIGKILL);
        }
        driver_process->kill();
        driver_process->wait();
    };

    if (!e2e::eventually([&] { return driver.up(); })) {
        finish();
        return std::unexpected(std::string("WebKitWebDriver did not answer"));
    }
    Value caps = support::json::parse(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{}}}})").value();
    auto& options = caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"];
    options["binary"] = self;
    options["args"] = Value::array({"--stamp", stamp.string(), TARNEL_PROGRAM, "--automation"});
    auto created = driver.post("/session", caps);
    if (!created) {
        finish();
        return std::unexpected("new session: " + created.error());
    }
    const std::string session = "/session/" + (*created)["sessionId"].get<std::string>();

    auto stamped = support::read_file(stamp);
    double exec_ms = 0;
    if (!stamped || std::sscanf(stamped->c_str(), "%d %lf", &program, &exec_ms) != 2) {
        finish();
        return std::unexpected(std::string("the program was not started through the stamp"));
    }

    Value body = Value::object();
    body["script"] = probe_script;
    body["args"] = Value::array();
    std::expected<Value, std::string> probe = std::unexpected(std::string("not run"));
    // A script that meets the first navigation is cut off; it is sent again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        probe = driver.post(session + "/execute/async", body);
        if (probe && probe->is_object()) break;
        std::this_thread::sleep_for(50ms);
    }
    if (!probe || !probe->is_object() || probe->contains("error")) {
        driver.remove(session);
        finish();
        return std::unexpected("probe: " + (probe ? probe->dump() : probe.error()));
    }

    Run run;
    run.first_answer_ms = (*probe)["answered"].get<double>() - exec_ms;
    run.loaded_ms = (*probe)["loaded"].get<double>() - exec_ms;

    std::this_thread::sleep_for(idle_wait);
    run.ui = memory_of(program).value_or(Memory{});
    for (pid_t p : descendants(program)) {
        const std::string comm = comm_of(p);
        auto m = memory_of(p);
        if (!m) continue;
        Memory* into = comm.starts_with("WebKitWebProc") ? &run.web : comm.starts_with("WebKitNetwork") ? &run.network
                                                                                                        : nullptr;
        if (!into) continue;
        into->rss_mib += m->rss_mib;
        into->pss_mib += m->pss_mib;
    }
    driver.remove(session);
    finish();
    return run;
}

using bench::median;

void print_row(const char* label, const Run& r) {
    std::printf("%-8s %10.0f %12.0f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", label, r.loaded_ms, r.first_answer_ms,
                r.ui.rss_mib, r.ui.pss_mib, r.web.rss_mib, r.web.pss_mib, r.network.rss_mib, r.network.pss_mib);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--stamp") == 0) return stamp_and_exec(argc, argv);
    support::ignore_sigpipe();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        std::fprintf(stderr, "bench_startup: cannot find its own program: %s\n", ec.message().c_str());
        return 1;
    }
    for (const char* tool : {"Xvfb", "dbus-daemon", "WebKitWebDriver"}) {
        std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("bench_startup: skipped, %s is missing\n", tool);
            return 0;
        }
    }

    std::printf("tarnel start-up, %d runs (%ld cores); times from exec in ms, memory %lld s after the first answer "
                "in MiB\n",
                runs, sysconf(_SC_NPROCESSORS_ONLN), static_cast<long long>(idle_wait.count()));
    std::printf("%-8s %10s %12s %9s %9s %9s %9s %9s %9s\n", "run", "page-load", "first-answer", "ui-rss", "ui-pss",
                "web-rss", "web-pss", "net-rss", "net-pss");
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        auto r = one_run(self);
        if (!r) {
            std::printf("run %d failed: %s\n", i + 1, r.error().c_str());
            continue;
        }
        results.push_back(*r);
        print_row(std::to_string(i + 1).c_str(), *r);
        std::fflush(stdout);
    }
    if (results.empty()) return 1;
    auto pick = [&](auto member) {
        std::vector<double> v;
        for (const auto& r : results) v.push_back(member(r));
        return median(v);
    };
    Run m;
    m.loaded_ms = pick([](const Run& r) { return r.loaded_ms; });
    m.first_answer_ms = pick([](const Run& r) { return r.first_answer_ms; });
    m.ui = {pick([](const Run& r) { return r.ui.rss_mib; }), pick([](const Run& r) { return r.ui.pss_mib; })};
    m.web = {pick([](const Run& r) { return r.web.rss_mib; }), pick([](const Run& r) { return r.web.pss_mib; })};
    m.network = {pick([](const Run& r) { return r.network.rss_mib; }),
                 pick([](const Run& r) { return r.network.pss_mib; })};
    print_row("median", m);
    double load[3];
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
