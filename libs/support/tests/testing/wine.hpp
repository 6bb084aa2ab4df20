// For Windows tests of behaviour that wine does not have: such a test says so and is skipped under wine, and
// runs on Windows itself.
//
//     if (tarnel_test::under_wine()) GTEST_SKIP() << "wine refuses to rename over an open file";
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace tarnel_test {

inline bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace tarnel_test
#endif
