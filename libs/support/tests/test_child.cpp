// The child the process tests start, the same program on every system:
//   args A B ...   writes each argument followed by a NUL byte to standard output
//   echo           copies standard input to standard output
//   streams        writes "out\n" to standard output, then "err\n" to standard error; exits 3
//   env NAME       writes the value of NAME (nothing when unset)
//   exit N         exits with code N
//   sleep          waits 60 seconds
//   count-term F   (not on Windows) counts the SIGTERMs it receives, each in its own handler call as FFmpeg
//                  does; once one has come it waits for a byte on descriptor 3, then writes the count to F
//   orphan         starts "sleep" as its own child, writes its process id and a newline, and ends itself
//                  outright with code 9 (SIGKILL on Linux)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

// The arguments as the system handed them over, in UTF-8.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), n, nullptr, nullptr);
        out.push_back(s);
    }
    LocalFree(wide);
    return out;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

#ifndef _WIN32
volatile sig_atomic_t terms_received = 0;
void count_term(int) { terms_received = terms_received + 1; }
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const auto args = arguments(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) std::fwrite(args[i].c_str(), 1, args[i].size() + 1, stdout);
        return 0;
    }
    if (mode == "echo") {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (mode == "streams") {
        std::fputs("out\n", stdout);
        std::fflush(stdout);
        std::fputs("err\n", stderr);
        std::fflush(stderr);
        return 3;
    }
    if (mode == "env" && args.size() > 2) {
        if (const char* value = std::getenv(args[2].c_str())) std::fputs(value, stdout);
        return 0;
    }
    if (mode == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
#ifndef _WIN32
    if (mode == "count-term" && args.size() > 2) {
        struct sigaction sa {};
        sa.sa_handler = count_term;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        for (int i = 0; i < 6000 && terms_received == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char go;
        if (terms_received > 0 && ::read(3, &go, 1) < 0) return 3;
        std::ofstream(args[2]) << terms_received << "\n";
        return 0;
    }
#endif
    if (mode == "orphan") {
        auto child = support::spawn({args[0], "sleep"});
        if (!child) return 2;
        std::printf("%d\n", static_cast<int>(child->pid()));
        std::fflush(stdout);
#ifdef _WIN32
        TerminateProcess(GetCurrentProcess(), 9);
#else
        ::kill(::getpid(), SIGKILL);
#endif
    }
    std::fputs("test_child: unknown mode\n", stderr);
    return 2;
}
