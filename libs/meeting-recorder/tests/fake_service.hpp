// Test fixture for the fake meetings service (tools/fake-meetings-service, README.md there).
//
//     auto fake = tarnel_test::FakeService::start();          // accepts the token "test-token"
//     if (!fake) GTEST_SKIP() << fake.error();
//     (*fake)->script({{"call", "chunk"}, {"seq", 3}, {"status", 503}});
//     ... use (*fake)->base_url() ...
//     auto requests = (*fake)->requests();                    // every request, in order
//
// The service runs as a child process that ends when the fixture is destroyed (or when the test program
// dies: it exits when its standard input closes). Control calls fail the current test on a transport error.
// One fixture is used by one thread at a time; the service itself takes requests from any number.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"

namespace tarnel_test {

inline constexpr const char* fake_service_token = "test-token";

class FakeService {
public:
    using Value = support::json::Value;

    // Starts the service with `args` (default: accept the token "test-token"). Fails with a readable text
    // when the binary is missing or does not report its port within 10 s.
#ifdef _WIN32
    // On Windows the service (a Linux program) is started beside the tests, by a CTest fixture: this attaches
    // to it on `port`.
    static std::unique_ptr<FakeService> attach(std::uint16_t port) {
        std::unique_ptr<FakeService> fake(new FakeService(support::Child()));
        fake->port_ = port;
        return fake;
    }
#else
    static std::expected<std::unique_ptr<FakeService>, std::string> start(
        std::vector<std::string> args = {"--token", fake_service_token}) {
#ifdef TARNEL_FAKE_MEETINGS_SERVICE
        const std::string binary = TARNEL_FAKE_MEETINGS_SERVICE;
#else
        const std::string binary = "fake-meetings-service";
#endif
        if (!std::filesystem::exists(binary)) return std::unexpected("fake meetings service not built: " + binary);
        support::ignore_sigpipe();
        std::vector<std::string> argv = {binary, "--exit-on-stdin-eof"};
        argv.insert(argv.end(), args.begin(), args.end());
        support::SpawnOptions options;
        options.in = support::Stdio::pipe;
        options.out = support::Stdio::pipe;
        options.err = support::Stdio::inherit;
        auto child = support::spawn(argv, options);
        if (!child) return std::unexpected("cannot start the fake meetings service: " + child.error());
        std::unique_ptr<FakeService> fake(new FakeService(std::move(*child)));
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fake->child_.stdout_fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::unexpected("the fake meetings service did not report its port");
            }
            char buf[64];
            const ssize_t n = ::read(fake->child_.stdout_fd(), buf, sizeof buf);
            if (n <= 0) return std::unexpected("the fake meetings service ended before reporting its port");
            line.append(buf, static_cast<std::size_t>(n));
        }
        fake->port_ = static_cast<std::uint16_t>(std::stoi(line));
        return fake;
    }
#endif

    ~FakeService() {
        if (child_.pid() < 0) return;
        child_.close_stdin();
        child_.kill();
        child_.wait_for(std::chrono::seconds(5));
    }

    std::uint16_t port() const { return port_; }
#ifndef _WIN32
    // The service's process, for a test that holds it up (SIGSTOP) to stand for a service that does not answer.
    pid_t pid() const { return child_.pid(); }
#endif
    // "http://127.0.0.1:<port>", no trailing "/".
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // One control call with its body as raw text: the status (-1 when no answer came) and the answer, or
    // curl's text for a transport failure. For the calls a test expects to be refused.
    std::pair<long, std::string> raw_control(std::string_view method, std::string_view path, const std::string& text) {
        std::string answer;
        long status = 0;
        CURL* curl = curl_easy_init();
        const std::string url = base_url() + std::string(path);
        const std::string verb(method);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        if (verb != "GET") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) return {-1, curl_easy_strerror(rc)};
        return {status, answer};
    }

    // One control call; answers the parsed JSON answer (null for a non-JSON answer).
    Value control(std::string_view method, std::string_view path, const Value& body = nullptr) {
        const auto [status, answer] =
            raw_control(method, path, body.is_null() ? std::string() : support::json::write(body));
        if (status < 0 || status >= 400) {
            ADD_FAILURE() << "fake service control " << method << " " << path << " failed: " << answer;
            return nullptr;
        }
        auto parsed = support::json::parse(answer);
        return parsed ? *parsed : Value(nullptr);
    }

    // Scripts the next matching call(s): an object or an array of objects with "call" (redeem, create,
    // adopt, chunk, finalize, other or any), optional "meeting_id", "seq", "times" (default 1, 0 = always),
    // and what to do: "status" with "body" (raw text) or "json", "body_bytes" (n bytes of "x"),
    // "body_hex" (raw bytes in hexadecimal),
    // "content_type", "delay_ms", "body_delay_ms", "no_answer", "redirect", "headers".
    void script(const Value& entries) { control("POST", "/__control/script", entries); }
    // Every request so far (control calls excluded), oldest first.
    Value requests() { return control("GET", "/__control/requests"); }
    Value last_request() {
        Value all = requests();
        return all.is_array() && !all.empty() ? all.back() : Value(nullptr);
    }
    // Forgets requests and scripts; with `meetings` also every meeting.
    void reset(bool meetings = false) { control("POST", "/__control/reset", Value{{"all", meetings}}); }
    void add_token(const std::string& token) { control("POST", "/__control/tokens", Value{{"token", token}}); }
    void revoke_token(const std::string& token) {
        control("POST", "/__control/tokens/revoke", Value{{"token", token}});
    }
    void add_pairing_code(const std::string& code, const std::string& kind = "staff_client") {
        control("POST", "/__control/pairing-codes", Value{{"code", code}, {"pairing_kind", kind}});
    }
    // A meeting owned by `owner`, made without a create request; answers its id.
    std::string create_meeting(const std::string& owner = fake_service_token, const std::string& title = "Meeting") {
        Value v = control("POST", "/__control/meetings", Value{{"owner", owner}, {"title", title}});
        return v.is_object() ? v.value("id", std::string()) : std::string();
    }
    // Every meeting with its owners, chunks (seq, size, sha256, content_type, start_ms, duration_ms,
    // uploads) and the finalize bodies it received.
    Value meetings() { return control("GET", "/__control/meetings"); }
    Value meeting(const std::string& id) {
        for (auto& m : meetings()) {
            if (m.value("id", std::string()) == id) return m;
        }
        return nullptr;
    }

private:
    explicit FakeService(support::Child child) : child_(std::move(child)) {}
    support::Child child_;
    std::uint16_t port_ = 0;
};

}  // namespace tarnel_test
