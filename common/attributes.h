// Compiler attributes under one name each, so that every compiler the
// project builds with (GCC, clang, MSVC) reads the same declarations.
#pragma once

// A printf-style function: the compiler checks each call's arguments against
// its format. FORMAT and FIRST are 1-based (a member function's `this` is 1).
#if defined(__GNUC__) || defined(__clang__)
#define CRASH_PRINTF_FORMAT(FORMAT, FIRST) __attribute__((format(printf, FORMAT, FIRST)))
#else
#define CRASH_PRINTF_FORMAT(FORMAT, FIRST)
#endif
