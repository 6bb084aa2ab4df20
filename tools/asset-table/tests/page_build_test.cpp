// A build that cannot make the page fails and says why; only a build that asks for the stand-in page gets it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

class PageBuild : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnel-page-build-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::create_directories(root_ / "apps" / "desktop");
    }
    void TearDown() override { fs::remove_all(root_); }

    static support::Output run(const std::vector<std::string>& argv) {
        auto out = support::run_and_capture(argv);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        return out ? *out : support::Output{};
    }

    fs::path root_;
};

// A tree without installed page modules, or without any page output, cannot make the page.
TEST_F(PageBuild, WithoutThePageTheBuildFailsAndSaysWhy) {
    for (const char* enabled : {"ON", "OFF"}) {
        SCOPED_TRACE(enabled);
        auto out = run({TARNEL_BUILD_PAGE, root_.string(), (root_ / "snapshot").string(), enabled, "OFF"});
        EXPECT_NE(out.status.code, 0) << out.out;
        EXPECT_NE(out.out.find("TARNEL_PAGE_STAND_IN=ON"), std::string::npos) << out.out;
    }
    auto gen = run({TARNEL_ASSET_TABLE_GEN, "--dist", (root_ / "snapshot").string(), "--out",
                    (root_ / "web_assets.cpp").string()});
    EXPECT_NE(gen.status.code, 0) << gen.out;
    EXPECT_NE(gen.out.find("no page output"), std::string::npos) << gen.out;
    EXPECT_FALSE(fs::exists(root_ / "web_assets.cpp"));
}

// A native-only build that asks for the stand-in gets it without a page build.
TEST_F(PageBuild, ANativeOnlyBuildGetsTheStandInWhenItAsksForIt) {
    auto out = run({TARNEL_BUILD_PAGE, root_.string(), (root_ / "snapshot").string(), "ON", "ON"});
    EXPECT_EQ(out.status.code, 0) << out.out;
    auto gen = run({TARNEL_ASSET_TABLE_GEN, "--stand-in", TARNEL_STAND_IN_PAGE, "--out",
                    (root_ / "web_assets.cpp").string()});
    EXPECT_EQ(gen.status.code, 0) << gen.out;
    EXPECT_TRUE(fs::exists(root_ / "web_assets.cpp"));
}

// A page output already present is used when the page build is off.
TEST_F(PageBuild, APageOutputAlreadyPresentIsUsed) {
    fs::create_directories(root_ / "apps" / "desktop" / "dist");
    std::ofstream(root_ / "apps" / "desktop" / "dist" / "index.html") << "<!doctype html>";
    auto out = run({TARNEL_BUILD_PAGE, root_.string(), (root_ / "snapshot").string(), "OFF", "OFF"});
    EXPECT_EQ(out.status.code, 0) << out.out;
    EXPECT_TRUE(fs::exists(root_ / "snapshot" / "index.html"));
}

}  // namespace
