// The runtime API: devices, memory and its accounting, copies, symbols, streams and events, errors.
#include <cpu_device/test_controls.h>
#include <gtest/gtest.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "device_memory.h"
#include "platform/thrust_platform.h"
#include "test_kernels.h"

namespace device_tests {
namespace {

// Every test starts on device 0 with no pending error. The fixture releases nothing itself:
// allocations, streams and events that a test creates must be given back by that test, because
// later tests in the same process share the two devices.
class Runtime : public ::testing::Test {
 protected:
  // The current device and the last error belong to the host thread, so they would otherwise carry
  // over from the test before. The fatal assertion keeps the test body from running on the wrong
  // device.
  void SetUp() override {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cudaGetLastError();
  }
  void TearDown() override {
    // Disarms injected failures that a test left unused when it stopped at a fatal assertion;
    // otherwise they would hit the allocations of the next test.
    cpu_device::fail_next_allocations(0);
    cudaSetDevice(0);
    // Comes last so that it also clears an error raised by the device switch above.
    cudaGetLastError();
  }
};

// Device 1 is queried by ordinal while device 0 stays current. The limits are read both from the
// property structure and through single attributes, and the two have to agree.
TEST_F(Runtime, DevicesDescribeTheirLimits) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  ASSERT_EQ(count, 2);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_EQ(std::string(prop.name), "vortan CPU device 1");
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024);
  // These two limits are checked by their order instead of fixed numbers: default per block <
  // opt-in per block <= per multiprocessor. The attribute table below takes its expected values
  // for them from `prop`.
  EXPECT_GT(prop.sharedMemPerBlockOptin, prop.sharedMemPerBlock);
  EXPECT_GE(prop.sharedMemPerMultiprocessor, prop.sharedMemPerBlockOptin);
  struct Case {
    cudaDeviceAttr attribute;
    int value;
  };
  const std::vector<Case> cases = {
      {cudaDevAttrMaxThreadsPerBlock, 1024},
      {cudaDevAttrMaxSharedMemoryPerBlock, 48 * 1024},
      {cudaDevAttrWarpSize, 32},
      {cudaDevAttrMultiProcessorCount, 2},
      {cudaDevAttrComputeCapabilityMajor, 8},
      {cudaDevAttrComputeCapabilityMinor, 6},
      {cudaDevAttrMaxThreadsPerMultiProcessor, 1024},
      {cudaDevAttrMaxBlocksPerMultiprocessor, 16},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<int>(prop.sharedMemPerBlockOptin)},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor, static_cast<int>(prop.sharedMemPerMultiprocessor)},
      {cudaDevAttrCooperativeLaunch, 1},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a call that reports success without writing its result is caught.
    int value = -1;
    ASSERT_EQ(cudaDeviceGetAttribute(&value, c.attribute, 1), cudaSuccess) << c.attribute;
    EXPECT_EQ(value, c.value) << c.attribute;
  }
  int value = 0;
  // With two devices the valid ordinals are 0 and 1, so 2 is the first one past the end and -1
  // lies just below the range.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
}

TEST_F(Runtime, CurrentDeviceIsPerHostThread) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int other_thread_device = -1;
  // The new thread selects no device and must therefore see the default, 0, although this thread
  // has chosen 1. The join keeps the captured local alive and orders the write before the read
  // below.
  std::thread([&] { cudaGetDevice(&other_thread_device); }).join();
  EXPECT_EQ(other_thread_device, 0);
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
}

TEST_F(Runtime, MemoryIsAccountedPerDevice) {
  cpu_device::reset_memory_peak(0);
  cpu_device::reset_memory_peak(1);
  // Usage is compared with these baselines, not with zero, so memory still held from elsewhere in
  // the process does not disturb the sums.
  const std::size_t base0 = cpu_device::memory_in_use(0), base1 = cpu_device::memory_in_use(1);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 3000), cudaSuccess);
  // The requested bytes are counted, without rounding for alignment: 1000 + 3000 adds exactly
  // 4000.
  EXPECT_EQ(cpu_device::memory_in_use(0), base0 + 4000);
  ASSERT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cpu_device::memory_in_use(0), base0 + 1000);
  // The peak keeps the high-water mark: freeing `b` lowers the use to base0 + 1000, but base0 +
  // 4000 was reached before. This relies on the peak reset at the start, without which an earlier,
  // larger peak could show here.
  EXPECT_EQ(cpu_device::memory_peak(0), base0 + 4000);
  std::size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total - free, base0 + 1000);

  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&c, 500), cudaSuccess);
  EXPECT_EQ(cpu_device::memory_in_use(1), base1 + 500);
  EXPECT_EQ(cpu_device::memory_in_use(0), base0 + 1000);
  cudaPointerAttributes attributes;
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, a), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  EXPECT_EQ(attributes.device, 0);
  // Offset 499 is the last byte of the 500-byte allocation. Together with the lookup of `a` above,
  // made while device 1 is current, this shows that the answer comes from the owning allocation
  // and not from the current device.
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, static_cast<char*>(c) + 499), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  EXPECT_EQ(attributes.device, 1);
  EXPECT_EQ(cudaFree(a), cudaSuccess) << "a device's memory can be freed with another device current";
  EXPECT_EQ(cudaFree(c), cudaSuccess);
  EXPECT_EQ(cpu_device::memory_in_use(0), base0);
  EXPECT_EQ(cpu_device::memory_in_use(1), base1);
  // A reset brings the peak down to the present use, not to zero.
  cpu_device::reset_memory_peak(0);
  EXPECT_EQ(cpu_device::memory_peak(0), base0);
}

TEST_F(Runtime, AllocationsAreAlignedAndFreshMemoryIsNotZero) {
  // Starts as a non-null value so that the check proves a zero-sized allocation writes null and
  // does not just leave the pointer alone.
  void* empty = reinterpret_cast<void*>(1);
  ASSERT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
  EXPECT_EQ(empty, nullptr);
  std::vector<void*> blocks;
  // The sizes lie on both sides of the 256-byte alignment (255 and 257) and none is a multiple of
  // it, so blocks packed end to end would be misaligned. All of them stay allocated until the end
  // of the test, which keeps an address from being reused between sizes.
  for (std::size_t size : {1, 3, 255, 257, 4096 + 7}) {
    void* memory = nullptr;
    ASSERT_EQ(cudaMalloc(&memory, size), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 256, 0u) << size;
    blocks.push_back(memory);
  }
  // Starts at 0, so a copy that wrote nothing would fail the check as well.
  unsigned char first = 0;
  ASSERT_EQ(cudaMemcpy(&first, blocks.back(), 1, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(first, 0xff) << "uninitialised device memory must not read as zeros";
  for (void* memory : blocks) EXPECT_EQ(cudaFree(memory), cudaSuccess);
}

// Pairs each release function with a pointer it must refuse. The refused calls must also leave the
// real allocations intact, which the successful frees after the loop confirm.
TEST_F(Runtime, FreeingWhatWasNotAllocatedFails) {
  void *device = nullptr, *host = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 512), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&host, 512), cudaSuccess);
  int on_stack = 0;
  struct Case {
    const char* label;
    cudaError_t (*release)(void*);
    void* pointer;
  };
  const std::vector<Case> cases = {
      {"host variable", cudaFree, &on_stack},
      {"interior pointer", cudaFree, static_cast<char*>(device) + 256},
      {"pinned host memory through cudaFree", cudaFree, host},
      {"device memory through cudaFreeHost", cudaFreeHost, device},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.release(c.pointer), cudaErrorInvalidValue) << c.label;
    // Reading the error also clears it, so each case is judged by its own failure and not by one
    // left from the case before.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.label;
  }
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  // `device` still holds the old address. The free above removed that allocation from the records,
  // so the same value is now refused like any unknown pointer.
  EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue) << "double free";
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "bad frees are not sticky";
}

TEST_F(Runtime, InjectedAllocationFailures) {
  // One counter serves all three kinds of allocation: the device, stream-ordered and pinned host
  // calls below use up one failure each, and the fourth allocation succeeds.
  cpu_device::fail_next_allocations(3);
  // A non-null start value shows that a failed allocation sets the output to null.
  void* memory = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&memory, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(memory, nullptr);
  EXPECT_EQ(cudaMallocAsync(&memory, 64, nullptr), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMallocHost(&memory, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "not sticky";
  ASSERT_EQ(cudaMallocAsync(&memory, 64, nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(memory, nullptr), cudaSuccess);
  std::size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  // One byte above the total capacity cannot fit however much is free, so this fails without any
  // injection.
  EXPECT_EQ(cudaMalloc(&memory, total + 1), cudaErrorMemoryAllocation) << "more than the device has";
}

TEST_F(Runtime, CopiesAndFillsCheckTheirRanges) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const std::vector<int> values = {1, 2, 3, 4, 5, 6, 7, 8};
  DeviceCopy<int> a(values), b(8);
  ASSERT_EQ(cudaMemcpyAsync(b.get(), a.get(), 8 * sizeof(int), cudaMemcpyDeviceToDevice, stream), cudaSuccess);
  // The fill shares the stream with the copy and so runs after it. In the opposite order the last
  // two elements would read 7 and 8 instead of 0.
  ASSERT_EQ(cudaMemsetAsync(b.get() + 6, 0, 2 * sizeof(int), stream), cudaSuccess);
  EXPECT_EQ(b.download(), (std::vector<int>{1, 2, 3, 4, 5, 6, 0, 0}));
  // The size is in bytes and the value is written to each byte: four bytes of 0xff make the first
  // int -1.
  ASSERT_EQ(cudaMemset(a.get(), 0xff, 4), cudaSuccess);
  EXPECT_EQ(a.download()[0], -1);

  std::vector<int> host(16);
  struct Case {
    const char* label;
    cudaError_t status;
    cudaError_t expected;
  };
  // The calls run while this list is built, in the order written; the loop afterwards only
  // compares the stored results. Both buffers hold 8 ints, so 9 from the start do not fit, nor do
  // 5 from element 4, where 4 remain. With a size of zero even null pointers are accepted.
  const std::vector<Case> cases = {
      {"copy past the end", cudaMemcpy(host.data(), a.get(), 9 * sizeof(int), cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
      {"copy from the middle past the end", cudaMemcpy(b.get() + 4, host.data(), 5 * sizeof(int), cudaMemcpyDefault),
       cudaErrorInvalidValue},
      {"host memory named as device memory", cudaMemcpy(host.data(), host.data() + 8, 4, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
      {"unknown direction", cudaMemcpy(host.data(), a.get(), 4, static_cast<cudaMemcpyKind>(7)),
       cudaErrorInvalidMemcpyDirection},
      {"fill of host memory", cudaMemset(host.data(), 0, 4), cudaErrorInvalidValue},
      {"fill past the end", cudaMemset(a.get() + 1, 0, 8 * sizeof(int)), cudaErrorInvalidValue},
      {"host to host", cudaMemcpy(host.data(), host.data() + 8, 8 * sizeof(int), cudaMemcpyHostToHost), cudaSuccess},
      {"nothing to copy", cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDeviceToHost), cudaSuccess},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.label;
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(Runtime, SymbolsUploadWithOffsetsAndBounds) {
  const std::vector<float> table = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(upload_table(table.data(), kTableSize, 0), cudaSuccess);
  const std::vector<float> patch = {-1, -2};
  // The offset counts elements, not bytes: two values at offset 5 replace elements 5 and 6, and
  // element 7 keeps its 8.
  ASSERT_EQ(upload_table(patch.data(), 2, 5), cudaSuccess);
  DeviceCopy<float> out(kTableSize);
  ASSERT_EQ(read_table(out.get()), cudaSuccess);
  EXPECT_EQ(out.download(), (std::vector<float>{1, 2, 3, 4, 5, -1, -2, 8}));
  // Offset 7 with two values would need elements 7 and 8, but the last element of the table is 7.
  EXPECT_EQ(upload_table(patch.data(), 2, 7), cudaErrorInvalidValue);
}

TEST_F(Runtime, PointerAttributesOfEveryKindOfMemory) {
  void *device = nullptr, *host = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&host, 64), cudaSuccess);
  int on_stack = 0;
  cudaPointerAttributes attributes;
  // Ordinary host memory is not an error for this query: the call succeeds and the type says that
  // the runtime does not know the pointer.
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, &on_stack), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeUnregistered);
  EXPECT_EQ(attributes.devicePointer, nullptr);
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, host), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeHost);
  EXPECT_EQ(attributes.hostPointer, host);
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, device), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  EXPECT_EQ(attributes.device, 0);
  EXPECT_EQ(attributes.devicePointer, device);
  EXPECT_EQ(attributes.hostPointer, nullptr);
  // Interior pointers belong to their allocation; the first byte past it does not.
  char* const last = static_cast<char*>(device) + 63;
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, last), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  // The address that was asked about comes back, not the start of its allocation.
  EXPECT_EQ(attributes.devicePointer, last);
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, last + 1), cudaSuccess);
  EXPECT_NE(attributes.type, cudaMemoryTypeDevice);
  // Memory of another device names that device.
  void* other = nullptr;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&other, 16), cudaSuccess);
  // Device 0 is made current again before the query, so the expected answer of 1 can only come
  // from the allocation.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, static_cast<char*>(other) + 8), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  EXPECT_EQ(attributes.device, 1);
  EXPECT_EQ(cudaFree(other), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

// Follows two events around a launch from unrecorded to passed, then uses handles after their
// destruction. A stale handle must be recognised by its value and answered with an error in every
// call that takes it.
TEST_F(Runtime, StreamsAndEventsAreValidatedHandles) {
  cudaStream_t stream = nullptr;
  cudaEvent_t start = nullptr, stop = nullptr, untimed = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle) << "not recorded yet";
  cudaGetLastError();
  // `start` and `stop` enclose the launch on one stream, so once `stop` has passed the launch has
  // finished too, and the elapsed time is defined.
  ASSERT_EQ(cudaEventRecord(start, stream), cudaSuccess);
  ASSERT_EQ(launch_empty(4, 64, 0, stream), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop, stream), cudaSuccess);
  // This event is recorded as well, so the refusal of its elapsed time further down is due to the
  // disabled timing and not to a missing record.
  ASSERT_EQ(cudaEventRecord(untimed, cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(cudaStreamLegacy, stop, 0), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  // `stop` was the last work given to this stream, so after waiting for the event the stream must
  // be idle without a synchronisation of its own.
  EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle);

  // A stream of another device cannot take this device's kernels.
  cudaStream_t other_device_stream = nullptr;
  // A stream belongs to the device that is current when it is created, hence the switch to device
  // 1 and back around the creation.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other_device_stream), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(launch_empty(1, 32, 0, other_device_stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(other_device_stream), cudaSuccess);

  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  // `start` stays alive on purpose: recording it on the destroyed stream leaves the stream as the
  // only bad handle, while the destroyed `stop` is tried on the default stream, where the event is
  // the only bad one.
  ASSERT_EQ(cudaEventDestroy(stop), cudaSuccess);
  int host = 0;
  struct Case {
    const char* label;
    cudaError_t status;
  };
  // The calls are made while the list is built, and `stream` and `stop` still hold the values of
  // the destroyed handles.
  const std::vector<Case> destroyed = {
      {"destroy twice", cudaStreamDestroy(stream)},
      {"synchronize", cudaStreamSynchronize(stream)},
      {"copy", cudaMemcpyAsync(&host, &host, sizeof(int), cudaMemcpyHostToHost, stream)},
      {"launch", launch_empty(1, 32, 0, stream)},
      {"record on a destroyed stream", cudaEventRecord(start, stream)},
      {"record a destroyed event", cudaEventRecord(stop, nullptr)},
      {"wait for a destroyed event", cudaStreamWaitEvent(nullptr, stop, 0)},
      {"query a destroyed event", cudaEventQuery(stop)},
      {"destroy the default stream", cudaStreamDestroy(nullptr)},
  };
  for (const auto& c : destroyed) EXPECT_EQ(c.status, cudaErrorInvalidResourceHandle) << c.label;
  EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(untimed), cudaSuccess);
}

// Streams are queues that run asynchronously to the host: a kernel copies `in` to `middle` on a held stream, a second
// one copies `middle` to `out` on another stream. What orders the second after the first (an event it waits for,
// the legacy stream's implicit wait) makes it wait for the held work and see its writes; without it, the second
// runs at once and sees `middle` as it was.
TEST_F(Runtime, StreamsRunTheirWorkAsynchronouslyInTheOrderTheyAreGiven) {
  // The reader either waits for the writer's event, runs on its own stream with no link to the
  // writer, or uses the legacy stream, which waits for blocking streams but not for non-blocking
  // ones.
  enum class Reader { WaitsForEvent, Unordered, Legacy };
  struct Case {
    const char* label;
    unsigned writer_flags;
    Reader reader;
    bool ordered;
  };
  const std::vector<Case> cases = {
      {"the reader waits for an event recorded after the writer", cudaStreamNonBlocking, Reader::WaitsForEvent, true},
      {"nothing between two streams", cudaStreamNonBlocking, Reader::Unordered, false},
      {"the legacy stream after a blocking stream", cudaStreamDefault, Reader::Legacy, true},
      {"the legacy stream after a non-blocking stream", cudaStreamNonBlocking, Reader::Legacy, false},
  };
  constexpr int kCount = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An unordered pair is a race, which the race checks report (sanitizer_test.cpp).
    if (!c.ordered && cpu_device::active_sanitizer() == cpu_device::Sanitizer::Thread) continue;
    // The start values tell the two orders apart: `out` ends as 7 if the reader saw the writer's
    // copy and as 1 if it read `middle` before.
    DeviceCopy<int> in(std::vector<int>(kCount, 7)), middle(std::vector<int>(kCount, 1)), out(kCount);
    cudaStream_t writer = nullptr, reader = cudaStreamLegacy;
    ASSERT_EQ(cudaStreamCreateWithFlags(&writer, c.writer_flags), cudaSuccess);
    if (c.reader != Reader::Legacy) {
      ASSERT_EQ(cudaStreamCreateWithFlags(&reader, cudaStreamNonBlocking), cudaSuccess);
    }
    cudaEvent_t written = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&written, cudaEventDisableTiming), cudaSuccess);

    // Holding the stream before the launch keeps the writer pending for as long as the checks
    // need, so the result does not depend on how fast a worker is.
    cpu_device::hold_stream(writer);
    ASSERT_EQ(copy_ints(in.get(), middle.get(), kCount, writer), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(written, writer), cudaSuccess);
    if (c.reader == Reader::WaitsForEvent) {
      ASSERT_EQ(cudaStreamWaitEvent(reader, written, 0), cudaSuccess);
    }
    ASSERT_EQ(copy_ints(middle.get(), out.get(), kCount, reader), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(written), cudaErrorNotReady) << "the launch returned before its kernel ran";
    EXPECT_EQ(cudaStreamQuery(writer), cudaErrorNotReady);
    // An ordered reader may only be queried here: synchronising it before the release would wait
    // for held work and never return. An unordered reader must be synchronised now, while the
    // writer is still held, so that it has certainly read the old `middle`.
    if (c.ordered) {
      EXPECT_EQ(cudaStreamQuery(reader), cudaErrorNotReady);
    } else {
      EXPECT_EQ(cudaStreamSynchronize(reader), cudaSuccess);
      EXPECT_EQ(cudaStreamQuery(writer), cudaErrorNotReady) << "the reader did not wait for the writer";
    }
    cpu_device::release_held_streams();
    EXPECT_EQ(cudaStreamSynchronize(reader), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.download(), std::vector<int>(kCount, c.ordered ? 7 : 1));

    EXPECT_EQ(cudaEventDestroy(written), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(writer), cudaSuccess);
    // The legacy stream is a predefined handle and was not created here, so only a reader with its
    // own stream is destroyed.
    if (c.reader != Reader::Legacy) {
      EXPECT_EQ(cudaStreamDestroy(reader), cudaSuccess);
    }
  }
}

// A stream-ordered allocation and fill return at once and run in turn on the stream; a copy into pageable host
// memory returns once it has run.
TEST_F(Runtime, StreamOrderedMemoryWorkRunsOnTheStream) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  cpu_device::hold_stream(stream);
  void* memory = nullptr;
  ASSERT_EQ(cudaMallocAsync(&memory, 64, stream), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(memory, 3, 64, stream), cudaSuccess);
  // The allocation has already handed out its address, which the fill above used, although the
  // stream has run nothing yet.
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
  // The release must come before the copy below: that copy returns only once it has run, which it
  // could not do on a held stream.
  cpu_device::release_held_streams();
  int host[16] = {};
  ASSERT_EQ(cudaMemcpyAsync(host, memory, 64, cudaMemcpyDeviceToHost, stream), cudaSuccess);
  // Read without a synchronisation, because the return of the copy already guarantees the data.
  // Each int consists of four bytes of 3, and element 15 is the last of the 64 bytes, so the fill
  // covered the whole range.
  EXPECT_EQ(host[15], 0x03030303);
  ASSERT_EQ(cudaFreeAsync(memory, stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Short work (fills, copies, event records and waits) on a stream with nothing pending is done by the calling
// thread before the call returns; behind pending work, or after an event that has not passed, it waits its turn
// like any other, also on a stream that was idle until then. The race checks see every piece on the worker.
TEST_F(Runtime, ShortWorkRunsAtOnceOnlyWhereNothingComesBeforeIt) {
  // False under the thread sanitizer, where short work goes to the worker too and may or may not
  // be done by the time it is queried.
  bool const at_once = cpu_device::active_sanitizer() != cpu_device::Sanitizer::Thread;
  struct Case {
    const char* label;
    bool hold_own;    // the stream's own earlier work is pending
    bool hold_other;  // the stream waits for an event of a pending stream
  };
  const std::vector<Case> cases = {
      {"nothing pending", false, false},
      {"behind the stream's own pending work", true, false},
      {"after an event of a pending stream", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cudaStream_t stream = nullptr, other = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t marked = nullptr, other_marked = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&marked, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&other_marked, cudaEventDisableTiming), cudaSuccess);
    if (c.hold_own) cpu_device::hold_stream(stream);
    if (c.hold_other) {
      cpu_device::hold_stream(other);
      // The event is recorded on the held stream before the wait is issued; waiting for an event
      // that was never recorded would hold nothing back.
      ASSERT_EQ(cudaEventRecord(other_marked, other), cudaSuccess);
      ASSERT_EQ(cudaStreamWaitEvent(stream, other_marked, 0), cudaSuccess);
    }
    DeviceCopy<int> source(std::vector<int>(16, 5));
    int* memory = nullptr;
    ASSERT_EQ(cudaMallocAsync(reinterpret_cast<void**>(&memory), 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(memory, 0, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(memory, source.get(), 32, cudaMemcpyDeviceToDevice, stream), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(marked, stream), cudaSuccess);
    bool const pending = c.hold_own || c.hold_other;
    // Pending work must show as not ready in every build. The idle case is checked only where
    // short work is done by the caller, since its state would otherwise depend on timing.
    if (pending || at_once) {
      EXPECT_EQ(cudaEventQuery(marked), pending ? cudaErrorNotReady : cudaSuccess);
      EXPECT_EQ(cudaStreamQuery(stream), pending ? cudaErrorNotReady : cudaSuccess);
    }
    cpu_device::release_held_streams();
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<int> expected(16, 0);
    // The copy moved 32 bytes, which is 8 ints: the first half must be 5 and the rest 0 from the
    // fill. Had the fill run last, all 16 would be 0.
    std::fill(expected.begin(), expected.begin() + 8, 5);
    // The host reads the device memory directly, which works on this CPU device. It is valid only
    // after the synchronisation above and before the free below.
    EXPECT_EQ(std::vector<int>(memory, memory + 16), expected) << "the pieces ran out of order";
    ASSERT_EQ(cudaFreeAsync(memory, stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(other), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(marked), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(other_marked), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(other), cudaSuccess);
  }
}

// A created stream keeps the device it was made on, whichever is current, while the null, legacy
// and per-thread handles stand for a stream of the current device.
TEST_F(Runtime, StreamsTellTheirDevice) {
  cudaStream_t on_device_one = nullptr;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&on_device_one), cudaSuccess);
  cudaStream_t destroyed = nullptr;
  ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);

  struct Case {
    const char* label;
    int current;
    cudaStream_t stream;
    cudaError_t status;
    int device;
  };
  const std::vector<Case> cases = {
      {"a created stream, from another device", 0, on_device_one, cudaSuccess, 1},
      {"the null stream follows the current device", 0, nullptr, cudaSuccess, 0},
      {"the null stream follows the current device", 1, nullptr, cudaSuccess, 1},
      {"legacy", 1, cudaStreamLegacy, cudaSuccess, 1},
      {"per thread", 0, cudaStreamPerThread, cudaSuccess, 0},
      {"destroyed", 0, destroyed, cudaErrorInvalidResourceHandle, -7},
      {"never a stream", 0, reinterpret_cast<cudaStream_t>(std::uintptr_t{12345}), cudaErrorInvalidResourceHandle, -7},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(cudaSetDevice(c.current), cudaSuccess);
    // -7 is no device ordinal. The failing cases expect to find it unchanged, which proves that
    // the output is left alone on an error.
    int device = -7;
    EXPECT_EQ(cudaStreamGetDevice(c.stream, &device), c.status) << c.label;
    EXPECT_EQ(device, c.device) << c.label << ": written only on success";
    // The read also clears the error, so a failing case does not leak into the one after it.
    EXPECT_EQ(cudaGetLastError(), c.status) << c.label << ": a failure is the last error";
  }
  EXPECT_EQ(cudaStreamGetDevice(on_device_one, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(on_device_one), cudaSuccess);
}

TEST_F(Runtime, LastErrorIsPerThreadAndClearedByGet) {
  // Two different failures in a row: the second must replace the first, so the checks below expect
  // the invalid value and not the invalid device.
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  cudaError_t other_thread = cudaErrorUnknown;
  // The other thread has made no failing call, so it must see success while this thread still has
  // an error pending.
  std::thread([&] { other_thread = cudaPeekAtLastError(); }).join();
  EXPECT_EQ(other_thread, cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "the latest failure";
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "peek does not clear";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Needs no fixture, as it only turns codes into text. The numeric codes are checked along with the
// names; a null description means that the text is not compared for that error.
TEST(ErrorTexts, NamesAndDescriptions) {
  struct Case {
    cudaError_t error;
    int code;
    const char* name;
    const char* description;
  };
  const std::vector<Case> cases = {
      {cudaSuccess, 0, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
      {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
      {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration", "invalid launch configuration"},
      {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
      {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
      {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", nullptr},
      {cudaErrorCooperativeLaunchTooLarge, 720, "cudaErrorCooperativeLaunchTooLarge", nullptr},
      {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error), c.code);
    EXPECT_STREQ(cudaGetErrorName(c.error), c.name);
    if (c.description != nullptr) {
      EXPECT_STREQ(cudaGetErrorString(c.error), c.description);
    }
  }
  // A number outside the known codes gets a fallback name instead of a null pointer.
  EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), "cudaErrorUnknown");
}

TEST_F(Runtime, ResetReleasesTheDevicesAllocationsAndHandles) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* memory = nullptr;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaMalloc(&memory, 4096), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  void* kept = nullptr;
  ASSERT_EQ(cudaMalloc(&kept, 64), cudaSuccess);
  const std::size_t kept_in_use = cpu_device::memory_in_use(0);
  // The reset takes no device argument and acts on the current device, so device 1 must be
  // selected again after the allocation on device 0.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // Compared with zero and not with a baseline, because the reset drops everything the device
  // held, not only what this test allocated.
  EXPECT_EQ(cpu_device::memory_in_use(1), 0u);
  EXPECT_EQ(cpu_device::memory_in_use(0), kept_in_use);
  EXPECT_EQ(cudaFree(memory), cudaErrorInvalidValue) << "already released by the reset";
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaFree(kept), cudaSuccess);
}

TEST_F(Runtime, ThrustVectorsLiveInDeviceMemory) {
  const std::size_t before = cpu_device::memory_in_use(0);
  {
    vortan::platform::DeviceVector<int> values(1000);
    // A lower bound only, as the vector may reserve more than its 1000 elements need. The
    // enclosing scope destroys the vector before the last check, which expects the use to be back
    // where it began.
    EXPECT_GE(cpu_device::memory_in_use(0), before + 1000 * sizeof(int));
    // Raw device memory does not start as zeros, so a sum of 0 shows that the vector itself
    // initialises its elements.
    EXPECT_EQ(thrust::reduce(vortan::platform::default_thrust_policy(), values.begin(), values.end()), 0)
        << "elements start zeroed";
    thrust::sequence(vortan::platform::thrust_policy_on(nullptr), values.begin(), values.end());
    // The sequence writes 0 to 999, whose sum is 999 * 1000 / 2 = 499500.
    EXPECT_EQ(thrust::reduce(vortan::platform::default_thrust_policy(), values.begin(), values.end()), 999 * 500);
    cudaPointerAttributes attributes;
    ASSERT_EQ(cudaPointerGetAttributes(&attributes, thrust::raw_pointer_cast(values.data())), cudaSuccess);
    EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  }
  EXPECT_EQ(cpu_device::memory_in_use(0), before);
}

}  // namespace
}  // namespace device_tests
