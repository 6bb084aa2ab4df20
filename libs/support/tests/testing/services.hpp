// For tests that need a service of scripts/with-test-services (Xvfb, PulseAudio, the keyring, a session bus) or
// a tool that scripts/install-deps installs. Outside those services a test that cannot find what it needs is
// skipped; inside them (`make test`), where everything must be present, it fails instead, so a missing service
// can never leave the run green.
//
//     if (!std::getenv("DISPLAY")) TARNEL_SERVICE_MISSING() << "needs an X display";
//
// Like GTEST_SKIP(), it returns from the current function.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tarnel_test {

// Set by scripts/with-test-services for everything it runs.
inline constexpr const char* services_required_variable = "TARNEL_TEST_SERVICES_REQUIRED";

inline bool services_required() {
    const char* v = std::getenv(services_required_variable);
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace tarnel_test

#define TARNEL_SERVICE_MISSING()                                                                               \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                              \
                             ::tarnel_test::services_required()                                               \
                                 ? "missing under scripts/with-test-services, where it must be present: "     \
                                 : "",                                                                        \
                             ::tarnel_test::services_required() ? ::testing::TestPartResult::kFatalFailure    \
                                                                : ::testing::TestPartResult::kSkip)
