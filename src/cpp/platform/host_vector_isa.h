// Host functions with wider builds: VORTAN_HOST_WIDE marks a function to be compiled for AVX2 with FMA (so that
// fmaf is one instruction and loops use 8-wide registers), VORTAN_HOST_WIDEST for AVX-512 with 16-wide registers;
// every call inside is inlined so that the inlined code is built so too. host_wide_vectors() and
// host_widest_vectors() tell whether the program is to run them: the processor has them, and the environment
// variable VORTAN_CPU_HOST_VECTORS does not hold it to narrower ones ("avx2" or "plain"; so that tests reach
// every build of a loop on a processor that has all). Callers keep a plain twin of each marked function.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vortan::platform {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define VORTAN_HOST_WIDE __attribute__((target("avx2,fma"), flatten))
#define VORTAN_HOST_WIDEST \
  __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,fma,prefer-vector-width=512"), flatten))

enum class HostVectors { Plain, Avx2, Avx512 };

inline HostVectors host_vectors_of_processor() {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return HostVectors::Plain;
  bool const avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
  return avx512 ? HostVectors::Avx512 : HostVectors::Avx2;
}

inline HostVectors host_vectors() {
  static HostVectors const chosen = [] {
    HostVectors const processor = host_vectors_of_processor();
    char const* value = std::getenv("VORTAN_CPU_HOST_VECTORS");
    if (value == nullptr || *value == '\0') return processor;
    HostVectors limit = processor;
    if (std::strcmp(value, "plain") == 0) {
      limit = HostVectors::Plain;
    } else if (std::strcmp(value, "avx2") == 0) {
      limit = HostVectors::Avx2;
    } else {
      std::fprintf(stderr, "vortan: VORTAN_CPU_HOST_VECTORS must be 'avx2' or 'plain', not '%s'; ignored\n", value);
    }
    return limit < processor ? limit : processor;
  }();
  return chosen;
}

inline bool host_wide_vectors() { return host_vectors() >= HostVectors::Avx2; }
inline bool host_widest_vectors() { return host_vectors() == HostVectors::Avx512; }
#else
#define VORTAN_HOST_WIDE
#define VORTAN_HOST_WIDEST
inline bool host_wide_vectors() { return false; }
inline bool host_widest_vectors() { return false; }
#endif

}  // namespace vortan::platform
