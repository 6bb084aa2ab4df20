/*
 * Brings up a private desktop and drives the real program in it through WebDriver.
 * Environment::start turns the addresses of its X server and bus into environment entries;
 * Session::start hands these to WebKitWebDriver, which launches the program, and the other Session
 * methods post JSON commands under the session's id. Failures come back as error text. Each child
 * is stored in its object as soon as it is spawned, so the destructors also clean up after a start
 * that failed halfway. An Environment must outlive its Sessions, since its end kills the display
 * they use.
 */
#include "e2e_session.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/files.hpp"

namespace e2e {

std::optional<std::string> missing_tool(std::initializer_list<const char*> tools) {
    for (const char* tool : tools) {
        // The shell's lookup exits with 0 when it finds the tool. The name goes in unquoted, so it
        // must be a plain program name.
        const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return std::string(tool);
    }
    return std::nullopt;
}

namespace {

// One line from a child's standard output, waiting at most `limit`.
std::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to its deadline check even when the
        // child stays silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        // Reading single bytes leaves whatever follows the newline in the pipe. End of file before
        // a newline is a failure, and the partial text goes into the error.
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return std::unexpected("no line from the helper program: " + line);
}

}  // namespace

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which makes the system choose a free one; getsockname then
    // reads the choice back in network byte order. Closing the socket gives the port up again, so
    // the caller should use it soon.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::expected<Environment, std::string> Environment::start() {
    Environment e;
    char tmpl[] = "/tmp/tarnel-e2e.XXXXXX";
    if (!mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp failed"));
    // From here on the destructor removes the folder, whichever step below fails.
    e.root_ = tmpl;
    std::filesystem::create_directories(e.root_ / "home/.local/share");
    std::filesystem::create_directories(e.root_ / "home/.config");
    std::filesystem::create_directories(e.root_ / "run");
    // The XDG rules require the runtime folder to be accessible to its owner alone.
    chmod((e.root_ / "run").c_str(), 0700);

    support::SpawnOptions o;
    o.out = support::Stdio::pipe;
    // With -displayfd the server picks a free display number itself and writes it to descriptor 1,
    // the pipe, so parallel tests do not compete for a fixed number. -noreset keeps it from
    // resetting when its last client leaves.
    auto x = support::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, o);
    if (!x) return std::unexpected("Xvfb: " + x.error());
    e.xvfb_ = std::move(*x);
    // This is also the wait for readiness: the server reports its number once it can take
    // connections.
    auto display = read_line(e.xvfb_->stdout_fd(), busy_limit);
    if (!display) return std::unexpected(display.error());
    // --nofork keeps the daemon our direct child, so the destructor's kill reaches it.
    auto bus = support::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, o);
    if (!bus) return std::unexpected("dbus-daemon: " + bus.error());
    e.bus_ = std::move(*bus);
    auto address = read_line(e.bus_->stdout_fd(), busy_limit);
    if (!address) return std::unexpected(address.error());

    std::string home = (e.root_ / "home").string();
    // A display line of "99" becomes DISPLAY=:99. The HOME entry has a second use: processes()
    // recognises this environment's programs by it, so it must stay unique to the environment.
    e.env_ = {"DISPLAY=:" + *display,
              "DBUS_SESSION_BUS_ADDRESS=" + *address,
              "HOME=" + home,
              "XDG_DATA_HOME=" + home + "/.local/share",
              "XDG_CONFIG_HOME=" + home + "/.config",
              "XDG_RUNTIME_DIR=" + (e.root_ / "run").string(),
              "NO_AT_BRIDGE=1",
              "WEBKIT_DISABLE_DMABUF_RENDERER=1"};
    return e;
}

Environment::~Environment() {
    for (auto* c : {&bus_, &xvfb_}) {
        // Either child can be absent after a failed start. The wait after the kill reaps the
        // process.
        if (*c) {
            (*c)->kill();
            (*c)->wait();
        }
    }
    if (!root_.empty()) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(root_, ec);
    }
}

std::expected<support::Output, std::string> Environment::run(const std::vector<std::string>& argv,
                                                             std::chrono::milliseconds limit) const {
    support::SpawnOptions o;
    o.out = support::Stdio::pipe;
    o.err_to_out = true;
    o.env = env_;
    auto child = support::spawn(argv, o);
    if (!child) return std::unexpected(child.error());
    auto status = child->wait_for(limit);
    // A program that overruns is killed and reaped, and its output is dropped. One that ends with
    // a failing status is not an error here: the caller finds the status in the Output.
    if (!status) {
        child->kill();
        child->wait();
        return std::unexpected(argv[0] + " did not end within the time limit");
    }
    return support::Output{*status, child->read_all_stdout()};
}

std::expected<Session, std::string> Session::start(const Environment& env, const std::string& program,
                                                   const std::vector<std::string>& args) {
    Session s;
    s.port_ = free_port();
    support::SpawnOptions o;
    o.env = env.env();
    if (std::getenv("TARNEL_E2E_PROGRAM_OUTPUT")) o.err = o.out = support::Stdio::inherit;
    auto driver = support::spawn({"WebKitWebDriver", "--port=" + std::to_string(s.port_)}, o);
    if (!driver) return std::unexpected("WebKitWebDriver: " + driver.error());
    s.driver_ = std::move(*driver);
    // The driver needs a moment before it listens; a refused connection leaves r empty and counts
    // as "not yet".
    bool up = eventually([&] {
        httplib::Client c("127.0.0.1", s.port_);
        auto r = c.Get("/status");
        return r && r->status == 200;
    });
    if (!up) return std::unexpected(std::string("WebKitWebDriver did not answer"));

    support::json::Value caps = support::json::parse(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{}}}})").value();
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["binary"] = program;
    // This is a reference into caps, so the changes below reach the request body. Extra args of
    // {"x"} give ["--automation", "x"].
    auto& program_args = caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["args"];
    program_args = support::json::Value::array({"--automation"});
    for (const auto& a : args) program_args.push_back(a);
    // The new session starts the (sanitized) program and waits for its window: on a loaded machine that takes
    // longer than an ordinary command.
    auto created = webdriver_post(s.port_, "/session", caps, busy_limit);
    if (!created) return std::unexpected("new session: " + created.error());
    // The destructor deletes a session only when this id is set, so a start that failed earlier
    // sends no request.
    s.id_ = (*created)["sessionId"].get<std::string>();
    // A finished document alone is not enough, as a blank page is complete too: the host's flag
    // and the program's own address must also be there. A script that fails counts as "not yet".
    bool mounted = eventually([&] {
        auto v = s.execute("return document.readyState === 'complete' && window.__TARNEL_HOST__ === true && "
                           "location.href.startsWith('tarnel-app://localhost/');");
        return v && v->is_boolean() && v->get<bool>();
    });
    if (!mounted) return std::unexpected(std::string("the page did not load"));
    return s;
}

Session::~Session() {
    if (!id_.empty()) {
        httplib::Client c("127.0.0.1", port_);
        // Deleting the session comes before killing the driver, which must still be alive to close
        // the program. The short limit keeps a hung driver from holding up the test's end.
        c.set_read_timeout(std::chrono::seconds(5));
        c.Delete("/session/" + id_);
    }
    if (driver_) {
        driver_->kill();
        driver_->wait();
    }
}

std::expected<support::json::Value, std::string> webdriver_post(int port, const std::string& path,
                                                                const support::json::Value& body,
                                                                std::chrono::seconds read_timeout) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(read_timeout);
    auto r = c.Post(path, support::json::write(body), "application/json");
    if (!r) return std::unexpected("no answer from WebKitWebDriver for " + path);
    auto v = support::json::parse(r->body);
    if (!v) return std::unexpected(v.error());
    // Checked after parsing, so an error answer that is not JSON is reported as a parse error.
    // Otherwise the whole body, with WebDriver's error name and message, becomes the error text.
    if (r->status != 200) return std::unexpected(r->body);
    // WebDriver wraps each result: {"value": true} comes back as true.
    return (*v)["value"];
}

std::expected<support::json::Value, std::string> Session::post(const std::string& path,
                                                                const support::json::Value& body) const {
    return webdriver_post(port_, path, body);
}

// WebDriver runs the script as a function body, so it must use `return` to answer anything; an
// exception in the page comes back as the error.
std::expected<support::json::Value, std::string> Session::execute(const std::string& script) const {
    support::json::Value body = support::json::Value::object();
    body["script"] = script;
    body["args"] = support::json::Value::array();
    return post("/session/" + id_ + "/execute/sync", body);
}

std::expected<support::json::Value, std::string> Session::execute_async(const std::string& script) const {
    support::json::Value body = support::json::Value::object();
    body["script"] = script;
    body["args"] = support::json::Value::array();
    return post("/session/" + id_ + "/execute/async", body);
}

// The names travel as script arguments, which spares quoting them, and the driver appends the
// callback as the third. The handler looks the array up by name at each event, so after a second
// listen with the same name the earlier listener fills the new array too.
std::expected<std::int64_t, std::string> Session::listen(const std::string& event, const std::string& array) const {
    support::json::Value body = support::json::Value::object();
    body["script"] =
        "const [event, array, done] = arguments; const t = window.__TARNEL_INTERNALS__;"
        "window[array] = [];"
        "t.invoke('plugin:event|listen', {event, target: {kind: 'Any'},"
        "  handler: t.transformCallback(r => window[array].push(r.payload))}).then(done, e => done('failed ' + e));";
    body["args"] = support::json::Value::array();
    body["args"].push_back(event);
    body["args"].push_back(array);
    auto id = post("/session/" + id_ + "/execute/async", body);
    if (!id) return std::unexpected(id.error());
    // A rejected listen also completes the script, with a "failed ..." string in place of the id,
    // and is turned into an error here.
    if (!id->is_number_integer()) return std::unexpected("listen to " + event + ": " + id->dump());
    return id->get<std::int64_t>();
}

std::expected<std::string, std::string> Session::find(const std::string& xpath) const {
    support::json::Value body = support::json::Value::object();
    body["using"] = "xpath";
    body["value"] = xpath;
    // When nothing matches, the driver answers with an error status, so an absent element takes
    // the error path; callers can poll on that.
    auto found = post("/session/" + id_ + "/element", body);
    if (!found) return std::unexpected(found.error());
    // W3C element reference: an object with one member named by this fixed identifier.
    const auto& ref = (*found)["element-6066-11e4-a52e-4f735466cecf"];
    if (!ref.is_string()) return std::unexpected("no element reference in " + found->dump());
    return ref.get<std::string>();
}

std::expected<void, std::string> Session::click(const std::string& element) const {
    auto clicked = post("/session/" + id_ + "/element/" + element + "/click", support::json::Value::object());
    if (!clicked) return std::unexpected(clicked.error());
    return {};
}

std::vector<pid_t> processes(const Environment& env, const std::string& name) {
    std::string home;
    for (const auto& e : env.env()) {
        // Keeps the whole entry, "HOME=" included, for the comparison below.
        if (e.starts_with("HOME=")) home = e;
    }
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename();
        // Process folders in /proc have purely numeric names; the rest is skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
        if (link_ec || exe.filename() != name) continue;  // a zombie has no executable left
        auto environ = support::read_file(it->path() / "environ");
        // Entries in environ are separated by NUL bytes. Searching with a NUL on both sides
        // matches whole entries only, so HOME=/tmp/a/home does not match HOME=/tmp/a/home2; the
        // NUL put in front lets the first entry match as well. A process that vanished since the
        // link was read fails the read and is left out.
        if (environ && (std::string(1, '\0') + *environ).find(std::string(1, '\0') + home + '\0') != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return found;
}

std::optional<pid_t> program_pid(const Environment& env) {
    auto found = processes(env, "tarnel");
    if (found.empty()) return std::nullopt;
    // With several matches this is simply the first that the /proc listing gave.
    return found.front();
}

}  // namespace e2e
