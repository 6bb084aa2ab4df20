// The credential store: its limits and texts (with the store in memory), and the Secret Service store against
// a real gnome-keyring on a private session bus (scripts/with-test-services gives one, unlocked). The cases
// that need another bus (none at all, a locked keyring) run in a child process of their own, since GLib keeps
// one session-bus connection per process.
#include "platform/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "testing/services.hpp"

namespace {

using platform::CredentialStore;

constexpr const char* service = "tarnel-desktop-test";

std::string unique_user(const char* what) {
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

bool has_session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

std::string user_limit_text() { return "Attribute 'user' is longer than platform limit of 513 chars"; }
std::string secret_limit_text() {
    return "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
}

}  // namespace

TEST(CredentialLimits, AreCheckedAtTheirEdgesBeforeTheStoreIsAsked) {
    platform::MemoryCredentialStore store;
    const std::string euro = "\xE2\x82\xAC";        // one UTF-16 unit, three UTF-8 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";    // two UTF-16 units (a surrogate pair)
    std::string euros;
    for (int i = 0; i < 1280; ++i) euros += euro;
    std::string clefs;
    for (int i = 0; i < 640; ++i) clefs += clef;
    struct Case {
        const char* name;
        std::string user;
        std::string secret;
        std::string error;  // "" = accepted
    } cases[] = {
        {"user of 513 bytes", std::string(513, 'u'), "s", ""},
        {"user of 514 bytes", std::string(514, 'u'), "s", user_limit_text()},
        {"user of 171 euro signs (513 bytes)", [&] { std::string s; for (int i = 0; i < 171; ++i) s += euro; return s; }(), "s", ""},
        {"secret of 1280 ASCII units", "a", std::string(1280, 'x'), ""},
        {"secret of 1281 ASCII units", "a", std::string(1281, 'x'), secret_limit_text()},
        {"secret of 1280 euro signs", "a", euros, ""},
        {"secret of 1281 euro signs", "a", euros + euro, secret_limit_text()},
        {"secret of 640 surrogate pairs", "a", clefs, ""},
        {"secret of 640 pairs and one unit", "a", clefs + "x", secret_limit_text()},
    };
    for (const auto& c : cases) {
        const int before = store.writes();
        auto written = store.write(service, c.user, c.secret);
        if (c.error.empty()) {
            EXPECT_TRUE(written.has_value()) << c.name << ": " << written.error();
        } else {
            ASSERT_FALSE(written.has_value()) << c.name;
            EXPECT_EQ(written.error(), c.error) << c.name;
            EXPECT_EQ(store.writes(), before) << c.name << ": the store was asked";
        }
    }
    // Reading and deleting check the user name too.
    EXPECT_EQ(store.read(service, std::string(514, 'u')).error(), user_limit_text());
    EXPECT_EQ(store.remove(service, std::string(514, 'u')).error(), user_limit_text());
}

TEST(CredentialLimits, AFailedWriteKeepsTheEarlierValue) {
    platform::MemoryCredentialStore store;
    ASSERT_TRUE(store.write(service, "token", "old").has_value());
    EXPECT_FALSE(store.write(service, "token", std::string(1281, 'x')).has_value());
    store.fail_writes("Platform secure storage failure: test");
    EXPECT_EQ(store.write(service, "token", "new").error(), "Platform secure storage failure: test");
    EXPECT_EQ(store.read(service, "token"), "old");
    EXPECT_EQ(store.read(service, "other").error(), platform::no_entry_text);
}

// ---- the Secret Service ----------------------------------------------------------------------------------

class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!has_session_bus()) TARNEL_SERVICE_MISSING() << "no session bus: run inside scripts/with-test-services";
        store_ = platform::system_credential_store({std::chrono::seconds(20)});
    }
    std::shared_ptr<CredentialStore> store_;
};

TEST_F(SecretService, StoresReadsReplacesAndDeletes) {
    const std::string user = unique_user("device-token");
    EXPECT_EQ(store_->read(service, user).error(), platform::no_entry_text);
    ASSERT_TRUE(store_->write(service, user, "first").has_value());
    EXPECT_EQ(store_->read(service, user), "first");
    ASSERT_TRUE(store_->write(service, user, "second").has_value());
    EXPECT_EQ(store_->read(service, user), "second");
    // Another service with the same user name is another entry.
    EXPECT_EQ(store_->read("tarnel-desktop-other", user).error(), platform::no_entry_text);
    ASSERT_TRUE(store_->remove(service, user).has_value());
    EXPECT_EQ(store_->read(service, user).error(), platform::no_entry_text);
    EXPECT_EQ(store_->remove(service, user).error(), platform::no_entry_text);
}

TEST_F(SecretService, TextComesBackExactlyAtTheLimits) {
    const std::string user = unique_user("meeting-token:") + std::string(400, 'x');
    ASSERT_LE(user.size(), platform::max_user_bytes);
    struct Case {
        const char* name;
        std::string secret;
    } cases[] = {
        {"non-Latin text and blanks", " \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x94\x91 "},
        {"1280 units", std::string(1280, 'k')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_->write(service, user, c.secret).has_value()) << c.name;
        EXPECT_EQ(store_->read(service, user), c.secret) << c.name;
    }
    EXPECT_EQ(store_->write(service, user, std::string(1281, 'k')).error(), secret_limit_text());
    EXPECT_EQ(store_->read(service, user), "") << "a refused write leaves the entry as it was";
    (void)store_->remove(service, user);
}

TEST_F(SecretService, SeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> ok(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const std::string user = unique_user("thread") + "-" + std::to_string(t);
            const std::string secret = "secret-" + std::to_string(t);
            ok[t] = store_->write(service, user, secret).has_value() && store_->read(service, user) == secret &&
                    store_->remove(service, user).has_value();
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 6; ++t) EXPECT_TRUE(ok[t]) << t;
}

// ---- other buses, in a child process ---------------------------------------------------------------------

namespace {

// The child's verdict: exit 0 when `check` holds, else print why and exit 1.
[[noreturn]] void finish(bool passed, const std::string& why) {
    if (!passed) std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(nullptr);
    std::_Exit(passed ? 0 : 1);
}

std::filesystem::path temp_folder(const char* what) {
    auto dir = std::filesystem::temp_directory_path() / (std::string(what) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

// A session bus and keyring daemons of the child's own. The bus starts no service on demand: only the daemons
// started here answer, and none is left running behind the clean-up's back (a daemon started by the bus ends
// when the bus does and removes its own socket folder then, under a clean-up that is removing it too).
class PrivateKeyring {
public:
    static constexpr const char* password = "private-keyring-test";

    explicit PrivateKeyring(const char* what) : home_(temp_folder(what)) {
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        const auto config = home_ / "bus.conf";
        std::FILE* f = std::fopen(config.c_str(), "w");
        if (!f) finish(false, "cannot write the bus configuration");
        std::fprintf(f,
                     "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                     (home_ / "bus").c_str());
        std::fclose(f);
        support::SpawnOptions bus_options;
        bus_options.out = support::Stdio::pipe;
        auto bus = support::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                                  bus_options);
        if (!bus) finish(false, "no dbus-daemon: " + bus.error());
        bus_ = std::move(*bus);
        std::string address;
        char ch;
        while (::read(bus_->stdout_fd(), &ch, 1) == 1 && ch != '\n') address += ch;
        if (address.empty()) finish(false, "dbus-daemon gave no address");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~PrivateKeyring() {
        stop_daemon();
        if (prompter_) {
            prompter_->kill();
            prompter_->wait();
        }
        // GLib ends a process whose session bus closes (SIGTERM): the child is to finish with its verdict.
        std::signal(SIGTERM, SIG_IGN);
        if (bus_) {
            bus_->kill();
            bus_->wait();
        }
        std::filesystem::remove_all(home_);
    }

    std::filesystem::path keyring_file() const { return home_ / "data" / "keyrings" / "login.keyring"; }

    // Starts gnome-keyring; with `unlock`, the login keyring is made (or opened) with `password`. Answers once
    // the daemon owns the Secret Service's name, or ends the child.
    void start_daemon(bool unlock) {
        stop_daemon();
        std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        support::SpawnOptions options;
        if (unlock) {
            args.push_back("--unlock");
            options.in = support::Stdio::pipe;
        }
        auto daemon = support::spawn(args, options);
        if (!daemon) finish(false, "no gnome-keyring-daemon: " + daemon.error());
        daemon_ = std::move(*daemon);
        if (unlock) {
            (void)daemon_->write_stdin(password);
            daemon_->close_stdin();
        }
        for (int i = 0; i < 400 && !owned("org.freedesktop.secrets"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!owned("org.freedesktop.secrets")) finish(false, "gnome-keyring-daemon did not take its name");
        if (unlock) {
            for (int i = 0; i < 400 && !std::filesystem::exists(keyring_file()); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!std::filesystem::exists(keyring_file())) finish(false, "the login keyring was not made");
        }
    }
    void stop_daemon() {
        if (!daemon_) return;
        daemon_->kill();
        daemon_->wait();
        daemon_.reset();
    }

    // Starts the prompter that gnome-keyring asks to unlock a keyring: on the display, a prompt that waits
    // for a user who never comes.
    void start_prompter() {
        support::SpawnOptions options;
        auto prompter = support::spawn({"/usr/libexec/gcr-prompter"}, options);
        if (!prompter) finish(false, "no gcr-prompter: " + prompter.error());
        prompter_ = std::move(*prompter);
        for (int i = 0; i < 400 && !owned("org.gnome.keyring.SystemPrompter"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!owned("org.gnome.keyring.SystemPrompter")) finish(false, "gcr-prompter did not take its name");
    }

private:
    // Whether `name` has an owner on our bus (asked with a tool, so that this process's own bus connection is
    // the store's alone).
    static bool owned(const std::string& name) {
        support::SpawnOptions options;
        options.out = support::Stdio::pipe;
        auto ask = support::spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                   "string:" + name},
                                  options);
        if (!ask) return false;
        const std::string reply = ask->read_all_stdout();
        ask->wait();
        return reply.find("boolean true") != std::string::npos;
    }

    std::filesystem::path home_;
    std::optional<support::Child> bus_;
    std::optional<support::Child> daemon_;
    std::optional<support::Child> prompter_;
};

// Writes (service, user) = secret in a process of its own, so that this process's bus connection (GLib keeps
// one per process) first meets the service later, as the test wants it.
bool write_elsewhere(const std::string& user, const std::string& secret) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto store = platform::system_credential_store({std::chrono::seconds(20)});
        std::_Exit(store->write(service, user, secret) ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(SecretServiceElsewhere, NoBusGivesTheAccessText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto runtime = temp_folder("no-bus");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("DISPLAY");
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            auto store = platform::system_credential_store({std::chrono::seconds(10)});
            auto read = store->read(service, "meeting-device-token");
            auto written = store->write(service, "meeting-device-token", "t");
            const std::string prefix = "Couldn't access platform secure storage: ";
            finish(!read && read.error().starts_with(prefix) && !written && written.error().starts_with(prefix),
                   read ? std::string("read succeeded") : read.error());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceElsewhere, ALockedKeyringAnswersAnErrorWithinTheTimeLimit) {
    if (!has_session_bus()) TARNEL_SERVICE_MISSING() << "run inside scripts/with-test-services";
    if (!std::getenv("DISPLAY")) TARNEL_SERVICE_MISSING() << "no X display for the unlock prompt";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            support::ignore_sigpipe();
            std::string verdict;
            {
                PrivateKeyring keyring("locked-keyring");
                keyring.start_daemon(true);  // makes the login keyring with a password, and an entry in it
                if (!write_elsewhere("meeting-device-token", "t")) finish(false, "the entry was not made");
                keyring.start_daemon(false);  // opens the keyring again, and nobody unlocks it
                keyring.start_prompter();
                constexpr auto limit = std::chrono::seconds(3);
                // The limit, the short grace a cancelled step gets, and room for a loaded machine.
                constexpr auto latest = limit + std::chrono::seconds(4);
                auto store = platform::system_credential_store({limit});
                auto timed = [&](const char* what, auto call) {
                    const auto began = std::chrono::steady_clock::now();
                    auto answer = call();
                    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began);
                    if (answer) {
                        verdict += std::string(what) + " succeeded on a locked keyring; ";
                        return;
                    }
                    // Ended by the limit while the unlock prompt waited, not by another failure on the way.
                    const std::string expected =
                        "Platform secure storage failure: the credential store did not answer within 3000 ms";
                    if (answer.error() != expected) verdict += std::string(what) + ": " + answer.error() + "; ";
                    if (took > latest) verdict += std::string(what) + " took " + std::to_string(took.count()) + " ms; ";
                };
                timed("the write", [&] { return store->write(service, "meeting-device-token", "t2"); });
                // gnome-keyring 42 aborts when an unlock prompt is dismissed, which is how the limit ends the
                // write: the read meets a daemon of its own.
                keyring.start_daemon(false);
                timed("the read", [&] { return store->read(service, "meeting-device-token"); });
            }
            finish(verdict.empty(), verdict);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceElsewhere, ARestartedKeyringDaemonIsReachedAgainByTheNextCall) {
    // The program keeps running while the user's keyring daemon is restarted: every later call must reach the
    // new daemon, whichever kind of call comes first.
    if (!has_session_bus()) TARNEL_SERVICE_MISSING() << "run inside scripts/with-test-services";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            support::ignore_sigpipe();
            std::string verdict;
            {
                PrivateKeyring keyring("restarted-keyring");
                keyring.start_daemon(true);
                auto store = platform::system_credential_store({std::chrono::seconds(20)});
                auto check = [&](const char* what, bool held, const std::string& detail) {
                    if (!held) verdict += std::string(what) + ": " + detail + "; ";
                };
                auto written = store->write(service, "meeting-device-token", "first");
                check("write before the restart", written.has_value(), written ? "" : written.error());
                keyring.start_daemon(true);
                auto read = store->read(service, "meeting-device-token");
                check("read after a restart", read == "first", read ? *read : read.error());
                keyring.start_daemon(true);
                written = store->write(service, "meeting-device-token", "second");
                check("write after a restart", written.has_value(), written ? "" : written.error());
                read = store->read(service, "meeting-device-token");
                check("read after that write", read == "second", read ? *read : read.error());
                keyring.start_daemon(true);
                auto removed = store->remove(service, "meeting-device-token");
                check("remove after a restart", removed.has_value(), removed ? "" : removed.error());
                read = store->read(service, "meeting-device-token");
                check("read after the removal", !read && read.error() == platform::no_entry_text,
                      read ? *read : read.error());
            }
            finish(verdict.empty(), verdict);
        },
        ::testing::ExitedWithCode(0), "");
}
