#pragma once

#include <cstdio>
#include <cstdlib>

/** A property a harness asserts on every input. assert() vanishes in Release;
    this aborts in every build, so libFuzzer records the input as a crash and
    the replay test fails on it. */
#define LARKSPUR_FUZZ_CHECK(condition)                                                                                           \
    ((condition) ? static_cast<void> (0) : ::Larkspur::Fuzz::fail (#condition, __FILE__, __LINE__))

namespace Larkspur::Fuzz
{
[[noreturn]] inline void fail (const char* condition, const char* file, int line)
{
    std::fprintf (stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}
} // namespace Larkspur::Fuzz
