// The web process's font configuration against the system's own, on this machine's fontconfig and fonts: every
// request the page can make must come out the same, in the parts that decide which font is drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/web_fonts.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using framework::host::absent_fallback_families;
using framework::host::web_font_config;
using framework::host::WebFonts;

namespace {

using Config = std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)>;

Config load(const std::string& file) {
    Config c(FcConfigCreate(), FcConfigDestroy);
    if (!FcConfigParseAndLoad(c.get(), reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) ||
        !FcConfigBuildFonts(c.get()))
        return Config(nullptr, FcConfigDestroy);
    return c;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tarnel-web-fonts-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::set<std::string> installed(FcConfig* c) {
    std::set<std::string> out;
    FcPattern* any = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(c, any, os);
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k)
            out.insert(reinterpret_cast<const char*>(name));
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(os);
    FcPatternDestroy(any);
    return out;
}

struct Outcome {
    std::vector<std::string> families;    // "name/s" or "name/w", in order
    std::string first;
    std::string matched;                  // the file FcFontMatch picks
    std::vector<std::string> sorted;      // FcFontSort's files, the fallback order for missing characters
    std::vector<std::string> kept;        // installed names up to the last strong one (what Skia's manager keeps)
};

Outcome ask(FcConfig* c, const std::string& family, const std::set<std::string>& fonts) {
    Outcome o;
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(c, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcValue v;
    FcValueBinding b;
    int last_strong = -1;
    for (int k = 0; FcPatternGetWithBinding(p, FC_FAMILY, k, &v, &b) == FcResultMatch; ++k) {
        const std::string name = reinterpret_cast<const char*>(v.u.s);
        o.families.push_back(name + (b == FcValueBindingWeak ? "/w" : "/s"));
        if (k == 0) o.first = name;
        if (b != FcValueBindingWeak) last_strong = k;
    }
    for (int k = 0; k <= last_strong; ++k) {
        const std::string name = o.families[static_cast<std::size_t>(k)];
        if (fonts.contains(name.substr(0, name.size() - 2))) o.kept.push_back(name);
    }
    FcResult result;
    if (FcPattern* m = FcFontMatch(c, p, &result)) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) o.matched = reinterpret_cast<const char*>(file);
        FcPatternDestroy(m);
    }
    if (FcFontSet* s = FcFontSort(c, p, FcFalse, nullptr, &result)) {
        for (int i = 0; i < s->nfont; ++i) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(s->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
                o.sorted.emplace_back(reinterpret_cast<const char*>(file));
        }
        FcFontSetDestroy(s);
    }
    FcPatternDestroy(p);
    return o;
}

}  // namespace

TEST(WebFonts, TakingOutAbsentFallbacksLeavesEveryRequestsFontAsItWas) {
    Config system = load("fonts.conf");
    ASSERT_TRUE(system) << "the system's fontconfig configuration does not load";
    const std::vector<std::string> absent = absent_fallback_families(system.get());
    // Debian's configuration names about a hundred fallback families; this machine has a few fonts.
    ASSERT_GT(absent.size(), 20u);
    const std::set<std::string> fonts = installed(system.get());
    for (const std::string& name : absent) EXPECT_FALSE(fonts.contains(name)) << name;

    TempDir dir;
    const fs::path file = dir.path / "web-fonts.conf";
    // A name that needs escaping must not break the file.
    std::vector<std::string> rules = absent;
    rules.emplace_back("Fake & <\"Family's\">");
    ASSERT_TRUE(support::replace_file_atomically(file, web_font_config("fonts.conf", rules)));
    Config web = load(file.string());
    ASSERT_TRUE(web) << "the web process's configuration does not load";

    // The page's stack, the generic families, fonts that are and are not here, and each name taken out (a page
    // may ask for it by name: it must stay the request's first family, so the request still fails).
    std::vector<std::string> requests = {"Inter",     "-apple-system", "BlinkMacSystemFont", "Segoe UI",
                                         "system-ui", "sans-serif",    "serif",              "monospace",
                                         "emoji",     "cursive",       "fantasy",            "Cantarell",
                                         "Arial",     "Helvetica",     "Verdana",            "Noto Sans"};
    requests.insert(requests.end(), fonts.begin(), fonts.end());
    requests.insert(requests.end(), absent.begin(), absent.end());
    std::size_t before = 0, after = 0;
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        const Outcome a = ask(system.get(), request, fonts);
        const Outcome b = ask(web.get(), request, fonts);
        EXPECT_EQ(b.first, a.first);
        EXPECT_EQ(b.matched, a.matched);
        EXPECT_EQ(b.sorted, a.sorted);
        EXPECT_EQ(b.kept, a.kept);
        // What was taken out: only names no font has. (A few are strong in some requests, such as "Albany AMT"
        // for Arial: the names up to the last strong one that decide the font are still the same.)
        std::vector<std::string> left = a.families;
        for (const std::string& f : b.families) {
            auto at = std::find(left.begin(), left.end(), f);
            ASSERT_NE(at, left.end()) << f << " is new";
            left.erase(at);
        }
        for (const std::string& f : left) EXPECT_FALSE(fonts.contains(f.substr(0, f.size() - 2))) << f;
        before += a.families.size();
        after += b.families.size();
    }
    // The point of it: requests carry a few names instead of about a hundred.
    EXPECT_LT(after * 5, before);
}

// The program's environment as the user set it, put back whatever a test did to it.
struct UsersFontconfigFile {
    std::optional<std::string> saved;
    UsersFontconfigFile() {
        if (const char* v = std::getenv("FONTCONFIG_FILE")) saved = v;
    }
    ~UsersFontconfigFile() { set(saved); }
    static void set(const std::optional<std::string>& value) {
        if (value) ::setenv("FONTCONFIG_FILE", value->c_str(), 1);
        else ::unsetenv("FONTCONFIG_FILE");
    }
    static std::optional<std::string> now() {
        const char* v = std::getenv("FONTCONFIG_FILE");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
};

// Only the web process's start sees the file; the program's own environment, which FFmpeg, xdg-open's program,
// the network process and a restart inherit, keeps the user's value, or none.
TEST(WebFonts, OnlyTheWebProcessStartIsPointedAtTheFileAndTheUsersOwnStays) {
    UsersFontconfigFile restore;
    TempDir dir;
    const fs::path file = dir.path / "app" / "web-fonts.conf";
    const fs::path own = dir.path / "own.conf";
    std::ofstream(own) << "<?xml version=\"1.0\"?>\n<fontconfig><include>fonts.conf</include></fontconfig>\n";
    struct Case {
        const char* name;
        std::optional<std::string> users;
        std::string included;
    };
    const std::vector<Case> cases = {
        {"the user's own", own.string(), own.string()},
        {"none", std::nullopt, "fonts.conf"},
        // An earlier version left its own file in the environment of the restart it made.
        {"ours, inherited", file.string(), "fonts.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsersFontconfigFile::set(c.users);
        WebFonts fonts(dir.path, "app");
        EXPECT_EQ(fonts.path(), file);
        EXPECT_EQ(UsersFontconfigFile::now(), c.users);
        // Whoever reads it before the worker is done reads a configuration that loads.
        auto early = support::read_file(file);
        ASSERT_TRUE(early);
        EXPECT_NE(early->find("<include ignore_missing=\"no\">" + c.included + "</include>"), std::string::npos);
        EXPECT_TRUE(load(file.string()));
        bool started = false;
        fonts.start_web_process([&] {
            started = true;
            EXPECT_EQ(UsersFontconfigFile::now(), file.string());
            auto text = support::read_file(file);
            ASSERT_TRUE(text);
            EXPECT_NE(text->find("<include ignore_missing=\"no\">" + c.included + "</include>"), std::string::npos);
            EXPECT_NE(text->find("mode=\"delete\""), std::string::npos) << "the web process got an unfinished file";
            EXPECT_TRUE(load(file.string()));
        });
        EXPECT_TRUE(started);
        EXPECT_EQ(UsersFontconfigFile::now(), c.users);
    }
}

// The cache folder and the program's folder in it are the program's own: a link in either place is not followed,
// and nothing is made, written or removed where it leads.
TEST(WebFonts, NothingIsWrittenThroughALink) {
    UsersFontconfigFile restore;
    UsersFontconfigFile::set(std::nullopt);
    TempDir dir;
    const fs::path elsewhere = dir.path / "elsewhere";
    struct Case {
        const char* name;
        fs::path cache;  // made, with a link in one place
        std::function<void(const fs::path& cache)> plant;
    };
    const std::vector<Case> cases = {
        {"the program's folder",
         dir.path / "cache-a",
         [&](const fs::path& cache) {
             fs::create_directories(cache);
             fs::create_directory_symlink(elsewhere, cache / "app");
         }},
        {"the cache folder", dir.path / "cache-b", [&](const fs::path& cache) {
             fs::create_directory_symlink(elsewhere, cache);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(elsewhere);
        // A leftover that looks like one of ours.
        std::ofstream(elsewhere / "web-fonts.conf.1234.tmp") << "someone's";
        c.plant(c.cache);
        {
            WebFonts fonts(c.cache, "app");
            EXPECT_TRUE(fonts.path().empty());
            bool started = false;
            fonts.start_web_process([&] {
                started = true;
                EXPECT_EQ(UsersFontconfigFile::now(), std::nullopt);
            });
            EXPECT_TRUE(started);
        }
        std::vector<fs::path> there;
        for (const auto& e : fs::directory_iterator(elsewhere)) there.push_back(e.path().filename());
        EXPECT_EQ(there, std::vector<fs::path>{"web-fonts.conf.1234.tmp"});
        fs::remove_all(elsewhere);
    }
}
