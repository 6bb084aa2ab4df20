// Test fixture for the updater: a private folder, a minisign key pair made by the real `minisign` tool, and the
// loopback HTTPS update server (tools/update-server) with a self-signed certificate made by `openssl`.
// Used by the framework's updater tests and by the application's update-command tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/process.hpp"

namespace update_test {

namespace fs = std::filesystem;

// Standard base64 with padding.
inline std::string base64(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Adding to i rather than subtracting from the unsigned size keeps inputs shorter than three
    // bytes from wrapping round.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes of 0x80 and above from being sign-extended over their neighbours.
        // "Man" becomes 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // One or two bytes left over are padded to a full group of four: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    // Creates missing parent folders, so callers can write to nested paths directly.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const fs::path& p) {
    auto r = support::read_file(p);
    // A file that cannot be read looks the same as an empty one to the caller.
    return r ? *r : std::string();
}

// A fresh temporary folder, removed with the object.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so it needs a writable string of our own.
        std::string tmpl = (fs::temp_directory_path() / "tarnel-update-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error code the removal reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// False both when the program could not be run and when it ended with a failure. In the first case
// the output is left untouched.
inline bool run_quiet(const std::vector<std::string>& argv, std::string* output = nullptr) {
    auto r = support::run_and_capture(argv);
    if (output && r) *output = r->out;
    return r && r->status.success();
}

// A minisign key pair in `folder`, made with the real tool.
struct MinisignKey {
    fs::path pub, key;
    std::string public_key_b64;  // what the updater is configured with

    static MinisignKey make(const fs::path& folder, const std::string& name) {
        MinisignKey k{folder / (name + ".pub"), folder / (name + ".key"), {}};
        std::string out;
        // -W makes a key without a password, so neither this step nor later signing stops at a
        // prompt.
        EXPECT_TRUE(run_quiet({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.key.string()}, &out)) << out;
        // Encodes the whole .pub file, its comment line included, not just the key line.
        k.public_key_b64 = base64(read(k.pub));
        return k;
    }

    // The .minisig file's content for `file`, as minisign writes it.
    std::string sign_raw(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        // The signature lies beside the signed file, so signing the same file again replaces it.
        const fs::path sig = file.string() + ".minisig";
        std::vector<std::string> argv = {"minisign", "-S", "-s", key.string(), "-m", file.string(),
                                         "-x", sig.string(), "-t", trusted_comment};
        // -l asks minisign for its older signature format, which signs the file itself instead of
        // its hash.
        if (legacy) argv.push_back("-l");
        std::string out;
        EXPECT_TRUE(run_quiet(argv, &out)) << out;
        return read(sig);
    }
    // The manifest's signature field: base64 of the .minisig file.
    std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        return base64(sign_raw(file, trusted_comment, legacy));
    }
};

// Where the build put tools/update-server/update-server, found from the running test program upward.
inline std::optional<fs::path> find_update_server() {
    std::error_code ec;
    // If the link cannot be read, the path is empty, the loop is skipped and the answer is
    // nullopt.
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // Looks in at most six folders, the program's own first. From /b/libs/framework/tests it
    // reaches /b on the fourth try.
    for (int i = 0; i < 6 && !dir.empty(); ++i, dir = dir.parent_path()) {
        auto candidate = dir / "tools" / "update-server" / "update-server";
        if (fs::exists(candidate)) return candidate;
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

// The loopback HTTPS server serving `root`. Ends when the object goes (its standard input closes).
class UpdateServer {
public:
    fs::path root;
    fs::path ca_file;
    // Stays 0 when the constructor gives up early, so a test can tell that no server is running.
    int port = 0;

    // Failures here are recorded with the test framework rather than thrown, so the object still
    // exists afterwards and the test goes on unless it checks.
    explicit UpdateServer(const fs::path& folder) : root(folder / "www"), ca_file(folder / "cert.pem") {
        fs::create_directories(root);
        const auto key = folder / "key.pem";
        std::string out;
        if (!run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key.string(), "-out", ca_file.string(), "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                       &out)) {
            ADD_FAILURE() << "openssl could not make a certificate: " << out;
            return;
        }
        auto program = find_update_server();
        if (!program) {
            ADD_FAILURE() << "tools/update-server/update-server was not built";
            return;
        }
        support::SpawnOptions options;
        options.in = support::Stdio::pipe;
        options.out = support::Stdio::pipe;
        // The server's error messages appear directly in the test output.
        options.err = support::Stdio::inherit;
        auto child = support::spawn({program->string(), ca_file.string(), key.string(), root.string()}, options);
        if (!child) {
            ADD_FAILURE() << child.error();
            return;
        }
        m_child = std::move(*child);
        std::string line;
        pollfd p{m_child.stdout_fd(), POLLIN, 0};
        // The server announces its port as a line on standard output, which may arrive in pieces,
        // so reading goes on until a newline. The ten seconds limit each wait, not the whole loop.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
            char buf[64];
            ssize_t n = ::read(m_child.stdout_fd(), buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        // atoi stops at the newline, so "40123\n" gives 40123; an empty or non-numeric line gives
        // 0 and is reported as a failure.
        port = std::atoi(line.c_str());
        if (port <= 0) ADD_FAILURE() << "the update server did not start";
    }
    ~UpdateServer() {
        // The pid test covers a constructor that returned before starting the server.
        if (m_child.pid() > 0 && !m_child.reaped()) {
            m_child.close_stdin();
            // The closed input should end the server; after five seconds it is killed, and the
            // second wait collects it.
            if (!m_child.wait_for(std::chrono::seconds(5))) {
                m_child.kill();
                m_child.wait();
            }
        }
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    std::string endpoint() const { return url("/downloads/latest.json"); }

    // Paths must begin with a slash, which is cut off because joining an absolute path would
    // replace root. "/downloads/latest.json" becomes downloads/latest.json under root.
    void put(const std::string& path, std::string_view bytes) const { write_file(root / path.substr(1), bytes); }
    // Special behaviour is set through a file beside the path: status 503 for "/a" writes "503" to
    // a.status. These files stay in force until remove is called for the path.
    void answer_status(const std::string& path, int status) const { put(path + ".status", std::to_string(status)); }
    void redirect(const std::string& path, const std::string& to) const { put(path + ".redirect", to); }
    void stall(const std::string& path) const { put(path + ".stall", "1"); }
    // Serves `bytes` at 20 bytes a second.
    void drip(const std::string& path, std::string_view bytes) const { put(path + ".drip", bytes); }
    void remove(const std::string& path) const {
        std::error_code ec;
        // The empty suffix stands for the file itself. Missing files are no error, so a path can
        // be cleared whichever of these exist.
        for (const char* suffix : {"", ".status", ".redirect", ".stall", ".drip"})
            fs::remove(root / (path.substr(1) + suffix), ec);
    }

    // A manifest in the platforms form naming `version`, with one entry per key.
    static std::string manifest(const std::string& version,
                                const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& entries) {
        // Values are inserted without JSON escaping, so versions, keys, addresses and signatures
        // must hold no quotes or backslashes. With no entries, platforms is an empty object.
        std::string json = R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-05-01T10:00:00Z","platforms":{)";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // A comma goes before each entry but the first, so none trails at the end.
            if (i) json += ",";
            json += "\"" + entries[i].first + R"(":{"url":")" + entries[i].second.first + R"(","signature":")" +
                    entries[i].second.second + "\"}";
        }
        return json + "}}";
    }

private:
    support::Child m_child;
};

}  // namespace update_test
