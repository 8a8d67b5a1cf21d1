// The fuzzers' check: stops the run with a message, so libFuzzer keeps the
// input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzutil {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition)                                 \
    do {                                                      \
        if (!(condition)) {                                   \
            ::fuzzutil::fail(#condition, __FILE__, __LINE__); \
        }                                                     \
    } while (false)

}  // namespace fuzzutil
