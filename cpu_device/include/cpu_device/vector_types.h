// CUDA's small vector types, shared by the runtime and the half-precision types.
#pragma once

// Three packed components: 12 bytes with the alignment of unsigned int, so arrays of them have no
// padding.
struct uint3 {
  unsigned int x, y, z;
};

// Dimensions left out are 1, not 0, so that the product x * y * z stays a thread or block count:
// dim3(8) means 8 by 1 by 1.
struct dim3 {
  unsigned int x = 1, y = 1, z = 1;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  // Together with the constructor from uint3 this converts implicitly both ways, so either type
  // can be passed for the other.
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

struct int2 {
  int x, y;
};
// Aligned to its full 16 bytes, which also sets its offset inside structs that hold it.
struct alignas(16) int4 {
  int x, y, z, w;
};
struct int3 {
  int x, y, z;
};
struct alignas(8) uint2 {
  unsigned int x, y;
};
struct alignas(16) uint4 {
  unsigned int x, y, z, w;
};
struct alignas(8) float2 {
  float x, y;
};
struct float3 {
  float x, y, z;
};
struct alignas(16) float4 {
  float x, y, z, w;
};
inline constexpr float2 make_float2(float x, float y) { return {x, y}; }
inline constexpr float3 make_float3(float x, float y, float z) { return {x, y, z}; }
inline constexpr float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
struct alignas(16) double2 {
  double x, y;
};
// Takes 24 bytes and keeps the alignment of double, unlike double2.
struct double3 {
  double x, y, z;
};

inline constexpr int2 make_int2(int x, int y) { return {x, y}; }
inline constexpr int3 make_int3(int x, int y, int z) { return {x, y, z}; }
inline constexpr int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }
inline constexpr uint2 make_uint2(unsigned x, unsigned y) { return {x, y}; }
inline constexpr uint3 make_uint3(unsigned x, unsigned y, unsigned z) { return {x, y, z}; }
inline constexpr uint4 make_uint4(unsigned x, unsigned y, unsigned z, unsigned w) { return {x, y, z, w}; }
inline constexpr double2 make_double2(double x, double y) { return {x, y}; }
inline constexpr double3 make_double3(double x, double y, double z) { return {x, y, z}; }
