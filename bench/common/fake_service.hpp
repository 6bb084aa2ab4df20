// Starts the fake meetings service (tools/fake-meetings-service) for a benchmark: it ends when the benchmark
// closes its standard input or dies.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace bench {

struct FakeService {
    support::Child child;
    std::string base_url;  // "http://127.0.0.1:<port>"
};

// `program` accepting `token`, with any further options of its own (`extra`); none when it cannot be started or
// reports no port within 10 s.
inline std::optional<FakeService> start_fake_service(const std::string& program, const std::string& token,
                                                     const std::vector<std::string>& extra = {}) {
    support::SpawnOptions options;
    options.in = support::Stdio::pipe;
    options.out = support::Stdio::pipe;
    std::vector<std::string> argv{program, "--exit-on-stdin-eof", "--token", token};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = support::spawn(argv, options);
    if (!child) return std::nullopt;
    std::string line;
    char buf[32];
    pollfd p{child->stdout_fd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.find('\n') == std::string::npos) return std::nullopt;
    return FakeService{std::move(*child), "http://127.0.0.1:" + std::to_string(std::stoi(line))};
}

}  // namespace bench
