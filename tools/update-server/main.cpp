// update-server: a test double of the update server, HTTPS on 127.0.0.1 only.
//
//   update-server <cert.pem> <key.pem> <folder>
//
// Prints the chosen port on one line, then serves GET requests from <folder> until its standard input closes.
// For a request path P (relative to the folder, no "..") it answers, first match wins:
//   P.status    -> that status code, empty body (204, 404, 500...)
//   P.redirect  -> 302 to the file's text, with "{port}" replaced by our port
//   P.stall     -> 200 announcing 1 MiB, sends 10 bytes, then nothing until the client gives up
//   P.drip      -> 200 with the file's bytes, 2 at a time every 100 ms (20 bytes a second)
//   P           -> 200 with the file's bytes
//   otherwise   -> 404
// The folder is read on every request, so a test may change answers between requests.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update-server <cert.pem> <key.pem> <folder>\n");
        return 2;
    }
    const std::string folder = argv[3];
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "update-server: cannot load the certificate or key\n");
        return 1;
    }
    int port = 0;
    std::atomic<bool> stopping{false};
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string& p = req.path;
        if (p.find("..") != std::string::npos) {
            res.status = 400;
            return;
        }
        const std::string file = folder + p;
        std::string text;
        if (read_whole(file + ".status", text)) {
            res.status = std::stoi(trim(text));
            return;
        }
        if (read_whole(file + ".redirect", text)) {
            text = trim(text);
            if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port));
            res.set_redirect(text);
            return;
        }
        if (read_whole(file + ".stall", text)) {
            res.set_content_provider(
                1 << 20, "application/octet-stream",
                [&stopping](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write("0123456789", 10);
                    for (int i = 0; i < 300 && sink.is_writable() && !stopping; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return false;
                });
            return;
        }
        if (read_whole(file + ".drip", text)) {
            auto body = std::make_shared<std::string>(std::move(text));
            res.set_content_provider(
                body->size(), "application/octet-stream",
                [body, &stopping](size_t offset, size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (stopping || !sink.is_writable()) return false;
                    return sink.write(body->data() + offset, std::min<size_t>(2, body->size() - offset));
                });
            return;
        }
        if (read_whole(file, text)) {
            res.set_content(text, "application/octet-stream");
            return;
        }
        res.status = 404;
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "update-server: cannot bind 127.0.0.1\n");
        return 1;
    }
    std::cout << port << std::endl;
    std::thread watcher([&] {
        char c;
        while (std::cin.get(c)) {
        }
        stopping = true;
        server.stop();
    });
    server.listen_after_bind();
    watcher.join();
    return 0;
}
