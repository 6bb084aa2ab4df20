// Our URL parser and form-urlencoded reader against Node's URL and URLSearchParams, on a generated corpus of
// a few thousand inputs. Every disagreement must be one of the known ones listed below, with its reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>

#include "support/json.hpp"
#include "support/process.hpp"
#include "support/url.hpp"
#include "testing/services.hpp"

namespace {

using support::json::Value;

// Where we knowingly differ from Node 20, and why. Each is a rule on one input and the two answers; an input
// whose answers differ in any other way fails the test.
struct KnownDifference {
    const char* reason;
    bool (*applies)(const std::string& input, const Value& ours, const Value& node);
};

bool has_valid_and_invalid_escape_and_non_ascii(const std::string& s) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    bool valid = false, invalid = false, non_ascii = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) non_ascii = true;
        if (s[i] != '%') continue;
        if (i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) valid = true;
        else invalid = true;
    }
    return valid && invalid && non_ascii;
}

const KnownDifference known_differences[] = {
    {"Node 20's URLSearchParams turns non-ASCII text into U+FFFD when the text holds both a valid and an invalid "
     "percent escape (\"%41%zz\u00fc\"); the standard decodes the valid escapes and keeps the rest",
     [](const std::string& input, const Value& ours, const Value& node) {
         return ours["url"] == node["url"] && has_valid_and_invalid_escape_and_non_ascii(input);
     }},
    {"Node 20 drops the empty last segment that a final \"..\" leaves in a non-special URL with a host "
     "(\"foo://h/..\" gives \"foo://h\"); the standard keeps it (\"foo://h/\"), as Node does for \"foo://h/.\"",
     [](const std::string&, const Value& ours, const Value& node) {
         if (ours["form"] != node["form"] || ours["url"].is_null() || node["url"].is_null()) return false;
         Value a = ours["url"], b = node["url"];
         if (a["pathname"] != "/" || b["pathname"] != "") return false;
         for (const char* k : {"href", "pathname"}) a.erase(k), b.erase(k);
         return a == b;
     }},
};

std::vector<std::string> make_corpus() {
    const std::vector<std::string> schemes = {"http", "HTTPS", "https", "ftp", "file", "ws", "wss", "tarnel",
                                              "TARNEL", "mailto", "foo", "a+b-c.d", "1x", "", "ht tp", "javascript"};
    const std::vector<std::string> separators = {"://", ":/", ":", ":\\\\", ":///", ":////", "://\t", ":/\\"};
    const std::vector<std::string> userinfo = {"", "", "", "user@", "u:p@", "u:@", ":p@", "a@b@", "%40@", "\xC3\xBC@",
                                               "u p:q r@", "u:p:q@"};
    const std::vector<std::string> hosts = {
        "example.com", "EXAMPLE.com", "xn--nxasmq6b.com", "b\xC3\xBC" "cher.de", "fa\xC3\x9F.de", "127.0.0.1",
        "0x7f.1", "127.1", "2130706433", "0177.0.0.1", "1.2.3.4.5", "256.0.0.1", "[::1]", "[1:0::]",
        "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[::1", "a b", "a%20b", "%41.com", "pair", "PAIR", "ex_ample.com",
        "-x.com", "x..com", "", "localhost", "a.b.c.", "0x", "1.2.3.09", "xn--a.com", "\xE2\x80\x8D.com",
        "\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.\xD8\xA2\xD8\xB2\xD9\x85\xD8\xA7\xDB\x8C\xD8\xB4", "a<b", "a|b", "x%2ey",
        "[0:0:0:0:0:0:0:0]", "[1::2:0:0:3]", "[::]", "[fe80::1%25eth0]", "09.1", "0x100000000", "4294967295",
        "4294967296", "1.1.1.1.", "ABC.\xEF\xBC\xA1" "BC", "\xE2\x85\xA0.com", "a.-b.com", "ab--cd.com",
        "xn--ls8h.la", "\xF0\x9F\x92\xA9.la", "a\xC2\xAD" "b.com", "%zz.com", "x:y", "a@b"};
    const std::vector<std::string> ports = {"", "", "", ":80", ":443", ":8080", ":0", ":65535", ":65536", ":x", ":",
                                            ":021", ":99999999999999999999"};
    const std::vector<std::string> paths = {"",        "/",         "/a/b",       "/a/../b",  "/./a",   "/%2e%2E/x",
                                            "/a b",    "/\xC3\xBC", "\\a\\b",     "/a/..",    "/{}^`",  "/C|/x",
                                            "//x",     "/a/./",     "/..",        "/a%2fb",   "/a?",    "/%zz",
                                            "/C:/../x", "/\x7f",    "/a/%2e.",    "/\"<>|"};
    const std::vector<std::string> queries = {"", "", "?", "?a=b&c=d", "?q=a b", "?'\"<>", "?\xC3\xA9", "?a+b=%2B",
                                              "?code=abcd-2345&mode=video&title=Hi+there", "?%zz", "?a=1&&b=2&=x&y"};
    const std::vector<std::string> fragments = {"", "", "#", "#f", "#a b`", "#\xC3\xA9", "#x#y", "#<>\""};

    std::vector<std::string> corpus;
    std::mt19937 rng(20261217);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    for (int i = 0; i < 3500; ++i) {
        std::string s = pick(schemes) + pick(separators) + pick(userinfo) + pick(hosts) + pick(ports) + pick(paths) +
                        pick(queries) + pick(fragments);
        // Now and then white space and controls the preprocessing must handle.
        switch (rng() % 12) {
            case 0: s = "  \t" + s + " \n"; break;
            case 1: s.insert(rng() % (s.size() + 1), "\t"); break;
            case 2: s.insert(rng() % (s.size() + 1), "\n\r"); break;
            case 3: s = "\x01" + s + "\x1f"; break;
            default: break;
        }
        corpus.push_back(std::move(s));
    }
    // Opaque paths and other shapes the combinations above do not reach.
    for (const char* extra : {"mailto:a@b.c", "mailto: a ", "data:text/plain,hi there", "javascript:alert(1)",
                              "sc:\\../", "sc://\xC3\xB1/", "sc://%/", "sc://@/", "sc://te@s:t@/", "sc:/a/../../b",
                              "sc://x/a/./../b/", "file:///C|/a", "file://localhost/x", "file://LOCALHOST/x",
                              "file:c:\\x", "file://c:/x", "file:/.//p", "tarnel:pair?code=x", "tarnel:/pair",
                              "tarnel://pair/path?code=1", "tarnel://pair:1/?code=2", "tarnel://u@pair?code=3",
                              "http://a/b?c#d e", "non-spec:/.//p", "non-spec:/..//p", "http://[::1.2.3.]",
                              "http://[::1.2.3.4x]", "http://[1:2:3:4:5:6:7:8:9]", "http://[::127.0.0.1]",
                              "http://1.2.3.4.", "http://0..0x300/", "http://ü.com", "http://\xEF\xBF\xBD",
                              "https://x/\xC0\xAF", "https://x/?\xFF"}) {
        corpus.emplace_back(extra);
    }
    return corpus;
}

Value our_answer(const std::string& input) {
    Value out = Value::object();
    auto url = support::parse_url(input);
    if (url) {
        Value u = Value::object();
        u["href"] = url->href();
        u["protocol"] = url->protocol();
        u["username"] = url->username;
        u["password"] = url->password;
        u["hostname"] = url->hostname();
        u["port"] = url->port ? std::to_string(*url->port) : "";
        u["pathname"] = url->pathname();
        u["search"] = url->search();
        u["hash"] = url->hash();
        out["url"] = u;
    } else {
        out["url"] = nullptr;
    }
    Value form = Value::array();
    std::string_view q = input;
    if (!q.empty() && q.front() == '?') q.remove_prefix(1);
    for (const auto& [name, value] : support::parse_form_urlencoded(q)) form.push_back(Value::array({name, value}));
    out["form"] = form;
    return out;
}

std::string node_program() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return {};
}

}  // namespace

TEST(UrlDifferential, CorpusAgreesWithNode) {
#ifdef _WIN32
    GTEST_SKIP() << "Node runs on Linux only here: the corpus is compared there";
#endif
    const std::string node = node_program();
    if (node.empty()) TARNEL_SERVICE_MISSING() << "node is not installed";
    const auto corpus = make_corpus();
    const auto dir = std::filesystem::temp_directory_path() / ("url-corpus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Value inputs = Value::array();
    for (const auto& s : corpus) inputs.push_back(s);
    {
        std::ofstream f(dir / "in.json", std::ios::binary);
        // Node reads the file as UTF-8; every input here is valid UTF-8 except the few that test lossy decoding,
        // which JSON cannot carry: those are written as U+FFFD already, as Node would see them.
        f << support::json::write(inputs);
    }
    auto run = support::run_and_capture({node, TARNEL_URL_ORACLE, (dir / "in.json").string(), (dir / "out.json").string()});
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->out;
    std::ifstream f(dir / "out.json", std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    auto answers = support::json::parse(text.str());
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), corpus.size());
    std::filesystem::remove_all(dir);

    int agreed = 0, url_parsed = 0;
    std::map<std::string, int> known_counts;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const Value ours = our_answer(corpus[i]);
        const Value& theirs = (*answers)[i];
        if (ours == theirs) {
            ++agreed;
            if (!ours["url"].is_null()) ++url_parsed;
            continue;
        }
        bool explained = false;
        for (const auto& k : known_differences) {
            if (k.applies(corpus[i], ours, theirs)) {
                ++known_counts[k.reason];
                explained = true;
                break;
            }
        }
        if (explained) continue;
        ADD_FAILURE() << "input " << support::json::write(Value(corpus[i])) << "\n  ours:  " << support::json::write(ours)
                      << "\n  node:  " << support::json::write(theirs);
    }
    // Most of the corpus must be URLs at all, or it tests little.
    EXPECT_GT(url_parsed, static_cast<int>(corpus.size()) / 3);
    RecordProperty("agreed", agreed);
    std::cout << agreed << " of " << corpus.size() << " inputs agree with Node; known differences:\n";
    for (const auto& [reason, count] : known_counts) std::cout << "  " << count << " x " << reason << "\n";
}
