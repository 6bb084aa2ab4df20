// The updater against the loopback HTTPS update server: endpoint answers, download, redirects, limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "framework/updater.hpp"
#include "update_fixture.hpp"

using namespace framework::updater;
using namespace update_test;

namespace {

// Each test gets a folder, a running server and a key of its own, so an answer arranged in one
// test cannot reach another. Tests publish a manifest on the server, build an updater from the
// settings, changed where needed, and then call it as the program would.
class UpdaterTransport : public ::testing::Test {
protected:
    void SetUp() override {
        // A port of 0 means there is no server to talk to. A fatal failure in SetUp keeps the
        // test's body from running.
        ASSERT_GT(server.port, 0);
        key = MinisignKey::make(dir.path, "release");
        installer = dir.path / "tarnel-0.3.0";
        write_file(installer, std::string("\x7f" "ELF new program"));
        // The server hands out the same bytes that the tests sign on disk, so a signature made
        // from the file also fits the download.
        server.put("/files/tarnel-0.3.0", read(installer));
    }

    Settings settings() const {
        Settings s;
        s.endpoints = {server.endpoint()};
        s.public_key = key.public_key_b64;
        // This is the same key under which publish() writes its entry, so the selection does not
        // depend on how the test program was packaged.
        s.fallbacks = {current_platform_key()};
        // The server's certificate is not known to the system, and without this file every
        // connection would be refused.
        s.transport.ca_file = server.ca_file;
        s.transport.connect_timeout = std::chrono::seconds(5);
        // One second keeps the tests with stalled or crawling downloads short.
        s.transport.stall_timeout = std::chrono::seconds(1);
        return s;
    }
    Updater updater(Settings s) const {
        // The running version is a pre-release, which lets the tests announce an earlier, an equal
        // and a later version around it.
        auto u = Updater::create(std::move(s), "0.2.0-beta.7");
        EXPECT_TRUE(u) << u.error();
        return std::move(*u);
    }
    void publish(const std::string& version, const std::string& url, const std::string& signature) const {
        server.put("/downloads/latest.json",
                   UpdateServer::manifest(version, {{current_platform_key(), {url, signature}}}));
    }

    TempDir dir;
    // Members are built in the order they are declared, and the server needs the folder's path, so
    // it has to stay below the folder. In the reverse order of destruction it also goes away
    // before the folder does.
    UpdateServer server{dir.path};
    MinisignKey key;
    fs::path installer;
};

}  // namespace

TEST_F(UpdaterTransport, ChecksDownloadsAndVerifiesASignedRelease) {
    // The manifest says "v0.3.0" while the signature says "0.3.0"; the two must be treated as the
    // same version.
    publish("v0.3.0", server.url("/files/tarnel-0.3.0"), key.sign(installer, "timestamp:1\tversion:0.3.0"));
    auto u = updater(settings());
    auto found = u.check();
    ASSERT_TRUE(found) << found.error();
    // The answer has two layers: the outer one tells whether the check worked, the inner one
    // whether there is an update. Both must be tested before the update is read.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.3.0");
    auto bytes = u.download(**found);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read(installer));
    auto ok = u.verify(**found, *bytes);
    EXPECT_TRUE(ok) << ok.error();
}

TEST_F(UpdaterTransport, EndpointAnswersThatAreNoUpdate) {
    auto u = updater(settings());
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The address and signature in these manifests are dummies, because a check that finds nothing
    // newer has no use for them. The build part carries no weight in the order of versions, so
    // 0.2.0-beta.7+2 is not newer than 0.2.0-beta.7.
    const Case cases[] = {
        {"204 No Content", [&] { server.answer_status("/downloads/latest.json", 204); }},
        {"same version", [&] { publish("0.2.0-beta.7", server.url("/f"), "s"); }},
        {"earlier pre-release", [&] { publish("0.2.0-beta.6", server.url("/f"), "s"); }},
        {"same version with a v prefix and build part", [&] { publish("v0.2.0-beta.7+2", server.url("/f"), "s"); }},
    };
    for (const auto& c : cases) {
        // The previous answer is removed first, so that a case cannot pass on what an earlier one
        // left at the same address.
        server.remove("/downloads/latest.json");
        c.arrange();
        auto r = u.check();
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // No update is a successful check with an empty result, not an error.
        EXPECT_FALSE(r->has_value()) << c.name;
    }
}

TEST_F(UpdaterTransport, EndpointFailuresAnswerTheirTexts) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    // The two HTTP error statuses share this text; the status itself is not part of it.
    const std::string no_release = "Could not fetch a valid release JSON from the remote";
    const Case cases[] = {
        {"404", [&] { server.answer_status("/downloads/latest.json", 404); }, no_release},
        {"500", [&] { server.answer_status("/downloads/latest.json", 500); }, no_release},
        {"not JSON", [&] { server.put("/downloads/latest.json", "<html></html>"); },
         "expected value at line 1 column 1"},
        {"no entry for this platform",
         [&] { server.put("/downloads/latest.json", UpdateServer::manifest("0.3.0", {{"plan9-mips", {"https://x", "s"}}})); },
         "None of the fallback platforms `[\"" + current_platform_key() +
             "\"]` were found in the response `platforms` object"},
        {"redirect to http", [&] { server.redirect("/downloads/latest.json", "http://127.0.0.1:{port}/x.json"); },
         ""},  // the transport's own text; checked below to name the protocol
    };
    auto u = updater(settings());
    for (const auto& c : cases) {
        server.remove("/downloads/latest.json");
        c.arrange();
        auto r = u.check();
        ASSERT_FALSE(r) << c.name;
        // Where the wording belongs to the transport, the test only asks that the protocol is
        // mentioned, so a different phrasing does not break it.
        if (!c.text.empty()) EXPECT_EQ(r.error(), c.text) << c.name;
        else EXPECT_NE(r.error().find("http"), std::string::npos) << r.error();
    }
}

TEST_F(UpdaterTransport, TransportFailureAnswersTheTransportsText) {
    auto s = settings();
    s.endpoints = {"https://127.0.0.1:1/downloads/latest.json"};  // nothing listens on port 1
    auto r = updater(s).check();
    ASSERT_FALSE(r);
    // Only the address is looked for, because the rest of the sentence is the transport's and may
    // differ between its versions.
    EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST_F(UpdaterTransport, AnUntrustedCertificateIsRefused) {
    auto s = settings();
    s.transport.ca_file = "/etc/ssl/certs/ca-certificates.crt";  // the system's store does not know our test CA
    // With a 204 a completed request would count as a successful check without an update. The
    // failure expected below can therefore only come from the connection.
    server.answer_status("/downloads/latest.json", 204);
    auto r = updater(s).check();
    ASSERT_FALSE(r) << "a self-signed certificate must not be trusted";
}

TEST(UpdaterCreate, RefusesConfigurationsThatAreNotSecure) {
    struct Case {
        std::vector<std::string> endpoints;
        std::string text;
    };
    // One insecure address is enough to refuse the whole list, even when a secure one comes before
    // it.
    const Case cases[] = {
        {{}, "Updater does not have any endpoints set."},
        {{"http://127.0.0.1/downloads/latest.json"},
         "The configured updater endpoint must use a secure protocol like `https`."},
        {{"https://a.example/downloads/latest.json", "ftp://b.example/latest.json"},
         "The configured updater endpoint must use a secure protocol like `https`."},
    };
    for (const auto& c : cases) {
        Settings s;
        s.endpoints = c.endpoints;
        auto u = Updater::create(s, "0.2.0-beta.7");
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error(), c.text);
    }
    Settings s;
    // The protocol is compared without regard to upper and lower case.
    s.endpoints = {"HTTPS://a.example/downloads/latest.json"};
    EXPECT_TRUE(Updater::create(s, "0.2.0-beta.7"));
}

TEST_F(UpdaterTransport, DownloadFailuresAnswerTheirTexts) {
    auto u = updater(settings());
    server.put("/files/big", std::string(4096, 'x'));
    server.stall("/files/stalled");
    server.answer_status("/files/missing", 404);
    server.answer_status("/files/broken", 503);
    server.redirect("/files/to-http", "http://127.0.0.1:{port}/files/tarnel-0.3.0");
    server.redirect("/files/to-https", "https://127.0.0.1:{port}/files/tarnel-0.3.0");
    struct Case {
        const char* name;
        std::string url;
        std::uint64_t cap;
        std::string text;  // empty: accepted
    };
    // The cap of 1 << 20 bytes (1 MiB) is well above the small files here, so it decides only the
    // case with 4096 bytes against 1000. A redirect that stays on https is followed and gives the
    // file.
    const Case cases[] = {
        {"404", server.url("/files/missing"), 1 << 20, "Download request failed with status: 404 Not Found"},
        {"503", server.url("/files/broken"), 1 << 20, "Download request failed with status: 503 Service Unavailable"},
        {"http address", "http://127.0.0.1:" + std::to_string(server.port) + "/files/tarnel-0.3.0", 1 << 20,
         "The update download address must use a secure protocol like `https`."},
        {"larger than the cap", server.url("/files/big"), 1000,
         "The update download is larger than the limit of 1000 bytes."},
        {"redirect to https", server.url("/files/to-https"), 1 << 20, ""},
    };
    for (const auto& c : cases) {
        auto s = settings();
        // The cap is a setting of the updater and not of a single download, so each case needs an
        // updater of its own.
        s.transport.max_download_bytes = c.cap;
        auto capped = updater(s);
        Update update;
        // A download needs only the address; version and signature stay empty because nothing is
        // verified here.
        update.download_url = c.url;
        auto r = capped.download(update);
        if (c.text.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.text) << c.name;
        }
    }

    Update to_http;
    to_http.download_url = server.url("/files/to-http");
    auto r = u.download(to_http);
    ASSERT_FALSE(r) << "a redirect to http must not be followed";
    // The quotes are part of the search: a bare http would also be found in any mention of https.
    EXPECT_NE(r.error().find("\"http\""), std::string::npos) << r.error();

    Update stalled;
    stalled.download_url = server.url("/files/stalled");
    // The steady clock is used because a change to the system's time would distort a measured
    // duration.
    const auto start = std::chrono::steady_clock::now();
    r = u.download(stalled);
    ASSERT_FALSE(r) << "a stalled download must fail";
    // The stall time-out is 1 s; curl measures speed over a few seconds' window, so allow for that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(UpdaterTransport, ADownloadThatCrawlsBelowTheLowSpeedIsAbortedWithItsText) {
    // 20 bytes a second, well under the low speed of 1024 bytes a second; without the limit the whole 400
    // bytes would arrive after 20 s and be answered as a download.
    server.drip("/files/crawling", std::string(400, 'x'));
    auto s = settings();
    s.transport.low_speed_bytes = 1024;
    Update crawling;
    crawling.download_url = server.url("/files/crawling");
    const auto r = updater(s).download(crawling);
    ASSERT_FALSE(r) << "a download crawling at 20 bytes a second must be aborted";
    // Both numbers come from the settings: 1024 is the low speed set above, and 1 second is the
    // fixture's stall time-out, which also serves as the period over which the speed is judged.
    EXPECT_EQ(r.error(), "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds") << r.error();
}

namespace {

// The scenario of the test below, in its own process: what failed, or nothing.
std::string end_a_transfer_under_way() {
    // Failures are returned as text instead of being asserted, because this runs in a separate
    // process whose exit status is what the test looks at.
    TempDir dir;
    UpdateServer server{dir.path};
    const MinisignKey key = MinisignKey::make(dir.path, "release");
    server.stall("/files/stalled");
    Settings s;
    s.endpoints = {server.endpoint()};
    s.public_key = key.public_key_b64;
    s.transport.ca_file = server.ca_file;
    s.transport.stall_timeout = std::chrono::seconds(600);  // longer than the test's own limit
    auto u = Updater::create(s, "0.2.0");
    if (!u) return u.error();
    Update stalled;
    stalled.download_url = server.url("/files/stalled");
    // Written by the download thread and read here only after the join, so it needs no lock.
    std::expected<std::string, std::string> got;
    std::thread download([&] { got = u->download(stalled); });
    // The end must come while the transfer is really running. Ending earlier would only show that
    // new transfers are refused, so this waits, for at most 60 s, until one is counted.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (transfers_under_way() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool started = transfers_under_way() == 1;
    const bool ended = end_transfers(std::chrono::seconds(30));
    if (!ended) {
        // Joining would wait for a download that does not end, and destroying a thread that is
        // neither joined nor detached terminates the program.
        download.detach();
        return "the download was still under way 30 s after the end";
    }
    download.join();
    if (!started) return "the download did not start";
    if (got) return "the download answered bytes";
    // The cut-off transfer has to answer the text for a program that is ending, not a general
    // network error, so that callers can tell the two apart.
    if (got.error() != program_ending_text) return "the download failed with: " + got.error();
    if (transfers_under_way() != 0) return "a transfer is still counted";
    // The updater and its settings are unchanged, so a refusal here comes from the end itself,
    // which applies to the whole process and also covers checks.
    const auto next = u->check();
    if (next || next.error() != program_ending_text)
        return "a check after the end answered: " + (next ? std::string("a result") : next.error());
    return "";
}

}  // namespace

// At the program's exit a transfer under way (here a download whose server never answers) ends within about a
// second, and none starts after. In a process of its own: nothing undoes the end.
TEST(UpdaterTransfersAtExit, EndingCutsATransferShortAndRefusesTheNext) {
    // In this style the child starts the test program afresh and runs only this test, instead of
    // going on from a fork of a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints its reason to stderr, where a failing run shows it, and reports through its
    // exit status. It leaves with _Exit, which runs no static destructors or exit handlers, so
    // these cannot alter the result.
    EXPECT_EXIT(
        {
            const std::string failed = end_a_transfer_under_way();
            std::fprintf(stderr, "%s\n", failed.c_str());
            std::fflush(stderr);
            std::_Exit(failed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
