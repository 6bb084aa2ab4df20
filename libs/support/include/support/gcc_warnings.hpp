// Narrow suppressions of g++ 12's known false positives at -O2 and -O3, each around the one function that
// triggers it. Other compilers (clang, g++ 13 and later) see nothing here.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
// `"text" + std::string(...)` inlines into a memcpy that g++ 12 thinks "may overlap" (-Wrestrict): the string it
// copies into is a new allocation, so it cannot. GCC bugs 105329 and 105651, fixed in g++ 13.
#define SUPPORT_STRING_CONCAT_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define SUPPORT_STRING_CONCAT_END _Pragma("GCC diagnostic pop")
// A std::optional member read after a check of its flag: g++ 12 loses the check once the member functions are
// inlined and warns that the payload "may be used uninitialized" (-Wmaybe-uninitialized). GCC bug 80635.
#define SUPPORT_OPTIONAL_MEMBER_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define SUPPORT_OPTIONAL_MEMBER_END _Pragma("GCC diagnostic pop")
#else
#define SUPPORT_STRING_CONCAT_BEGIN
#define SUPPORT_STRING_CONCAT_END
#define SUPPORT_OPTIONAL_MEMBER_BEGIN
#define SUPPORT_OPTIONAL_MEMBER_END
#endif
