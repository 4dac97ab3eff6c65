// Vector forms of the maths library for host loops: glibc's libmvec has 4-, 8- and 16-wide atan2f (from 2.35
// on), which GCC calls from vectorised loops once the function is declared with SIMD variants. glibc declares
// them only under -ffast-math, which host loops here must not use (it changes what NaN and rounding do).
#pragma once

#include <math.h>

#if !defined(__CUDACC__) && defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35)) && !defined(__FAST_MATH__)
extern "C" float atan2f(float, float) noexcept __attribute__((__simd__("notinbranch")));
#define VORTAN_HOST_VECTOR_ATAN2F 1
#endif
