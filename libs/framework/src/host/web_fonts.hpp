// The fontconfig configuration the page's web process reads: the system's own, whole, with the fallback family
// names that no installed font carries taken out of each font request.
//
// Why: WebKitGTK draws with Skia, whose fontconfig font manager sorts every family a request carries into strong
// and weak with one fontconfig match per family, each against the whole list (quadratic in its length). The
// system configuration adds about a hundred fallback names to every request (Debian: every known sans, CJK and
// Indic family), almost none installed, and the page asks once per family of its font stack for each size and
// weight it uses: each family that is not installed cost the first layout about 60 ms.
//
// What the page shows stays the same: fontconfig ranks fonts by the position of the first family of theirs in the
// request, so names that no installed font has never decide a match. Skia's manager keeps a request's names up
// to its last strong one: the names taken out are those the configuration adds as weak fallbacks to the generic
// families (a few of them are strong elsewhere, as "Albany AMT" beside Arial, always next to the other names of
// the same rule), and never a request's first family (the one the page asked for), so the installed names it
// keeps are the same.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fontconfig/fontconfig.h>

namespace framework::host {

// The family names `config` adds to requests only as weak fallbacks (found by asking it for the generic
// families and for a family no font has) that no font known to `config` carries, each as many times as one
// request holds it at most. Generic names are kept: they are what the configuration's own rules test for.
std::vector<std::string> absent_fallback_families(FcConfig* config);

// The configuration text: `base` (a file name as fontconfig's <include> takes it) included whole, then one rule
// per entry of `absent` that deletes that name from a request's family list, never from its first place.
std::string web_font_config(const std::string& base, const std::vector<std::string>& absent);

// Points FONTCONFIG_FILE at `path` and writes there, on a thread of its own, the system's configuration with
// the absent fallbacks taken out. Made on the main thread before any other toolkit thread runs (it sets the
// environment, which every process the program starts then inherits); `wait` before the web process starts
// (a web process started earlier reads the system configuration alone: slower, not wrong).
// Until the thread is done the file holds the system configuration alone, so whoever reads it early reads a
// whole configuration. Nothing is changed when the file cannot be written.
class WebFonts {
public:
    explicit WebFonts(std::filesystem::path path);
    ~WebFonts();
    WebFonts(const WebFonts&) = delete;
    WebFonts& operator=(const WebFonts&) = delete;

    // Main thread only. Returns once the file is final (at once after the first call).
    void wait();

private:
    std::thread worker_;
};

}  // namespace framework::host
