// Something that is no file (a FIFO, a device, a folder) planted where the program reads a file back, and a
// wait for a reader's answer that frees a reader stuck on a FIFO rather than hang the test run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace tarnel_test {

enum class Planted { fifo, device, folder };

inline const char* planted_name(Planted kind) {
    switch (kind) {
        case Planted::fifo: return "a FIFO";
        case Planted::device: return "a character device";
        case Planted::folder: return "a folder";
    }
    return "?";
}

// Plants `kind` at `path` (replacing what is there); false when this user may not make it (a device needs root).
inline bool plant(Planted kind, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (kind) {
        case Planted::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
        case Planted::device: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // like /dev/null
        case Planted::folder: return std::filesystem::create_directory(path, ec);
    }
    return false;
}

inline std::vector<Planted> plantable(const std::filesystem::path& scratch) {
    std::vector<Planted> kinds = {Planted::fifo, Planted::folder};
    if (plant(Planted::device, scratch)) kinds.push_back(Planted::device);
    else std::cout << "[skip] no character device: making one needs root\n";
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    return kinds;
}

// Runs `f` on a thread of its own and waits for its answer, at most `limit` (generous: this is no timing
// test, it tells an answer from a hang). A reader still waiting then is freed by opening and closing the FIFOs
// in `fifos` for writing, so that the run goes on to report it. Answers how long `f` took, printed as a measure.
template <class F>
std::chrono::duration<double, std::milli> answered(const char* what, F&& f,
                                                   const std::vector<std::filesystem::path>& fifos = {},
                                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, std::forward<F>(f));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << ": no answer within " << limit.count() << " s";
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            for (const auto& fifo : fifos) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    done.get();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::cout << "[measure] " << what << " answered in " << took.count() << " ms\n";
    return took;
}

}  // namespace tarnel_test
