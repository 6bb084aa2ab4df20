// The parts of the child-process helper that are the same on every system.
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "process_internal.hpp"

namespace support {

void close_fd(int& fd) { close_pipe(std::exchange(fd, -1)); }

void Child::close_stdin() { close_fd(in_); }

int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

std::size_t read_pipe(int fd, char* data, std::size_t size) {
    if (fd < 0) return 0;
    while (true) {
        const long n = read_descriptor(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void close_pipe(int fd) {
    if (fd >= 0) close_descriptor(fd);
}

std::optional<std::string> refuse_nul(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // A NUL would silently cut the text short: another argument, device or path than the one asked for.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    for (const auto& a : argv) {
        if (has_nul(a)) return std::string(nul_argument_text);
    }
    for (const auto& e : options.env) {
        if (has_nul(e)) return std::string(nul_argument_text);
    }
    if (options.cwd && options.cwd->native().find(std::filesystem::path::value_type{}) != std::string::npos)
        return std::string(nul_argument_text);
    return std::nullopt;
}

std::expected<Output, std::string> run_and_capture(const std::vector<std::string>& argv) {
    SpawnOptions o;
    o.out = Stdio::pipe;
    o.err_to_out = true;
    auto child = spawn(argv, o);
    if (!child) return std::unexpected(child.error());
    Output result;
    result.out = child->read_all_stdout();
    result.status = child->wait();
    return result;
}

std::expected<SeparateOutput, std::string> run_and_capture_apart(const std::vector<std::string>& argv,
                                                                 SpawnOptions o) {
    o.out = Stdio::pipe;
    o.err = Stdio::pipe;
    o.err_to_out = false;
    auto child = spawn(argv, o);
    if (!child) return std::unexpected(child.error());
    SeparateOutput result;
    read_both_to_end(*child, result.out, result.err);
    result.status = child->wait();
    return result;
}

std::expected<std::string, std::string> windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i == 0) {
            // The program name ends at the next quote, and backslashes in it are path separators.
            if (arg.find('"') != std::string::npos) return std::unexpected(std::string(quote_in_program_text));
            line += '"' + arg + '"';
            continue;
        }
        line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand as they are.
            line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        // The closing quote follows: backslashes before it are doubled.
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}

}  // namespace support
