// One pass of a most-significant-digit radix sort on the codes' top bits, each worker counting and then placing a
// contiguous run of the entries, then each bucket sorted on its own: the buckets are contiguous ranges of the
// final order, so sorting them apart gives std::sort's order.
#include <algorithm>

#include "host/keyed_sort.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

constexpr unsigned kBucketBits = 12;
constexpr unsigned kBuckets = 1u << kBucketBits;
constexpr unsigned kCodeBits = 63;
// Below this many entries one thread's std::sort is as fast.
constexpr std::size_t kSerialEntries = std::size_t{1} << 17;

unsigned bucket_of(KeyedIndex const& entry) { return static_cast<unsigned>(entry.first >> (kCodeBits - kBucketBits)); }

}  // namespace

void sort_keyed(std::vector<KeyedIndex>& keyed, int threads) {
  std::size_t const count = keyed.size();
  if (count <= kSerialEntries) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  std::size_t const runs = std::min<std::size_t>(4 * vortan::platform::worker_count(threads), count / 4096 + 1);
  std::size_t const run_size = (count + runs - 1) / runs;
  std::vector<std::size_t> offsets(runs * kBuckets, 0);  // run r's first place in bucket b at [r · kBuckets + b]
  vortan::platform::parallel_for_each_index(runs, threads, [&](std::size_t run) {
    std::size_t* const counts = offsets.data() + run * kBuckets;
    std::size_t const end = std::min(count, (run + 1) * run_size);
    for (std::size_t k = run * run_size; k < end; ++k) ++counts[bucket_of(keyed[k])];
  });
  std::vector<std::size_t> bucket_start(kBuckets + 1, 0);
  std::size_t place = 0;
  for (unsigned bucket = 0; bucket < kBuckets; ++bucket) {
    bucket_start[bucket] = place;
    for (std::size_t run = 0; run < runs; ++run) {
      std::size_t const size = offsets[run * kBuckets + bucket];
      offsets[run * kBuckets + bucket] = place;
      place += size;
    }
  }
  bucket_start[kBuckets] = place;
  std::vector<KeyedIndex> placed(count);
  vortan::platform::parallel_for_each_index(runs, threads, [&](std::size_t run) {
    std::size_t* const next = offsets.data() + run * kBuckets;
    std::size_t const end = std::min(count, (run + 1) * run_size);
    for (std::size_t k = run * run_size; k < end; ++k) placed[next[bucket_of(keyed[k])]++] = keyed[k];
  });
  constexpr unsigned kBucketsPerTask = 16;
  vortan::platform::parallel_for_each_index(kBuckets / kBucketsPerTask, threads, [&](std::size_t task) {
    std::sort(placed.begin() + bucket_start[task * kBucketsPerTask],
              placed.begin() + bucket_start[(task + 1) * kBucketsPerTask]);
  });
  keyed.swap(placed);
}

}  // namespace vortan::host
