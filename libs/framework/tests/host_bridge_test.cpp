// The window host's checks and texts that need no display: who may call, what a link is, shortcut texts.
#include <gtest/gtest.h>

#include "framework/host.hpp"
#include "host/bridge.hpp"

using namespace framework;

// X11's modifier masks (X.h is left out: its macros clash with GoogleTest).
constexpr unsigned shift_mask = 1u << 0, control_mask = 1u << 2, mod4_mask = 1u << 6;

TEST(HostBridge, CallsAreRefusedUnlessMainFrameMainWindowAndOwnOrigin) {
    struct Case {
        std::string_view key, window, uri;
        std::optional<std::string_view> refusal;
    };
    const std::string_view origin = "tarnel-app://localhost";
    const Case cases[] = {
        {"k1", "main", "tarnel-app://localhost/index.html", std::nullopt},
        {"k1", "main", "tarnel-app://localhost", std::nullopt},
        {"", "main", "tarnel-app://localhost/index.html", host::not_main_frame_text},
        {"guess", "main", "tarnel-app://localhost/index.html", host::not_main_frame_text},
        {"k1", "other", "tarnel-app://localhost/index.html", host::not_own_window_text},
        {"k1", "main", "https://example.com/", host::not_own_origin_text},
        {"k1", "main", "tarnel-app://localhost.example.com/", host::not_own_origin_text},
        {"k1", "main", "tarnel-app://localhost:8080/", host::not_own_origin_text},
        {"k1", "main", "tarnel://localhost/", host::not_own_origin_text},
        {"k1", "main", "about:blank", host::not_own_origin_text},
        {"k1", "main", "", host::not_own_origin_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::string(c.window) + " " + std::string(c.uri));
        auto r = host::bridge_refusal(c.key, "k1", c.window, "main", c.uri, origin);
        // Ends the test on a mismatch, so an empty refusal is not dereferenced below.
        ASSERT_EQ(r.has_value(), c.refusal.has_value());
        if (r) {
            EXPECT_EQ(*r, *c.refusal);
        }
    }
    // A host that never made a key refuses everything rather than accepting an empty one.
    EXPECT_TRUE(host::bridge_refusal("", "", "main", "main", "tarnel-app://localhost/", origin).has_value());
}

TEST(HostBridge, MessagesAreReadStrictly) {
    auto m = host::parse_bridge_message(R"({"key":"k","cmd":"list_projects","args":{"a":1}})");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->key, "k");
    EXPECT_EQ(m->command, "list_projects");
    EXPECT_EQ(m->args["a"], 1);
    // A message may leave out args, and the reader then sees an object rather than null.
    auto no_args = host::parse_bridge_message(R"({"key":"k","cmd":"x"})");
    ASSERT_TRUE(no_args.has_value());
    EXPECT_TRUE(no_args->args.is_object());
    // Refused here: empty text, a top level that is not an object, and a cmd that is not text.
    EXPECT_FALSE(host::parse_bridge_message("").has_value());
    EXPECT_FALSE(host::parse_bridge_message("[1]").has_value());
    EXPECT_FALSE(host::parse_bridge_message(R"({"key":"k","cmd":5})").has_value());
}

TEST(HostBridge, RepliesAreEnvelopesWithThePlainSentence) {
    EXPECT_EQ(host::reply_envelope(support::json::Value(7)), R"({"ok":true,"value":7})");
    // A null result keeps its value key, so a success has the same shape whatever the command
    // returned.
    EXPECT_EQ(host::reply_envelope(support::json::Value(nullptr)), R"({"ok":true,"value":null})");
    EXPECT_EQ(host::reply_envelope(std::unexpected(std::string("A meeting is already being recorded."))),
              R"({"ok":false,"error":"A meeting is already being recorded."})");
}

TEST(HostBridge, InjectedScriptDefinesTheContractAndCarriesItsKey) {
    std::string s = host::bridge_script("abc123");
    // The parts are looked for as plain text; the script is not run. The key is searched for with
    // its quotes, so it must stand in the script as a string literal.
    for (std::string_view part : {"__TARNEL_HOST__", "__TARNEL_INTERNALS__", "transformCallback", "unregisterCallback",
                                  "runCallback", "messageHandlers.tarnel", "\"abc123\"", "writable: false"}) {
        EXPECT_NE(s.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(s.find("eval("), std::string::npos);
}

TEST(HostLinks, StartLinkIsExactlyOneArgumentOfOurScheme) {
    const std::vector<std::string> schemes{"tarnel"};
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{"tarnel", "tarnel://pair?code=ABCD-EFGH"}, "tarnel://pair?code=ABCD-EFGH"},
        // The link as the URL parser writes it back: scheme in lower case, an inner blank escaped, blanks and
        // controls around it removed, tabs and line breaks dropped, as launchers and shells may pass them.
        {{"tarnel", "TARNEL://pair"}, "tarnel://pair"},
        {{"tarnel", "--automation", "tarnel:x"}, "tarnel:x"},
        {{"tarnel", "tarnel://pair?code=ABCD 2345&title=Weekly sync"},
         "tarnel://pair?code=ABCD%202345&title=Weekly%20sync"},
        {{"tarnel", " tarnel://pair?code=ABCD2345\n"}, "tarnel://pair?code=ABCD2345"},
        {{"tarnel", "tarnel://pa\tir?code=AB\nCD2345\r\n"}, "tarnel://pair?code=ABCD2345"},
        {{"tarnel"}, std::nullopt},
        {{"tarnel", "https://example.com"}, std::nullopt},
        {{"tarnel", "tarnel://a", "tarnel://b"}, std::nullopt},
        {{"tarnel", "tarnelx://pair"}, std::nullopt},
        {{"tarnel", "tarnel"}, std::nullopt},
        {{"tarnel", "tar nel://pair"}, std::nullopt},
        {{"tarnel", "tarnel://pair:99999"}, std::nullopt},
        {{"tarnel", "/home/me/tarnel:file"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(start_link_from_args(c.args, schemes), c.link);
    }
}

TEST(HostShortcuts, TextsParseToX11Modifiers) {
    auto r = parse_shortcut("CommandOrControl+Shift+R");
    ASSERT_TRUE(r.has_value());
    // CommandOrControl means Control here, so the masks give 4 | 1 = 5.
    EXPECT_EQ(r->modifiers, control_mask | shift_mask);
    // A letter comes back in lower case, while F5 below keeps its capital.
    EXPECT_EQ(r->key, "r");
    EXPECT_EQ(parse_shortcut("Alt+F5")->key, "F5");
    EXPECT_EQ(parse_shortcut("Super+1")->modifiers, mod4_mask);
    // The error names the part that was not understood and repeats the whole shortcut.
    EXPECT_EQ(parse_shortcut("Hyper+R").error(), "unknown modifier `Hyper` in shortcut Hyper+R");
    EXPECT_EQ(parse_shortcut("Ctrl+Space").error(), "unknown key `Space` in shortcut Ctrl+Space");
    EXPECT_FALSE(parse_shortcut("Ctrl+").has_value());
}

TEST(HostLinks, DesktopEntryQuotesTheExecutable) {
    std::string plain = deep_link_desktop_entry("Tarnel", "/opt/tarnel/tarnel", {"tarnel"});
    // A path without special characters stays unquoted; %u is where the launcher puts the link.
    EXPECT_NE(plain.find("Exec=/opt/tarnel/tarnel %u\n"), std::string::npos);
    EXPECT_NE(plain.find("MimeType=x-scheme-handler/tarnel;\n"), std::string::npos);
    std::string odd = deep_link_desktop_entry("Tarnel", "/home/a b/50%/$x\"q/tarnel", {"tarnel"});
    // The blank calls for quotes, % is doubled because a single one starts a field code, and $ and
    // the quote sign get a backslash inside the quotes. That backslash is doubled in turn, because
    // string values in the entry have escapes of their own: $ becomes \$ and then \\$.
    EXPECT_NE(odd.find(R"(Exec="/home/a b/50%%/\\$x\\"q/tarnel" %u)"), std::string::npos) << odd;
}
