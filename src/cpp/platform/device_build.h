// Which device build this is, whether its device memory is host memory, and what a caller whose array this build
// cannot read needs to know.
#pragma once

namespace vortan::platform {

#if defined(VORTAN_CPU_DEVICE)
inline constexpr char kDeviceBuild[] = "cpu";
// The CPU device reads only memory it allocated itself; a GPU framework's array is foreign to it.
inline constexpr char kForeignMemoryAdvice[] =
    "This vortan_module is the CPU-device build (device_build 'cpu'): its kernels run on the host and read only "
    "arrays of its own emulated devices (vortan_cpu.to_device), never a GPU's. For GPU arrays install the CUDA "
    "build on a machine with the CUDA toolkit: pip install . -Ccmake.define.VORTAN_DEVICE=cuda";
// Its device memory is host memory: results are exported as host arrays (DLPack device CPU), which NumPy and a
// framework's CPU tensors read in place.
inline constexpr bool kDeviceMemoryIsHostMemory = true;
inline constexpr char kHostMemoryAdvice[] =
    "the CPU-device build reads only arrays of its emulated devices: copy it there with vortan_cpu.to_device(array) "
    "(a float32 or uint32 C-contiguous copy), or pass a result of this module.";
#else
inline constexpr char kDeviceBuild[] = "cuda";
inline constexpr char kForeignMemoryAdvice[] =
    "The CUDA runtime knows it as host memory or not at all (device_build 'cuda'): pass an array whose memory is "
    "on the device it names.";
inline constexpr bool kDeviceMemoryIsHostMemory = false;
inline constexpr char kHostMemoryAdvice[] =
    "the CUDA build reads only GPU memory: copy it to the GPU first, e.g. torch.as_tensor(array, device='cuda') or "
    "cupy.asarray(array).";
#endif

// What a caller who wants a result of the CUDA build in NumPy does instead of np.asarray (the CPU device's results
// are host memory, which NumPy reads).
inline constexpr char kResultToNumpyAdvice[] =
    "cannot be read by NumPy: it lives in GPU memory. Copy it to the host through a GPU framework, e.g. "
    "torch.from_dlpack(result).cpu().numpy() or cupy.asnumpy(cupy.from_dlpack(result)).";

}  // namespace vortan::platform
