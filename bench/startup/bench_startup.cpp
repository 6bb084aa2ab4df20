// Start-up of the real program beside a bare WebKitGTK host that this benchmark builds itself (bare_host.cpp),
// in interleaved rounds. Each start gets a fresh private Xvfb, session bus and home folder (the end-to-end
// harness's Environment) and is run directly, without WebDriver or --automation: the page's own first command
// is timed, not one a driver injects.
//
// Both programs write "tarnel-trace <what> <wall-clock ms>" lines on standard error (the program with
// TARNEL_STARTUP_TRACE set): each page file served, each command answered, each draw of the web view. From the
// wall clock just before the start:
//   first-answer  the first command the page sent, answered (the program: the meeting panel's first call);
//   painted-data  the first draw of the view after the page's data arrived (the program: capture_capabilities and
//                 list_projects both answered; the floor: its one command answered).
// A third side is the bare host serving the application's own page (bare_webkit_host_page: the program's asset
// table, policy and bridge, fixed answers at once): what the page itself costs WebKit, without our back end. Its
// figures are tabled against the program (the program's own overhead) and against the bare host (the page's).
// It gives its web process the program's font configuration (host/web_fonts.hpp), as the program does.
// A fifth side, "sans-serif", is the same program built with its page's font stack replaced by the generic
// sans-serif alone (generic-font-page): what the families of the stack still cost.
// A fourth side runs the program with 10,000 recordings in its projects folder. Memory (USS and PSS, MiB) of the
// UI process and of WebKit's web process is read `idle_wait` after the data is painted.
//
// Each trace line's first time is kept too, and a table of their medians per side shows where the start-up goes
// (exec -> main, bus registration, GTK's start, web context, window shown, load, setup and its steps, each page
// file, each command called and answered).
//
// Not measured: a draw is the UI process drawing what the web process has sent so far, so "painted-data" is the
// first frame drawn after the data arrived, which can still lack it (a lower bound of the paint with data; with
// 10,000 recordings React may still be building their rows); work inside the web process (script, style,
// layout, fonts), which only shows as the time between our trace lines; first starts after boot (caches are
// warm after the first round); a real display server or GPU.
//
// bench_startup [rounds]             (default 10)
// bench_startup --listing [rounds]   the listing's own cost in this process, with and without 10,000 recordings
// BENCH_STARTUP_BASELINE=<another build's tarnel> adds two sides, that program with no recordings and with the same
// 10,000 recordings, and tables of this build's figures against it (in the floor's column): a change measured
// against the program before it, in the same rounds.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/stats.hpp"
#include "e2e_session.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto idle_wait = 3s;
constexpr auto start_limit = 60s;
constexpr int many_projects = 10000;

double wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Memory {
    double uss_mib = 0, pss_mib = 0;
};

// USS (private clean + dirty) and PSS of one process, from smaps_rollup (kB).
std::optional<Memory> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return std::nullopt;
    Memory m;
    std::string line, key;
    double kb;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> kb)) continue;
        if (key == "Pss:") m.pss_mib = kb / 1024;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.uss_mib += kb / 1024;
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
    double first_served = 0, last_served = 0;  // ms from the start
    double first_answer = 0;
    double painted_data = 0;
    Memory ui, web;
    std::map<std::string, double> marks;  // the first time of each trace line, ms from the start
};

enum class Side { program, floor, floor_page, program_many, baseline, baseline_many, generic_font };

const char* side_name(Side s) {
    switch (s) {
        case Side::program: return "tarnel";
        case Side::floor: return "bare host";
        case Side::floor_page: return "bare+page";
        case Side::program_many: return "tarnel 10k";
        case Side::baseline: return "old";
        case Side::baseline_many: return "old 10k";
        case Side::generic_font: return "sans-serif";
    }
    return "";
}

// The page's data: what a paint with data waits for.
bool has_data(Side side, const std::vector<std::string>& answered) {
    auto has = [&](const char* c) { return std::find(answered.begin(), answered.end(), c) != answered.end(); };
    if (side == Side::floor) return has("list_projects");
    return has("capture_capabilities") && has("list_projects");
}

std::expected<Run, std::string> one_run(Side side, const fs::path& many) {
    auto env = e2e::Environment::start();
    if (!env) return std::unexpected(env.error());
    const fs::path data = env->root() / "home" / ".local" / "share" / "dev.ombrel.tarnel";
    const fs::path projects = data / "projects";
    // The prepared recordings are moved in for the run and back out after it (one rename each way).
    struct Borrow {
        fs::path from, to;
        ~Borrow() {
            std::error_code ec;
            if (!to.empty()) fs::rename(to, from, ec);
        }
    } borrow;
    if (side == Side::program_many || side == Side::baseline_many) {
        fs::create_directories(data);
        std::error_code ec;
        fs::rename(many, projects, ec);
        if (ec) return std::unexpected("moving the prepared recordings: " + ec.message());
        // Set in place: assigning a temporary Borrow would run its destructor, moving them straight back.
        borrow.from = many;
        borrow.to = projects;
    }

    support::SpawnOptions o;
    o.env = env->env();
    o.env.push_back("TARNEL_STARTUP_TRACE=1");
    o.out = support::Stdio::null;
    o.err = support::Stdio::pipe;
    const char* baseline = std::getenv("BENCH_STARTUP_BASELINE");
    const std::string program = side == Side::floor           ? TARNEL_BARE_HOST
                                : side == Side::floor_page    ? TARNEL_BARE_HOST_PAGE
                                : side == Side::baseline || side == Side::baseline_many ? baseline
                                : side == Side::generic_font  ? TARNEL_GENERIC_FONT
                                                              : TARNEL_PROGRAM;
    const double started = wall_ms();
    auto child = support::spawn({program}, o);
    if (!child) return std::unexpected(child.error());
    auto finish = [&] {
        ::kill(child->pid(), SIGTERM);
        if (!child->wait_for(3s)) {
            child->kill();
            child->wait();
        }
    };

    Run run;
    std::vector<std::string> answered;
    std::string pending;
    bool data_in = false, done = false;
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    auto take_line = [&](const std::string& line) {
        char what[32] = {}, detail[128] = {};
        double at = 0;
        if (std::sscanf(line.c_str(), "tarnel-trace %31s %lf %127s", what, &at, detail) < 2) return;
        const double t = at - started;
        if (std::getenv("BENCH_STARTUP_VERBOSE")) std::fprintf(stderr, "  %-12s %-10s %8.0f %s\n", side_name(side), what, t, detail);
        run.marks.try_emplace(what, t);
        if (std::strcmp(what, "served") == 0 || std::strcmp(what, "called") == 0 || std::strcmp(what, "answered") == 0)
            run.marks.try_emplace(std::string(what) + " " + detail, t);
        if (std::strcmp(what, "served") == 0) {
            if (run.first_served == 0) run.first_served = t;
            if (run.first_answer == 0) run.last_served = t;  // the files the page loads before it calls
        } else if (std::strcmp(what, "answered") == 0) {
            if (run.first_answer == 0) run.first_answer = t;
            answered.emplace_back(detail);
            data_in = data_in || has_data(side, answered);
        } else if (std::strcmp(what, "drawn") == 0 && data_in && run.painted_data == 0) {
            run.painted_data = t;
            done = true;
        }
    };
    auto drain = [&](int timeout_ms) {
        pollfd p{child->stderr_fd(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return;
        char buf[4096];
        const ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            take_line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    };
    while (!done && std::chrono::steady_clock::now() < deadline && !child->try_wait()) drain(100);
    if (!done) {
        finish();
        return std::unexpected(std::string("no paint with data within the limit"));
    }
    // Idle: keep reading, so the trace never fills its pipe.
    const auto idle_end = std::chrono::steady_clock::now() + idle_wait;
    while (std::chrono::steady_clock::now() < idle_end) drain(50);
    run.ui = memory_of(child->pid()).value_or(Memory{});
    for (pid_t p : descendants(child->pid())) {
        if (!comm_of(p).starts_with("WebKitWebProc")) continue;
        if (auto m = memory_of(p)) {
            run.web.uss_mib += m->uss_mib;
            run.web.pss_mib += m->pss_mib;
        }
    }
    finish();
    return run;
}

// 10,000 finished recordings, made once in a folder of their own.
std::expected<fs::path, std::string> prepare_many(const fs::path& where) {
    fs::create_directories(where);
    for (int i = 0; i < many_projects; ++i) {
        projects::Project p;
        p.id = support::Uuid::new_v4().hyphenated();
        p.title = "Recording " + std::to_string(i + 1);
        p.status = projects::ProjectStatus::READY;
        p.mediaPath = (where / p.id / "source.mp4").string();
        p.durationMs = 60000 + static_cast<std::uint64_t>(i);
        p.createdAt = support::UtcDateTime::now();
        p.updatedAt = p.createdAt;
        p.completionKey = support::Uuid::new_v4().hyphenated();
        if (auto saved = projects::save_project(where / p.id, p); !saved) return std::unexpected(saved.error());
    }
    return where;
}

// The listing's own cost, in this process: the repair listing setup runs, then list_projects' listing and its
// answer written as JSON text, for an empty projects folder and for the prepared one, in interleaved rounds.
int listing_rounds(const fs::path& many, int rounds) {
    const fs::path none = many.parent_path() / "no-projects";
    fs::create_directories(none);
    struct Times {
        std::vector<double> repair, list, answer;
    };
    Times t0, t10k;
    auto once = [](const fs::path& root, Times& into) {
        auto t = std::chrono::steady_clock::now();
        auto ms_since = [&] {
            auto now = std::chrono::steady_clock::now();
            double ms = std::chrono::duration<double, std::milli>(now - t).count();
            t = now;
            return ms;
        };
        (void)projects::load_projects(root);
        into.repair.push_back(ms_since());
        auto listed = projects::load_projects(root, std::nullopt);
        into.list.push_back(ms_since());
        auto text = support::json::write(support::json::to_value(listed.value()).value());
        into.answer.push_back(ms_since());
        return text.size();
    };
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            bytes = once(many, t10k);
            once(none, t0);
        } else {
            once(none, t0);
            bytes = once(many, t10k);
        }
    }
    std::printf("listing in process, %d interleaved rounds; the answer for 10,000 recordings is %.1f MB\n", rounds,
                static_cast<double>(bytes) / 1e6);
    // What 10,000 recordings add over none, round by round.
    auto extra = [](const std::vector<double>& with, const std::vector<double>& without) {
        std::vector<double> out;
        for (std::size_t i = 0; i < with.size() && i < without.size(); ++i) out.push_back(with[i] - without[i]);
        return out;
    };
    bench::table_row("10,000 recordings, in process: repair listing at setup", "ms", extra(t10k.repair, t0.repair), {});
    bench::table_row("10,000 recordings, in process: listing again (what list_projects no longer does at start)", "ms",
                     extra(t10k.list, t0.list), {});
    bench::table_row("10,000 recordings, in process: list_projects answer as JSON", "ms", extra(t10k.answer, t0.answer),
                     {});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    support::ignore_sigpipe();
    const bool listing_only = argc > 1 && std::strcmp(argv[1], "--listing") == 0;
    if (listing_only) {
        --argc;
        ++argv;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    for (const char* tool : {"Xvfb", "dbus-daemon"}) {
        std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("bench_startup: skipped, %s is missing\n", tool);
            return 0;
        }
    }
    char tmpl[] = "/tmp/tarnel-bench-startup-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path scratch = tmpl;
    auto many = prepare_many(scratch / "projects");
    if (!many) {
        std::fprintf(stderr, "bench_startup: %s\n", many.error().c_str());
        return 1;
    }

    if (listing_only) {
        int code = listing_rounds(*many, rounds);
        std::error_code ec;
        fs::remove_all(scratch, ec);
        return code;
    }
    std::printf("start-up, %d interleaved rounds (%ld cores); ms from the start, memory in MiB %lld s after the "
                "paint with data\n",
                rounds, sysconf(_SC_NPROCESSORS_ONLN), static_cast<long long>(idle_wait.count()));
    std::printf("%-12s %6s %8s %8s %8s %8s %7s %7s %7s %7s\n", "side", "round", "served1", "servedN", "answer1",
                "painted", "ui-uss", "ui-pss", "web-uss", "web-pss");
    std::vector<Side> sides = {Side::program, Side::floor, Side::floor_page, Side::program_many, Side::generic_font};
    const bool with_baseline = std::getenv("BENCH_STARTUP_BASELINE") != nullptr;
    if (with_baseline) {
        sides.push_back(Side::baseline);
        sides.push_back(Side::baseline_many);
    }
    std::map<Side, std::vector<Run>> results;
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            const Side side = sides[(static_cast<std::size_t>(i) + k) % sides.size()];  // the order turns each round
            auto r = one_run(side, *many);
            if (!r) {
                std::printf("%-12s %6d failed: %s\n", side_name(side), i + 1, r.error().c_str());
                continue;
            }
            results[side].push_back(*r);
            std::printf("%-12s %6d %8.0f %8.0f %8.0f %8.0f %7.1f %7.1f %7.1f %7.1f\n", side_name(side), i + 1,
                        r->first_served, r->last_served, r->first_answer, r->painted_data, r->ui.uss_mib,
                        r->ui.pss_mib, r->web.uss_mib, r->web.pss_mib);
            std::fflush(stdout);
        }
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    // Rounds where a side failed drop out of the pairing: pair only full rounds.
    std::size_t n = std::min({results[Side::program].size(), results[Side::floor].size(),
                              results[Side::floor_page].size(), results[Side::program_many].size(),
                              results[Side::generic_font].size()});
    if (with_baseline) n = std::min({n, results[Side::baseline].size(), results[Side::baseline_many].size()});
    if (n == 0) return 1;
    auto column = [&](Side s, const std::function<double(const Run&)>& f) {
        std::vector<double> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(f(results[s][i]));
        return v;
    };
    using R = const Run&;
    // Where the time goes: each milestone's median per side (ms from the start), in the program's order.
    {
        std::vector<std::pair<double, std::string>> order;
        auto median_of = [&](Side s, const std::string& what) -> std::optional<double> {
            std::vector<double> v;
            if (results[s].size() < n) return std::nullopt;  // a side not run (the old build's, unless asked for)
            for (std::size_t i = 0; i < n; ++i) {
                auto it = results[s][i].marks.find(what);
                if (it != results[s][i].marks.end()) v.push_back(it->second);
            }
            if (v.empty()) return std::nullopt;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::map<std::string, bool> seen;
        for (Side s : {Side::program, Side::floor, Side::floor_page}) {
            for (std::size_t i = 0; i < n; ++i) {
                for (const auto& [what, t] : results[s][i].marks) seen[what] = true;
            }
        }
        for (const auto& [what, _] : seen) {
            auto p = median_of(Side::program, what);
            auto f = median_of(Side::floor, what);
            order.emplace_back(p ? *p : f.value_or(0), what);
        }
        std::sort(order.begin(), order.end());
        std::printf("\nmilestones, median ms from the start (first occurrence)\n%-34s %10s %10s %10s %10s %10s %10s\n",
                    "milestone", "tarnel", "sans-serif", "bare host", "bare+page", "tarnel 10k", "old");
        for (const auto& [_, what] : order) {
            auto cell = [&](Side s) {
                auto m = median_of(s, what);
                char buf[32];
                std::snprintf(buf, sizeof buf, m ? "%.0f" : "-", m.value_or(0));
                return std::string(buf);
            };
            std::printf("%-34s %10s %10s %10s %10s %10s %10s\n", what.c_str(), cell(Side::program).c_str(),
                        cell(Side::generic_font).c_str(), cell(Side::floor).c_str(), cell(Side::floor_page).c_str(),
                        cell(Side::program_many).c_str(), cell(Side::baseline).c_str());
        }
        std::printf("\n");
    }
    // The page's font stack against the same program whose page asks for the generic family alone.
    bench::table_row("start -> first paint with data (floor: the same program, its page in sans-serif alone)", "ms",
                     column(Side::program, [](R r) { return r.painted_data; }),
                     column(Side::generic_font, [](R r) { return r.painted_data; }));
    bench::table_row("first command answered -> first paint with data (floor: the same, sans-serif alone)", "ms",
                     column(Side::program, [](R r) { return r.painted_data - r.first_answer; }),
                     column(Side::generic_font, [](R r) { return r.painted_data - r.first_answer; }));
    bench::table_row("start -> page's first command answered", "ms", column(Side::program, [](R r) { return r.first_answer; }),
                     column(Side::floor, [](R r) { return r.first_answer; }));
    bench::table_row("last page file served -> first command answered", "ms",
                     column(Side::program, [](R r) { return r.first_answer - r.last_served; }),
                     column(Side::floor, [](R r) { return r.first_answer - r.last_served; }));
    bench::table_row("start -> first paint with data", "ms", column(Side::program, [](R r) { return r.painted_data; }),
                     column(Side::floor, [](R r) { return r.painted_data; }));
    bench::table_row("start -> page's first command answered (floor: bare host with this page)", "ms",
                     column(Side::program, [](R r) { return r.first_answer; }),
                     column(Side::floor_page, [](R r) { return r.first_answer; }));
    bench::table_row("start -> first paint with data (floor: bare host with this page)", "ms",
                     column(Side::program, [](R r) { return r.painted_data; }),
                     column(Side::floor_page, [](R r) { return r.painted_data; }));
    bench::table_row("the page's own cost: bare host with this page (program) against one line of text (floor), "
                     "start -> paint with data",
                     "ms", column(Side::floor_page, [](R r) { return r.painted_data; }),
                     column(Side::floor, [](R r) { return r.painted_data; }));
    bench::table_row("start -> paint with data, 10,000 recordings (floor: none)", "ms",
                     column(Side::program_many, [](R r) { return r.painted_data; }),
                     column(Side::program, [](R r) { return r.painted_data; }));
    {
        auto with = column(Side::program_many, [](R r) { return r.painted_data; });
        auto without = column(Side::program, [](R r) { return r.painted_data; });
        std::vector<double> extra;
        for (std::size_t i = 0; i < n; ++i) extra.push_back(with[i] - without[i]);
        bench::table_row("10,000 recordings' extra start-up cost", "ms", extra, {});
    }
    if (with_baseline) {
        auto mark = [](const char* what) {
            return [what](R r) {
                auto it = r.marks.find(what);
                return it == r.marks.end() ? -1.0 : it->second;
            };
        };
        auto span = [](const char* from, const char* to) {
            return [from, to](R r) {
                auto a = r.marks.find(from), b = r.marks.find(to);
                return a == r.marks.end() || b == r.marks.end() ? -1.0 : b->second - a->second;
            };
        };
        std::printf("\nthis build (program) against BENCH_STARTUP_BASELINE (floor)\n");
        bench::table_row("against the old build: start -> page's first command answered", "ms",
                         column(Side::program, [](R r) { return r.first_answer; }),
                         column(Side::baseline, [](R r) { return r.first_answer; }));
        bench::table_row("against the old build: start -> first paint with data", "ms",
                         column(Side::program, [](R r) { return r.painted_data; }),
                         column(Side::baseline, [](R r) { return r.painted_data; }));
        bench::table_row("10k: setup hook (setup -> setup-done)", "ms", column(Side::program_many, span("setup", "setup-done")),
                         column(Side::baseline_many, span("setup", "setup-done")));
        bench::table_row("10k: start -> first page file served", "ms", column(Side::program_many, [](R r) { return r.first_served; }),
                         column(Side::baseline_many, [](R r) { return r.first_served; }));
        bench::table_row("10k: start -> page's first command answered", "ms",
                         column(Side::program_many, [](R r) { return r.first_answer; }),
                         column(Side::baseline_many, [](R r) { return r.first_answer; }));
        bench::table_row("10k: start -> list_projects answered", "ms", column(Side::program_many, mark("answered list_projects")),
                         column(Side::baseline_many, mark("answered list_projects")));
        bench::table_row("10k: start -> paint with data", "ms", column(Side::program_many, [](R r) { return r.painted_data; }),
                         column(Side::baseline_many, [](R r) { return r.painted_data; }));
        bench::table_row("10k: repair listing (setup-listing -> setup-listed)", "ms",
                         column(Side::program_many, span("setup-listing", "setup-listed")),
                         column(Side::baseline_many, span("setup-listing", "setup-listed")));
        std::printf("\n");
    }
    bench::table_row("UI process USS", "MiB", column(Side::program, [](R r) { return r.ui.uss_mib; }),
                     column(Side::floor, [](R r) { return r.ui.uss_mib; }), "%.1f");
    bench::table_row("UI process PSS", "MiB", column(Side::program, [](R r) { return r.ui.pss_mib; }),
                     column(Side::floor, [](R r) { return r.ui.pss_mib; }), "%.1f");
    bench::table_row("web process USS", "MiB", column(Side::program, [](R r) { return r.web.uss_mib; }),
                     column(Side::floor, [](R r) { return r.web.uss_mib; }), "%.1f");
    bench::table_row("web process PSS", "MiB", column(Side::program, [](R r) { return r.web.pss_mib; }),
                     column(Side::floor, [](R r) { return r.web.pss_mib; }), "%.1f");
    bench::table_row("UI process USS (floor: bare host with this page)", "MiB",
                     column(Side::program, [](R r) { return r.ui.uss_mib; }),
                     column(Side::floor_page, [](R r) { return r.ui.uss_mib; }), "%.1f");
    bench::table_row("web process USS (floor: bare host with this page)", "MiB",
                     column(Side::program, [](R r) { return r.web.uss_mib; }),
                     column(Side::floor_page, [](R r) { return r.web.uss_mib; }), "%.1f");
    std::printf("load average at the end: %s\n", bench::load_text().c_str());
    return 0;
}
