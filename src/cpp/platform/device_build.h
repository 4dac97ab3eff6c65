// Which device build this is, and what a caller whose array this build cannot read needs to know.
#pragma once

namespace vortan::platform {

#if defined(VORTAN_CPU_DEVICE)
inline constexpr char kDeviceBuild[] = "cpu";
// The CPU device reads only memory it allocated itself; a GPU framework's array is foreign to it.
inline constexpr char kForeignMemoryAdvice[] =
    "This vortan_module is the CPU-device build (device_build 'cpu'): its kernels run on the host and read only "
    "arrays of its own emulated devices (vortan_cpu.to_device), never a GPU's. For GPU arrays install the CUDA "
    "build on a machine with the CUDA toolkit: pip install . -Ccmake.define.VORTAN_DEVICE=cuda";
#else
inline constexpr char kDeviceBuild[] = "cuda";
inline constexpr char kForeignMemoryAdvice[] =
    "The CUDA runtime knows it as host memory or not at all (device_build 'cuda'): pass an array whose memory is "
    "on the device it names.";
#endif

}  // namespace vortan::platform
