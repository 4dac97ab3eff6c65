// Host functions with wider builds: VORTAN_HOST_WIDE marks a function to be compiled for AVX2 with FMA (so that
// fmaf is one instruction and loops use 8-wide registers), VORTAN_HOST_WIDEST for AVX-512 with 16-wide registers;
// every call inside is inlined so that the inlined code is built so too. host_wide_vectors() and
// host_widest_vectors() tell whether the processor running the program has them. Callers keep a plain twin of
// each marked function for other processors.
#pragma once

namespace vortan::platform {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define VORTAN_HOST_WIDE __attribute__((target("avx2,fma"), flatten))
#define VORTAN_HOST_WIDEST \
  __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,fma,prefer-vector-width=512"), flatten))
inline bool host_wide_vectors() {
  static bool const supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}
inline bool host_widest_vectors() {
  static bool const supported = host_wide_vectors() && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512bw");
  return supported;
}
#else
#define VORTAN_HOST_WIDE
#define VORTAN_HOST_WIDEST
inline bool host_wide_vectors() { return false; }
inline bool host_widest_vectors() { return false; }
#endif

}  // namespace vortan::platform
