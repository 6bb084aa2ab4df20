// The fake meetings service's behaviour: the pairing call, the four meeting calls, the scripts that
// override them and the control API under /__control/ (README.md describes both).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace fake {

struct Options {
    std::vector<std::string> tokens;         // device tokens accepted from the start
    std::vector<std::string> pairing_codes;  // codes that redeem once each, in any letter case, hyphen optional
    bool any_token = false;                  // accept every non-empty bearer token
    // When set, the folder that keeps the pairing codes, device tokens and meetings with their chunks across
    // starts (made when missing); scripts and recorded requests are never kept.
    std::filesystem::path store;
};

class Service {
public:
    // Fails (std::runtime_error) when the store cannot be made or read.
    explicit Service(const Options& options);
    ~Service();
    // Answers one request; safe from every connection thread at once.
    HttpAnswer handle(const HttpRequest& request);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fake
