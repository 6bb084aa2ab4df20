// The URL parser's main paths and the form-urlencoded reader, as tables. The differential test covers breadth.
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* input;
    const char* href;  // nullptr: the input does not parse
};

}  // namespace

TEST(Url, SerializesAsTheStandardSays) {
    const Case cases[] = {
        {"HTTPS://Example.COM:443/", "https://example.com/"},
        {"https://example.com", "https://example.com/"},
        {"  https://example.com/a/./b/../c  ", "https://example.com/a/c"},
        {"https://ex\tample.com/\n", "https://example.com/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://[0:0::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
        {"http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
        {"http://u:p@h/", "http://u:p@h/"},
        {"http://u^[]|:p^@h/^", "http://u%5E%5B%5D%7C:p%5E@h/^"},
        {"tarnel://u^:p^@pair", "tarnel://u%5E:p%5E@pair"},
        {"http://a/b c?d e#f g", "http://a/b%20c?d%20e#f%20g"},
        {"tarnel://PAIR?code=x", "tarnel://PAIR?code=x"},
        {"TARNEL://pair/", "tarnel://pair/"},
        {"tarnel:pair?code=1", "tarnel:pair?code=1"},
        {"file:///C|/x", "file:///C:/x"},
        {"mailto:a@b", "mailto:a@b"},
        {"http://", nullptr},
        {"http://a:65536/", nullptr},
        {"http://[::1/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://256.0.0.1/", nullptr},
        {"no scheme", nullptr},
        {"http://a b/", nullptr},
        {"http://user@/", nullptr},
    };
    for (const auto& c : cases) {
        auto url = support::parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? url->href() : "");
        } else {
            ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
            EXPECT_EQ(url->href(), c.href) << c.input;
        }
    }
}

TEST(Url, PiecesOfAParsedUrl) {
    auto url = support::parse_url("https://u:p@Example.com:8443/a/b?q=1#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->pathname(), "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(url->origin(), "https://example.com:8443");
    auto bare = support::parse_url("https://example.com?#");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->query, "");  // present but empty: not the same as absent
    EXPECT_EQ(bare->fragment, "");
    EXPECT_EQ(bare->search(), "");
}

TEST(Url, FormUrlencodedPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(support::parse_form_urlencoded("a=b&c=d"), (Pairs{{"a", "b"}, {"c", "d"}}));
    EXPECT_EQ(support::parse_form_urlencoded("a+b=c+d%2B"), (Pairs{{"a b", "c d+"}}));
    EXPECT_EQ(support::parse_form_urlencoded("&&x&=y&z=1=2"), (Pairs{{"x", ""}, {"", "y"}, {"z", "1=2"}}));
    EXPECT_EQ(support::parse_form_urlencoded("c=%2D%41%zz"), (Pairs{{"c", "-A%zz"}}));
    EXPECT_EQ(support::parse_form_urlencoded("t=%FF%C3"), (Pairs{{"t", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
    EXPECT_EQ(support::parse_form_urlencoded(""), Pairs{});
}

TEST(Url, LongInputsParseInLinearTime) {
    // Many "@" and "/" used to be where parsers go quadratic; this must finish at once (no timing asserted).
    std::string input = "http://" + std::string(200000, '@') + "h/" + std::string(200000, '/') + "?" +
                        std::string(100000, '&');
    auto many = support::parse_url(input);
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->username.size(), 3u * 199999);  // every "@" but the last is part of the user name
    EXPECT_EQ(many->host, "h");
    std::string ok = "http://h/" + std::string(200000, 'a') + "/..";
    EXPECT_TRUE(support::parse_url(ok).has_value());
}
