// The sanitizer builds catch what a GPU's own tools would: memory faults under VORTAN_SANITIZE=address, races
// between device threads under VORTAN_SANITIZE=thread. A fault runs in a child process (a death test) which the
// report must end, naming the kernel and its source line; correct code runs in the test itself, where any report
// would end the test program and so fail the test.
#include <cpu_device/test_controls.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "device_memory.h"
#include "test_kernels.h"

namespace device_tests {
namespace {

using cpu_device::Sanitizer;

// One row of a fault table: what to do wrong, and what the sanitizer must then print. The tests
// build the whole table first and hand it to expect_reported.
struct Fault {
  const char* label;
  // Executed in the child process only. The lambdas stored here mostly capture the test's buffers
  // by reference, so a table must not outlive the test body that built it.
  std::function<void()> run;
  // Searched for in what the child writes to standard error. Pieces joined by ".*" must appear in
  // that order, so a child that dies for some other reason still fails the test.
  std::string report;  // a regular expression the report must match
};

class SanitizerChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Re-run the test program for each death test: blocks run on worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  // Gives each fault a child process of its own, because the first report ends the process and
  // would hide later faults. With the "threadsafe" style the child runs the test body again up to
  // its death test, so buffers declared before this call are built afresh there.
  static void expect_reported(const std::vector<Fault>& faults) {
    for (const Fault& fault : faults) {
      // Adds the label to a failure message, which would otherwise give only this shared source
      // line for every fault.
      SCOPED_TRACE(fault.label);
      // Kernels run asynchronously: the report comes while the device is synchronised at the latest.
      EXPECT_DEATH(
          {
            fault.run();
            cudaDeviceSynchronize();
          },
          fault.report);
    }
  }
};

// Returns 1, 2, …, count: ramp(4) is {1, 2, 3, 4}. Whole numbers this small are exact in float, so
// sums of them can be compared with ==.
std::vector<float> ramp(int count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), 1.0f);
  return values;
}

TEST_F(SanitizerChecks, MemoryFaultsOfKernelsAreReported) {
  // Without the address sanitizer the child would have no report to die from, and EXPECT_DEATH
  // would fail. GTEST_SKIP also returns, so nothing below runs in other builds.
  if (cpu_device::active_sanitizer() != Sanitizer::Address) GTEST_SKIP() << "needs VORTAN_SANITIZE=address";
  // `in` holds exactly this many floats, so the last thread, 99, reads in[100], the first element
  // past the end.
  constexpr int kCount = 100;
  DeviceCopy<float> in(ramp(kCount)), out(kCount);
  const std::vector<Fault> faults = {
      {"past the end of an allocation", [&] { read_one_past(in.get(), out.get(), kCount); },
       "heap-buffer-overflow.*read_one_past_kernel.*sanitizer_kernels.cu"},
      {"past the end of dynamic shared memory", [&] { read_one_past_shared(in.get(), out.get(), 20); },
       "AddressSanitizer.*read_one_past_shared_kernel.*sanitizer_kernels.cu"},
      {"after cudaFreeAsync",
       [&] {
         void* freed = nullptr;
         cudaMallocAsync(&freed, kCount * sizeof(float), nullptr);
         // The free is ordered on the same null stream as the allocation. The pointer variable
         // keeps its old address, which the kernel launched next then reads.
         cudaFreeAsync(freed, nullptr);
         copy_floats(static_cast<const float*>(freed), out.get(), kCount);
       },
       "heap-use-after-free.*copy_floats_kernel.*sanitizer_kernels.cu"},
  };
  expect_reported(faults);
}

TEST_F(SanitizerChecks, RacesBetweenDeviceThreadsAreReported) {
  if (cpu_device::active_sanitizer() != Sanitizer::Thread) GTEST_SKIP() << "needs VORTAN_SANITIZE=thread";
  // 32 inputs are 4 visits of 8 floats for warp_cache_sums, and publish_to_parent takes its leaf
  // values from the same buffer.
  DeviceCopy<float> in(ramp(32)), sums(32), children(2), parent(1);
  DeviceCopy<int> values(std::vector<int>(256, 1)), prefixes(256);
  // Must start at 0: publish_to_parent tells the second arrival from the first by this count.
  DeviceCopy<unsigned> counter(std::vector<unsigned>{0});
  // The report names both threads, their block and kernel, and the source lines of both accesses.
  const auto race_in = [](const std::string& kernel) {
    // The kernel name is required twice, around a source line and a thread of block 0. The doubled
    // backslashes make the parentheses literal, so "thread (3,0,0) block (0,0,0)" matches while
    // any x index is accepted.
    return "data race.*" + kernel + ".*sanitizer_kernels.cu:[0-9]+.*thread \\([0-9]+,0,0\\) block \\(0,0,0\\) " +
           kernel;
  };
  const std::vector<Fault> faults = {
      {"no __syncwarp after the copy into a warp cache",
       [&] { warp_cache_sums(in.get(), sums.get(), 4, MissingSync::AfterCopy); }, race_in("warp_cache_sums_kernel")},
      {"no __syncwarp before overwriting a cache other lanes still read",
       [&] { warp_cache_sums(in.get(), sums.get(), 4, MissingSync::BeforeOverwrite); },
       race_in("warp_cache_sums_kernel")},
      {"no barrier between reading a neighbour's partial sum and overwriting one's own",
       [&] { shared_scan(values.get(), prefixes.get(), 256, 1); }, race_in("shared_scan_kernel")},
      {"a bottom-up publication without its fence",
       [&] { publish_to_parent(in.get(), children.get(), counter.get(), parent.get(), false); },
       race_in("publish_to_parent_kernel")},
      {"a shuffle between a lane's write and its neighbour's read",
       [&] { read_neighbour_after(WarpMeeting::Shuffle, values.get(), prefixes.get()); },
       race_in("read_neighbour_after_kernel")},
      {"a vote between a lane's write and its neighbour's read",
       [&] { read_neighbour_after(WarpMeeting::Vote, values.get(), prefixes.get()); },
       race_in("read_neighbour_after_kernel")},
  };
  expect_reported(faults);
}

// Where the kernel that writes and the kernel that reads run, and what (if anything) orders them.
enum class Between { Nothing, Event, HostWaitsForWriter };
// One ordering scenario for write_then_read. `race` divides the table between two tests: racing
// rows must be reported in a child process, the others must run unreported in the test program
// itself.
struct StreamCase {
  const char* label;
  int writer;  // a stream kind below
  int reader;
  Between between;
  bool race;  // as on a GPU
};
// These are indices into the `made` array of write_then_read, so the numbers and the order of that
// array must change together.
constexpr int kLegacy = 0, kPerThread = 1, kBlocking = 2, kOtherBlocking = 3, kNonBlocking = 4;

// The rows follow CUDA's implicit ordering: the legacy stream synchronises with blocking streams,
// the per-thread stream among them, but not with non-blocking ones. The vector is static because
// fault lambdas keep references to its rows after the loop that created them.
const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> cases = {
      {"two streams, nothing between", kBlocking, kOtherBlocking, Between::Nothing, true},
      {"two streams, the reader waits for an event recorded after the writer", kBlocking, kOtherBlocking,
       Between::Event, false},
      {"two streams, the host synchronises the writer's stream", kBlocking, kOtherBlocking, Between::HostWaitsForWriter,
       false},
      {"a blocking stream, then the legacy stream", kBlocking, kLegacy, Between::Nothing, false},
      {"the legacy stream, then a blocking stream", kLegacy, kBlocking, Between::Nothing, false},
      {"the per-thread stream, then the legacy stream", kPerThread, kLegacy, Between::Nothing, false},
      {"a non-blocking stream, then the legacy stream", kNonBlocking, kLegacy, Between::Nothing, true},
      {"the legacy stream, then a non-blocking stream", kLegacy, kNonBlocking, Between::Nothing, true},
  };
  return cases;
}

// One kernel copies `in` to `middle` on the writer's stream, another `middle` to `out` on the reader's.
cudaError_t write_then_read(const StreamCase& c, const int* in, int* middle, int* out, int count) {
  // Slots 0 and 1 are built-in handles that need no creation; the other three are filled below,
  // whichever of them the case uses.
  cudaStream_t made[5] = {cudaStreamLegacy, cudaStreamPerThread, nullptr, nullptr, nullptr};
  cudaStreamCreate(&made[kBlocking]);
  cudaStreamCreate(&made[kOtherBlocking]);
  cudaStreamCreateWithFlags(&made[kNonBlocking], cudaStreamNonBlocking);
  cudaEvent_t written = nullptr;
  cudaEventCreateWithFlags(&written, cudaEventDisableTiming);
  cudaError_t status = copy_ints(in, middle, count, made[c.writer]);
  if (c.between == Between::Event) {
    // The record must follow the writer's launch to cover it, and the wait must precede the
    // reader's launch, since it holds back only work submitted to that stream afterwards. The host
    // itself does not block here.
    cudaEventRecord(written, made[c.writer]);
    cudaStreamWaitEvent(made[c.reader], written, 0);
  }
  if (c.between == Between::HostWaitsForWriter) cudaStreamSynchronize(made[c.writer]);
  // If the writer failed to launch, the reader is left out and the first error is what the caller
  // sees.
  if (status == cudaSuccess) status = copy_ints(middle, out, count, made[c.reader]);
  cudaEventDestroy(written);
  // Only the streams created above are destroyed, not the built-in ones. Destroying a stream does
  // not wait for its work, so the reader may still be running on return.
  for (int kind : {kBlocking, kOtherBlocking, kNonBlocking}) cudaStreamDestroy(made[kind]);
  return status;
}

TEST_F(SanitizerChecks, AccessesOfUnorderedStreamsAreReported) {
  if (cpu_device::active_sanitizer() != Sanitizer::Thread) GTEST_SKIP() << "needs VORTAN_SANITIZE=thread";
  DeviceCopy<int> in(std::vector<int>(32, 7)), middle(32), out(32);
  std::vector<Fault> faults;
  for (const StreamCase& c : stream_cases()) {
    if (c.race) {
      // `c` names a row of the static table, so the captured reference stays valid when the fault
      // runs after this loop.
      faults.push_back({c.label, [&] { write_then_read(c, in.get(), middle.get(), out.get(), 32); },
                        "data race.*copy_ints_kernel.*sanitizer_kernels.cu"});
    }
  }
  faults.push_back({"a stream-ordered free on a stream of another device",
                    [] {
                      void* memory = nullptr;
                      cudaMalloc(&memory, 64);
                      cudaStream_t other = nullptr;
                      // A stream belongs to the device current at its creation, so this switch
                      // must come after the cudaMalloc on device 0 and before cudaStreamCreate. It
                      // needs a second device and affects the child process only.
                      cudaSetDevice(1);
                      cudaStreamCreate(&other);
                      cudaFreeAsync(memory, other);
                    },
                    "cudaFreeAsync of memory of device 0 on a stream of device 1"});
  expect_reported(faults);
}

// In every build: correct synchronisation gives the right values, and no sanitizer reports it.
TEST_F(SanitizerChecks, CorrectSynchronisationIsNotReported) {
  DeviceCopy<float> in(ramp(32)), sums(32);
  ASSERT_EQ(warp_cache_sums(in.get(), sums.get(), 4, MissingSync::None), cudaSuccess);
  const std::vector<float> lane_sums = sums.download();
  for (int lane = 0; lane < 32; ++lane) {
    const int slot = lane % 8;
    // Lanes with the same remainder mod 8 add the same cache slot in each of the 4 visits. Lane 9
    // has slot 1 and gets 2 + 10 + 18 + 26 = 56.
    EXPECT_EQ(lane_sums[lane], (slot + 1) + (slot + 9) + (slot + 17) + (slot + 25)) << "lane " << lane;
  }

  std::vector<int> values(256);
  std::iota(values.begin(), values.end(), 0);
  DeviceCopy<int> d_values(values), prefixes(256);
  // Two barriers per step is the correct form. Over the inputs 0 … 255 the last prefix is 255 *
  // 256 / 2 = 32640.
  ASSERT_EQ(shared_scan(d_values.get(), prefixes.get(), 256, 2), cudaSuccess);
  std::vector<int> expected(256);
  std::inclusive_scan(values.begin(), values.end(), expected.begin());
  EXPECT_EQ(prefixes.download(), expected);

  DeviceCopy<float> children(2), parent(1), leaves(std::vector<float>{1.5f, 2.25f});
  DeviceCopy<unsigned> counter(std::vector<unsigned>{0});
  ASSERT_EQ(publish_to_parent(leaves.get(), children.get(), counter.get(), parent.get(), true), cudaSuccess);
  // 1.5 + 2.25 is exact in binary floating point, so equality is a fair test. The count of 2
  // checked next shows that both warps arrived.
  EXPECT_EQ(parent.download(), std::vector<float>{3.75f});
  EXPECT_EQ(counter.download(), std::vector<unsigned>{2});

  // The first 32 staged values equal their lane numbers, so each lane should receive its
  // neighbour's number: lane 4 gets 5, and lane 31 wraps round to 0.
  DeviceCopy<int> staged(d_values.download()), neighbours(32);
  ASSERT_EQ(read_neighbour_after(WarpMeeting::SyncWarp, staged.get(), neighbours.get()), cudaSuccess);
  std::vector<int> rotated(32);
  for (int lane = 0; lane < 32; ++lane) rotated[lane] = (lane + 1) % 32;
  EXPECT_EQ(neighbours.download(), rotated);

  DeviceCopy<int> written(std::vector<int>(32, 7)), middle(32), out(32);
  for (const StreamCase& c : stream_cases()) {
    // Racing rows are left out because under the thread sanitizer their report would end the whole
    // test program.
    if (c.race) continue;
    ASSERT_EQ(write_then_read(c, written.get(), middle.get(), out.get(), 32), cudaSuccess) << c.label;
    EXPECT_EQ(out.download(), std::vector<int>(32, 7)) << c.label;
  }
}

}  // namespace
}  // namespace device_tests
