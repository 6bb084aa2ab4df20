// The credential store: its limits and texts (with the store in memory), and the Secret Service store against
// a real gnome-keyring on a private session bus (scripts/with-test-services gives one, unlocked). The cases
// that need another bus (none at all, a locked keyring) run in a child process of their own, since GLib keeps
// one session-bus connection per process.
#include "platform/credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            support::ignore_sigpipe();
            const auto home = temp_folder("locked-keyring");
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
            // A bus of our own.
            support::SpawnOptions bus_options;
            bus_options.out = support::Stdio::pipe;
            auto bus = support::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_options);
            if (!bus) finish(false, "no dbus-daemon: " + bus.error());
            std::string address;
            char ch;
            while (::read(bus->stdout_fd(), &ch, 1) == 1 && ch != '\n') address += ch;
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            // First run: make the login keyring with a password, then end the daemon.
            support::SpawnOptions keyring_options;
            keyring_options.in = support::Stdio::pipe;
            auto first = support::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                        keyring_options);
            if (!first) finish(false, "no gnome-keyring-daemon: " + first.error());
            (void)first->write_stdin("locked-keyring-test");
            first->close_stdin();
            const auto keyring = home / "data" / "keyrings" / "login.keyring";
            for (int i = 0; i < 200 && !std::filesystem::exists(keyring); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            first->kill();
            first->wait();
            if (!std::filesystem::exists(keyring)) finish(false, "the login keyring was not made");
            // Second run: the keyring exists and nobody unlocks it.
            auto second = support::spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"});
            if (!second) finish(false, second.error());
            auto store = platform::system_credential_store({std::chrono::seconds(3)});
            auto written = store->write(service, "meeting-device-token", "t");
            auto read = store->read(service, "meeting-device-token");
            second->kill();
            second->wait();
            bus->kill();
            bus->wait();
            std::filesystem::remove_all(home);
            finish(!written && !read, written ? "the write succeeded on a locked keyring" : "read: " +
                                                    (read ? *read : read.error()));
        },
        ::testing::ExitedWithCode(0), "");
}
