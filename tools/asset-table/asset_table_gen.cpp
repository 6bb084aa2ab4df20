// Build-time generator of the page's asset table.
//
//   asset-table-gen --dist <page output> --out <file.cpp>
//   asset-table-gen --stand-in <folder> --out <file.cpp>      (native-only builds)
//
// Takes every file of the page's build output (or, when a native-only build asks for it, of the stand-in page),
// compresses each with Brotli (quality 11, window 22) and writes a C++ source that defines the functions of
// include/web_assets/web_assets.hpp. Beside
// the table it records the policy hash "'sha256-<base64>'" of every script file and, per HTML document, of its
// inline scripts. Source maps are left out: only developer tools fetch them and they triple the table.
// The output is rewritten only when its content changes, so an unchanged page causes no recompilation.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string plain;
    std::string compressed;
};

bool read_whole(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(size);
    return out;
}

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Hashes of the inline scripts of an HTML document (script elements without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.push_back(sha256_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
        pos = close;
    }
    return out;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dist, stand_in, out_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--dist") dist = argv[i + 1];
        else if (flag == "--stand-in") stand_in = argv[i + 1];
        else if (flag == "--out") out_path = argv[i + 1];
        else {
            std::cerr << "asset-table-gen: unknown option " << flag << "\n";
            return 2;
        }
    }
    if (dist.empty() == stand_in.empty() || out_path.empty()) {
        std::cerr << "usage: asset-table-gen (--dist <dir> | --stand-in <dir>) --out <file.cpp>\n";
        return 2;
    }
    if (sodium_init() < 0) {
        std::cerr << "asset-table-gen: libsodium failed to initialise\n";
        return 1;
    }

    // A program without its page opens and shows almost nothing: no page output fails the build.
    std::error_code ec;
    if (!dist.empty() && !fs::is_regular_file(dist / "index.html", ec)) {
        std::cerr << "asset-table-gen: no page output in " << dist
                  << " (no index.html): build the page, or configure a native-only build with "
                     "-DTARNEL_PAGE_STAND_IN=ON\n";
        return 1;
    }
    fs::path source = dist.empty() ? stand_in : dist;
    if (!stand_in.empty()) std::cerr << "asset-table-gen: embedding the stand-in page from " << stand_in << "\n";
    source = fs::absolute(source);

    std::vector<File> files;
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = fs::relative(it->path(), source).generic_string();
        if (ends_with(rel, ".map")) continue;
        File f;
        f.key = "/" + rel;
        if (!read_whole(it->path(), f.plain)) {
            std::cerr << "asset-table-gen: cannot read " << it->path() << "\n";
            return 1;
        }
        f.compressed = compress(f.plain);
        if (f.compressed.empty() && !f.plain.empty()) {
            std::cerr << "asset-table-gen: Brotli failed on " << it->path() << "\n";
            return 1;
        }
        files.push_back(std::move(f));
    }
    if (ec) {
        std::cerr << "asset-table-gen: cannot list " << source << ": " << ec.message() << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; })) {
        std::cerr << "asset-table-gen: " << source << " has no index.html\n";
        return 1;
    }

    std::ostringstream o;
    o << "// Generated by tools/asset-table from " << source.generic_string() << ". Do not edit.\n"
      << "#include \"web_assets/web_assets.hpp\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "// " << files[i].key << ": " << files[i].plain.size() << " bytes, " << files[i].compressed.size()
          << " stored\n";
        o << "const unsigned char data_" << i << "[] = {";
        const std::string& c = files[i].compressed;
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (j % 24 == 0) o << "\n   ";
            o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ',';
        }
        if (c.empty()) o << "0";
        o << "\n};\n";
    }
    o << "\nconstexpr framework::AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "    {" << cpp_string(files[i].key) << ", {data_" << i << ", " << files[i].compressed.size() << "}, "
          << files[i].plain.size() << "},\n";
    }
    o << "};\n\nconstexpr framework::CspHash global_hashes[] = {\n";
    std::size_t scripts = 0;
    for (const File& f : files) {
        if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs")) {
            o << "    {framework::HashKind::script, " << cpp_string(sha256_source(f.plain)) << "},\n";
            ++scripts;
        }
    }
    if (scripts == 0) o << "    {framework::HashKind::script, \"\"},  // placeholder: arrays cannot be empty\n";
    o << "};\n\n";
    std::vector<std::pair<std::string, std::vector<std::string>>> docs;
    for (const File& f : files) {
        if (ends_with(f.key, ".html")) docs.emplace_back(f.key, inline_script_hashes(f.plain));
    }
    for (std::size_t i = 0; i < docs.size(); ++i) {
        o << "constexpr framework::CspHash doc_" << i << "[] = {";
        for (const auto& h : docs[i].second) o << "{framework::HashKind::script, " << cpp_string(h) << "}, ";
        if (docs[i].second.empty()) o << "{framework::HashKind::script, \"\"}";
        o << "};\n";
    }
    o << "\nconstexpr framework::DocumentHashes documents[] = {\n";
    for (std::size_t i = 0; i < docs.size(); ++i) {
        o << "    {" << cpp_string(docs[i].first) << ", std::span<const framework::CspHash>(doc_" << i << ", "
          << docs[i].second.size() << ")},\n";
    }
    o << "};\n\n}  // namespace\n\n"
      << "namespace web_assets {\n\n"
      << "const framework::AssetTable& table() {\n"
      << "    static const framework::AssetTable assets{entries, std::span<const framework::CspHash>(global_hashes, "
      << scripts << "), documents};\n"
      << "    return assets;\n}\n\n"
      << "std::string_view source_folder() { return " << cpp_string(source.generic_string()) << "; }\n\n"
      << "}  // namespace web_assets\n";

    std::string text = o.str();
    std::string old;
    if (read_whole(out_path, old) && old == text) return 0;
    fs::create_directories(out_path.parent_path(), ec);
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        std::cerr << "asset-table-gen: cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}
