// The page in the real window under the policy the host sends: everything it needs loads, nothing is blocked,
// and the policy is the one the page's Chromium tests use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_session.hpp"
#include "testing/services.hpp"

namespace {

// A listener for violations from here on in the window's own document.
constexpr const char* listen_for_violations = R"js(
window.__violations = [];
document.addEventListener('securitypolicyviolation',
  e => window.__violations.push({directive: e.violatedDirective, blocked: e.blockedURI, policy: e.originalPolicy}));
return true;
)js";

// What the page loaded. A test script cannot listen before the window's document starts (WebKit's
// ReportingObserver does not queue policy violations, and a frame's window is not kept across its first
// navigation), so a violation during the load shows as its effect: a stylesheet without rules, an image or
// font that failed, an inline script the policy would block, a script that did not run (an empty root).
constexpr const char* loaded_resources = R"js(
const sheets = [...document.querySelectorAll('link[rel=stylesheet]')].map(l => {
  try { return l.sheet !== null && l.sheet.cssRules.length > 0; } catch (e) { return false; }
});
const images = [...document.images].map(i => i.complete && i.naturalWidth > 0);
return {sheets, images, scripts: document.querySelectorAll('script[src]').length,
        inlineScripts: document.querySelectorAll('script:not([src])').length,
        failedFonts: [...document.fonts].filter(f => f.status === 'error').map(f => f.family),
        root: document.getElementById('root').childElementCount,
        styled: getComputedStyle(document.querySelector('.topbar')).display !== 'inline'};
)js";

std::string run_node_policy(const e2e::Environment& env) {
    auto out = env.run({"node", TARNEL_PAGE_POLICY_SCRIPT, TARNEL_PAGE_SNAPSHOT});
    if (!out) return "node: " + out.error();
    if (!out->status.success()) return "node failed: " + out->out;
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

TEST(PageE2e, PageLoadsUnderTheHostPolicyWithoutViolationsAndTheBrowserTestsUseThatPolicy) {
    E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver");
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();

    // Listen at once; then wait until the first render is on screen and its images are decoded.
    ASSERT_TRUE(session->execute(listen_for_violations).has_value());
    ASSERT_TRUE(e2e::eventually([&] {
        auto v = session->execute("return document.querySelector('.screen-tools summary') !== null &&"
                                  " [...document.images].every(i => i.complete);");
        return v && v->is_boolean() && v->get<bool>();
    }));

    auto resources = session->execute(loaded_resources);
    ASSERT_TRUE(resources.has_value()) << resources.error();
    EXPECT_FALSE((*resources)["sheets"].empty()) << *resources;
    for (const auto& ok : (*resources)["sheets"]) EXPECT_TRUE(ok.get<bool>()) << "a stylesheet did not load";
    for (const auto& ok : (*resources)["images"]) EXPECT_TRUE(ok.get<bool>()) << "an image did not load";
    EXPECT_GE((*resources)["scripts"].get<int>(), 1);
    EXPECT_EQ((*resources)["inlineScripts"], 0);
    EXPECT_EQ((*resources)["failedFonts"], support::json::Value::array());
    EXPECT_GT((*resources)["root"].get<int>(), 0);
    EXPECT_TRUE((*resources)["styled"].get<bool>());

    // Nothing the page did since it loaded was blocked, nor is opening the recorder panel.
    auto summary = session->find("//details[contains(@class,'screen-tools')]/summary");
    ASSERT_TRUE(summary.has_value()) << summary.error();
    ASSERT_TRUE(session->click(*summary).has_value());
    EXPECT_TRUE(e2e::eventually([&] {
        auto v = session->execute("return document.querySelector('.screen-tools').open;");
        return v && v->is_boolean() && v->get<bool>();
    }));
    auto later = session->execute("return window.__violations;");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, support::json::Value::array());

    // The listener does see violations: a blocked eval, a data: image and a data: script, each reported with the
    // policy the window enforces.
    auto blocked = session->execute_async(R"js(
        const done = arguments[arguments.length - 1];
        try { eval('1'); } catch (e) {}
        const img = new Image(); img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
        const s = document.createElement('script'); s.src = 'data:text/javascript,1'; document.head.appendChild(s);
        const end = Date.now() + 10000;
        const poll = () => window.__violations.length >= 3 || Date.now() > end ? done(window.__violations)
                                                                                : setTimeout(poll, 50);
        poll();
    )js");
    ASSERT_TRUE(blocked.has_value()) << blocked.error();
    std::vector<std::string> seen;
    for (const auto& v : *blocked) {
        seen.push_back(v["directive"].get<std::string>() + " " + v["blocked"].get<std::string>());
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen, (std::vector<std::string>{"img-src data", "script-src eval", "script-src-elem data"})) << *blocked;
    std::string policy = (*blocked)[0]["policy"].get<std::string>();
    for (const auto& event : *blocked) EXPECT_EQ(event["policy"], policy);
    EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src 'none'; img-src 'self'; "
                                   "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-"))
        << policy;

    // The page's browser tests compute their policy from the same sources; it must be this one, byte for byte.
    if (!std::filesystem::exists(std::filesystem::path(TARNEL_PAGE_SNAPSHOT) / "index.html")) {
        GTEST_SKIP() << "the program embeds the stand-in page (TARNEL_PAGE_STAND_IN): nothing to compare";
    }
    if (std::system("command -v node >/dev/null 2>&1") != 0) TARNEL_SERVICE_MISSING() << "node is missing";
    EXPECT_EQ(policy, run_node_policy(*env));
}
