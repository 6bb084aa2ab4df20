// fake-meetings-service [--port N] [--token T]... [--pairing-code C]... [--any-token] [--exit-on-stdin-eof]
//                       [--read-bytes-per-second N] [--store DIR]
//
// Listens on 127.0.0.1 (a free port unless --port is given), prints the port as the first line of standard
// output, then serves until killed (or until its standard input closes, with --exit-on-stdin-eof).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "http_server.hpp"
#include "service.hpp"

namespace {

constexpr const char* usage =
    "usage: fake-meetings-service [--port N] [--token T]... [--pairing-code C]... [--any-token]\n"
    "                             [--exit-on-stdin-eof] [--read-bytes-per-second N] [--store DIR]\n"
    "\n"
    "A test double of the meetings service on 127.0.0.1. Prints the port it listens on as its first line.\n"
    "  --port N                  listen on port N (default: a free one)\n"
    "  --token T                 accept device token T (repeatable)\n"
    "  --pairing-code C          a pairing code that redeems once (repeatable)\n"
    "  --any-token               accept every non-empty device token\n"
    "  --exit-on-stdin-eof       end when standard input closes\n"
    "  --read-bytes-per-second N read every connection at N bytes a second\n"
    "  --store DIR               keep pairings, device tokens, meetings and chunks in DIR across starts\n"
    "  --help                    print this and end\n";

}  // namespace

int main(int argc, char** argv) {
    // A write to a pipe whose reader has gone then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    fake::Options options;
    int port = 0;
    bool exit_on_eof = false;
    fake::ServeOptions serve_options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches no branch for it and ends as an
        // unknown argument with code 2.
        const bool has_value = i + 1 < argc;
        // The next argument is taken as the value whatever it looks like. Text that is no number
        // becomes 0, which asks for a free port.
        if (a == "--port" && has_value) port = std::atoi(argv[++i]);
        else if (a == "--token" && has_value) options.tokens.emplace_back(argv[++i]);
        else if (a == "--pairing-code" && has_value) options.pairing_codes.emplace_back(argv[++i]);
        else if (a == "--any-token") options.any_token = true;
        else if (a == "--exit-on-stdin-eof") exit_on_eof = true;
        else if (a == "--read-bytes-per-second" && has_value) serve_options.read_bytes_per_second = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--store" && has_value) options.store = argv[++i];
        else if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "fake-meetings-service: unknown argument %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    // Shared, because the handler is copied for each connection thread and the copies must reach
    // the same service and keep it alive.
    std::shared_ptr<fake::Service> service;
    try {
        // The constructor loads the store and throws if it cannot. Ending here, before the port is
        // printed, keeps a reader from taking the start for a success.
        service = std::make_shared<fake::Service>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-meetings-service: cannot use the store %s: %s\n", options.store.c_str(), e.what());
        return 1;
    }
    int listen_fd = -1;
    const int bound = fake::bind_loopback(static_cast<std::uint16_t>(port), listen_fd);
    if (bound < 0) {
        std::fprintf(stderr, "fake-meetings-service: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return 1;
    }
    // Printed after the socket listens, so whoever reads the number can connect at once. The flush
    // is needed because output to a pipe is buffered and serve does not return.
    std::printf("%d\n", bound);
    std::fflush(stdout);
    if (exit_on_eof) {
        std::thread([] {
            char c;
            // The bytes themselves are discarded. The loop ends when standard input closes or
            // cannot be read.
            while (::read(0, &c, 1) > 0) {
            }
            // Ends at once without running destructors, since connection threads may still be
            // using the service.
            std::_Exit(0);
        }).detach();
    }
    fake::serve(listen_fd, [service](const fake::HttpRequest& r) { return service->handle(r); }, serve_options);
}
