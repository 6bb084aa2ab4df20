// A program with windows of every kind the window listing tells apart, for desktop_sources_windows_test: it
// prints "ready" and each window's handle (low 32 bits) in creation order, and ends when its standard input
// closes. Prints "no windows" when the system gives it none (wine without a display).
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

DWORD main_thread = 0;

DWORD WINAPI watch_input(void*) {
    char c;
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
    }
    ::PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
    return 0;
}

HWND make(DWORD ex_style, const wchar_t* window_class, const wchar_t* title, DWORD style, int x = 100, int y = 120) {
    return ::CreateWindowExW(ex_style, window_class, title, style, x, y, 320, 240, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main() {
    main_thread = ::GetCurrentThreadId();
    const HWND windows[] = {
        make(0, L"STATIC", L"Notes", WS_POPUP | WS_VISIBLE),                                  // 0 listed
        make(0, L"STATIC", L" Spaced ", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500, 300),          // 1 listed
        make(0, L"STATIC", L"Hidden", WS_OVERLAPPEDWINDOW),                                   // 2 not shown
        make(0, L"STATIC", L"Minimized", WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_MINIMIZE),     // 3 listed, minimized
        make(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP | WS_VISIBLE),                        // 4 untitled tool window
        make(WS_EX_TOOLWINDOW, L"STATIC", L"Palette", WS_POPUP | WS_VISIBLE),                 // 5 listed
        make(0, L"BUTTON", L"Press", WS_POPUP | WS_VISIBLE),                                  // 6 a button
    };
    for (HWND w : windows) {
        if (!w) {
            std::printf("no windows\n");
            std::fflush(stdout);
            return 0;
        }
    }
    std::printf("ready");
    for (HWND w : windows) std::printf(" %u", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(w)));
    std::printf("\n");
    std::fflush(stdout);
    ::CreateThread(nullptr, 0, watch_input, nullptr, 0, nullptr);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    return 0;
}
