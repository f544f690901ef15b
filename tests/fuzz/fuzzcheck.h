#pragma once

// A property that a fuzz target checks: a violation stops the run like a crash, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                        \
    do {                                                                                                             \
        if (!(condition)) {                                                                                          \
            std::fprintf(stderr, "property violated: %s (%s:%d)\n", #condition, __FILE__, __LINE__);                 \
            std::abort();                                                                                            \
        }                                                                                                            \
    } while (false)
