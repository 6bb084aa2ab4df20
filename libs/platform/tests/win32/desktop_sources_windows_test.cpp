// Monitors and windows through the Win32 enumeration, under wine with the test services' X display: another
// program (window_child) makes one window of each kind the listing tells apart. Without a display wine makes no
// windows; the monitor listing still answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop_sources.hpp"
#include "testing/services.hpp"

namespace {

// window_child.exe, built beside this test program.
std::wstring child_path() {
    wchar_t own[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring path(own, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"platform_window_child.exe";
}

// window_child, running; its windows' handles in creation order (empty when it could make none).
class WindowChild {
public:
    WindowChild() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE out_read, out_write, in_read;
        if (!::CreatePipe(&out_read, &out_write, &inherit, 0) || !::CreatePipe(&in_read, &in_write_, &inherit, 0))
            return;
        ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command = L"\"" + child_path() + L"\"";
        started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &process_);
        ::CloseHandle(out_write);
        ::CloseHandle(in_read);
        std::string line;
        char c;
        DWORD n = 0;
        while (started_ && ::ReadFile(out_read, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
        ::CloseHandle(out_read);
        std::istringstream words(line);
        std::string first;
        words >> first;
        ready_ = first == "ready";
        for (std::uint32_t h; words >> h;) handles.push_back(h);
    }
    ~WindowChild() {
        ::CloseHandle(in_write_);  // the child's cue to end
        if (started_) {
            ::WaitForSingleObject(process_.hProcess, 10000);
            ::CloseHandle(process_.hProcess);
            ::CloseHandle(process_.hThread);
        }
    }
    bool started() const { return started_; }
    bool ready() const { return ready_; }
    std::vector<std::uint32_t> handles;

private:
    HANDLE in_write_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
    bool ready_ = false;
};

const platform::WindowInfo* find(const std::vector<platform::WindowInfo>& windows, std::uint32_t handle) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](auto& w) { return w.handle == handle; });
    return it == windows.end() ? nullptr : &*it;
}

// The system's stacking order of `handles`, topmost first.
std::vector<std::uint32_t> stacking_of(const std::vector<std::uint32_t>& handles) {
    std::vector<std::uint32_t> order;
    for (HWND w = ::GetTopWindow(nullptr); w; w = ::GetWindow(w, GW_HWNDNEXT)) {
        const auto h = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(w));
        if (std::find(handles.begin(), handles.end(), h) != handles.end()) order.push_back(h);
    }
    return order;
}

TEST(DesktopSourcesWindows, MonitorsHaveAnAreaAndAName) {
    auto monitors = platform::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_FALSE(monitors->empty());
    std::set<std::uint32_t> handles;
    for (const auto& m : *monitors) {
        EXPECT_GT(m.width, 0u);
        EXPECT_GT(m.height, 0u);
        EXPECT_FALSE(m.name.empty());
        handles.insert(m.handle);
    }
    EXPECT_EQ(handles.size(), monitors->size());
    // The primary monitor sits at the desktop's origin.
    EXPECT_TRUE(std::any_of(monitors->begin(), monitors->end(), [](auto& m) { return m.x == 0 && m.y == 0; }));
}

TEST(DesktopSourcesWindows, AnotherProgramsWindowsAreListedByTheirKind) {
    WindowChild child;
    ASSERT_TRUE(child.started()) << "cannot start platform_window_child.exe";
    if (!child.ready()) TARNEL_SERVICE_MISSING() << "wine made no windows (no X display)";
    ASSERT_EQ(child.handles.size(), 7u);
    auto windows = platform::list_windows();
    ASSERT_TRUE(windows) << windows.error();

    const auto* notes = find(*windows, child.handles[0]);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "Notes");
    EXPECT_FALSE(notes->minimized);
    // A window without a frame: its client area is the rectangle it was made with.
    EXPECT_EQ(notes->x, 100);
    EXPECT_EQ(notes->y, 120);
    EXPECT_EQ(notes->width, 320u);
    EXPECT_EQ(notes->height, 240u);

    const auto* spaced = find(*windows, child.handles[1]);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->title, " Spaced ");  // untrimmed: the caller decides on blank titles
    EXPECT_LT(spaced->width, 320u);        // the frame is not part of the client area

    EXPECT_FALSE(find(*windows, child.handles[2])) << "a hidden window";
    const auto* minimized = find(*windows, child.handles[3]);
    ASSERT_TRUE(minimized) << "minimized windows are listed, marked";
    EXPECT_TRUE(minimized->minimized);
    EXPECT_FALSE(find(*windows, child.handles[4])) << "an untitled tool window";
    ASSERT_TRUE(find(*windows, child.handles[5])) << "a titled tool window";
    EXPECT_FALSE(find(*windows, child.handles[6])) << "a button";

    // Topmost first, in the system's stacking order. Which of another program's windows is on top is the
    // system's affair (wine restacks windows as the X server's focus events arrive, at no set time), so the
    // listing is compared with the order the system reports around it; Notes is raised first, so that order is
    // neither the order of making nor its reverse.
    const std::vector<std::uint32_t> listed_kinds = {child.handles[0], child.handles[1], child.handles[3],
                                                     child.handles[5]};
    ::SetWindowPos(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(child.handles[0])), HWND_TOP, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    bool compared = false;
    for (int attempt = 0; attempt < 50 && !compared; ++attempt) {
        const auto before = stacking_of(listed_kinds);
        auto again = platform::list_windows();
        ASSERT_TRUE(again) << again.error();
        if (stacking_of(listed_kinds) != before) {
            ::Sleep(20);  // restacked meanwhile: the listing may hold either order
            continue;
        }
        compared = true;
        ASSERT_EQ(before.size(), listed_kinds.size());
        std::vector<std::uint32_t> listed;
        for (const auto& w : *again) {
            if (std::find(listed_kinds.begin(), listed_kinds.end(), w.handle) != listed_kinds.end())
                listed.push_back(w.handle);
        }
        EXPECT_EQ(listed, before) << "not in the system's stacking order, topmost first";
    }
    EXPECT_TRUE(compared) << "the windows were restacked during every listing";
}

TEST(DesktopSourcesWindows, OwnWindowsAreLeftOutOfTheSourcesButCountForTheWatch) {
    const HWND own = ::CreateWindowExW(0, L"STATIC", L"Tarnel for Tovani (test)", WS_POPUP | WS_VISIBLE, 0, 0, 200,
                                       100, nullptr, nullptr, nullptr, nullptr);
    if (!own) TARNEL_SERVICE_MISSING() << "wine made no window (no X display)";
    auto windows = platform::list_windows();
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_FALSE(find(*windows, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(own))));
    auto titles = platform::list_session_window_titles();
    ASSERT_TRUE(titles) << titles.error();
    EXPECT_NE(std::find(titles->begin(), titles->end(), "Tarnel for Tovani (test)"), titles->end());
    EXPECT_EQ(std::find(titles->begin(), titles->end(), ""), titles->end()) << "untitled windows are left out";
    ::DestroyWindow(own);
}

TEST(DesktopSourcesWindows, TheWatchSeesHiddenAndMinimizedWindowsOfOtherPrograms) {
    WindowChild child;
    ASSERT_TRUE(child.started());
    if (!child.ready()) TARNEL_SERVICE_MISSING() << "wine made no windows (no X display)";
    auto titles = platform::list_session_window_titles();
    ASSERT_TRUE(titles) << titles.error();
    for (const char* title : {"Notes", " Spaced ", "Hidden", "Minimized", "Palette", "Press"}) {
        EXPECT_NE(std::find(titles->begin(), titles->end(), title), titles->end()) << title;
    }
}

}  // namespace
