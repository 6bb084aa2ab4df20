// A test that cannot find a test service is skipped outside scripts/with-test-services and fails inside it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/process.hpp"
#include "testing/services.hpp"
#ifdef _WIN32
#include "support/utf16.hpp"
#endif

namespace {

// This test program's own file, to start it again.
std::string this_program() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return support::to_utf8(std::wstring_view(path, n));
#else
    return "/proc/self/exe";
#endif
}

// Stands in for a test whose service is missing; it does so only when the check below runs it.
TEST(ServiceProbe, MissingService) {
    const char* probe = std::getenv("TARNEL_SERVICE_PROBE");
    if (!probe || std::strcmp(probe, "1") != 0) return;
    TARNEL_SERVICE_MISSING() << "no X display";
    ADD_FAILURE() << "went on past the missing service";
}

TEST(ServiceCheck, AMissingServiceSkipsOutsideTheServicesAndFailsInside) {
    struct Case {
        const char* required;
        int exit_code;
        const char* verdict;
    };
    for (const auto& c : {Case{"0", 0, "[  SKIPPED ]"}, Case{"1", 1, "[  FAILED  ]"}}) {
        SCOPED_TRACE(c.required);
        support::SpawnOptions o;
        o.out = support::Stdio::pipe;
        o.err_to_out = true;
        o.env = {"TARNEL_SERVICE_PROBE=1", std::string(tarnel_test::services_required_variable) + "=" + c.required};
        auto child = support::spawn({this_program(), "--gtest_filter=ServiceProbe.MissingService"}, o);
        ASSERT_TRUE(child) << child.error();
        const std::string out = child->read_all_stdout();
        EXPECT_EQ(child->wait().code, c.exit_code) << out;
        EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
        EXPECT_NE(out.find("no X display"), std::string::npos) << out;
        EXPECT_EQ(out.find("went on past"), std::string::npos) << out;
    }
}

}  // namespace
