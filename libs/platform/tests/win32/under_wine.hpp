// Whether the test runs under wine, for the few checks that wine does not enforce the way Windows does.
#pragma once

#include <windows.h>

inline bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}
