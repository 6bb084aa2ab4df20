// The media pipe on Windows against the real named-pipe file system (wine's under CTest's emulator): what the
// writing thread writes reaches a reader whole, the access list names this user only, and a wait for a reader
// can be ended from outside.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "media_pipe_windows.hpp"
#include "platform/media_pipe.hpp"
#include "under_wine.hpp"

namespace {

constexpr const char* stem = "tarnel-test";

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string own_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) char buffer[256];
    DWORD size = 0;
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    ::CloseHandle(token);
    char* text = nullptr;
    EXPECT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    std::string sid = text;
    ::LocalFree(text);
    return sid;
}

// The access list the system holds for an open handle, in SDDL.
std::string dacl_of(HANDLE handle) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return "(unreadable)";
    char* text = nullptr;
    std::string sddl = "(unconvertible)";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                               DACL_SECURITY_INFORMATION, &text, nullptr)) {
        sddl = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return sddl;
}

HANDLE open_reader(const std::string& name) {
    return ::CreateFileW(wide(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(MediaPipeWindows, EveryByteWrittenReachesTheReaderThenTheEnd) {
    auto pipe = platform::create_media_pipe(stem, support::Uuid::new_v4());
    ASSERT_TRUE(pipe);
    const std::string name = (*pipe)->name();
    EXPECT_EQ(name.rfind("\\\\.\\pipe\\tarnel-test-", 0), 0u) << name;

    // More than the pipe's 1 MiB buffer in one call, so the writer blocks until the reader drains it.
    std::string sent((1 << 20) + 4099, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    std::atomic<bool> stop{false};
    bool connected = false, wrote = false;
    std::thread writer([&, p = std::move(*pipe)]() mutable {
        connected = p->wait_for_reader(stop);
        if (connected) wrote = p->write_all(sent.data(), sent.size());
        p.reset();  // the reader sees the end
    });

    HANDLE reader = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 500 && reader == INVALID_HANDLE_VALUE; ++i) {
        reader = open_reader(name);
        if (reader == INVALID_HANDLE_VALUE) ::Sleep(10);
    }
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
    std::string got;
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(reader, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
    const DWORD end = ::GetLastError();
    ::CloseHandle(reader);
    writer.join();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(end, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST(MediaPipeWindows, AWriteToAReaderThatLeftFails) {
    auto pipe = platform::create_media_pipe(stem, support::Uuid::new_v4());
    ASSERT_TRUE(pipe);
    std::atomic<bool> stop{false};
    HANDLE reader = INVALID_HANDLE_VALUE;
    std::thread client([&] {
        for (int i = 0; i < 500 && reader == INVALID_HANDLE_VALUE; ++i) {
            reader = open_reader((*pipe)->name());
            if (reader == INVALID_HANDLE_VALUE) ::Sleep(10);
        }
    });
    ASSERT_TRUE((*pipe)->wait_for_reader(stop));
    client.join();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ::CloseHandle(reader);
    const std::string bytes(4096, 'x');
    EXPECT_FALSE((*pipe)->write_all(bytes.data(), bytes.size()));
}

TEST(MediaPipeWindows, OnlyThisUserAndTheSystemAreGranted) {
    auto pipe = platform::create_media_pipe(stem, support::Uuid::new_v4());
    ASSERT_TRUE(pipe);
    std::atomic<bool> stop{false};
    HANDLE reader = INVALID_HANDLE_VALUE;
    std::thread client([&] { reader = open_reader((*pipe)->name()); });
    ASSERT_TRUE((*pipe)->wait_for_reader(stop));
    client.join();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << "this user is refused";
    // GA (generic all) is stored as the object's full access, which SDDL writes as FA.
    const std::string dacl = dacl_of(reader);
    EXPECT_TRUE(dacl == "D:P(A;;GA;;;" + own_sid() + ")(A;;GA;;;SY)" ||
                dacl == "D:P(A;;FA;;;" + own_sid() + ")(A;;FA;;;SY)")
        << dacl;
    ::CloseHandle(reader);
}

TEST(MediaPipeWindows, AReaderOfAnotherUserIsRefused) {
    const std::string other = "S-1-5-21-1004336348-1177238915-682003330-512";
    auto pipe = platform::create_media_pipe_granting(other, stem, support::Uuid::new_v4());
    ASSERT_TRUE(pipe);
    const HANDLE reader = open_reader((*pipe)->name());
    const DWORD error = ::GetLastError();
    if (under_wine()) {
        // Wine keeps the access list (it reads back as written) but checks no access when a pipe is opened.
        if (reader != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(dacl_of(reader), "D:P(A;;GA;;;" + other + ")(A;;GA;;;SY)");
            ::CloseHandle(reader);
            std::printf("[ NOTE     ] wine does not enforce the pipe's access list: the open succeeded\n");
            return;
        }
    }
    ASSERT_EQ(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(MediaPipeWindows, ANameInUseIsNotTakenOver) {
    const auto id = support::Uuid::new_v4();
    auto first = platform::create_media_pipe(stem, id);
    ASSERT_TRUE(first);
    auto second = platform::create_media_pipe(stem, id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), platform::MediaPipeError::not_created);
}

TEST(MediaPipeWindows, AStopReleasesAWaitForAReader) {
    auto pipe = platform::create_media_pipe(stem, support::Uuid::new_v4());
    ASSERT_TRUE(pipe);
    const std::string name = (*pipe)->name();
    std::atomic<bool> stop{false};
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = (*pipe)->wait_for_reader(stop) ? 1 : 0; });
    stop = true;
    // Each release is one open; the waiter may not have started waiting for the first.
    for (int i = 0; i < 200 && waited.load() < 0; ++i) {
        platform::release_media_pipe_wait(name);
        ::Sleep(10);
    }
    waiter.join();
    EXPECT_EQ(waited.load(), 0) << "a released wait reports no reader";
    // Releasing a pipe that no longer exists, or was never made, does nothing.
    pipe->reset();
    platform::release_media_pipe_wait(name);
}

}  // namespace
