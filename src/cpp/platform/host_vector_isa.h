// Host functions with a second, wider build: VORTAN_HOST_WIDE marks a function to be compiled for AVX2 with FMA
// (so that fmaf is one instruction and loops use 8-wide registers), every call inside it inlined so that the
// inlined code is built so too, and host_wide_vectors() tells whether the
// processor running the program has them. Callers keep a plain twin of each marked function for other processors.
#pragma once

namespace vortan::platform {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define VORTAN_HOST_WIDE __attribute__((target("avx2,fma"), flatten))
inline bool host_wide_vectors() {
  static bool const supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}
#else
#define VORTAN_HOST_WIDE
inline bool host_wide_vectors() { return false; }
#endif

}  // namespace vortan::platform
