// One pass of a most-significant-digit radix sort on the codes' top bits, each worker counting and then placing a
// contiguous run of the entries, then each bucket sorted on its own: the buckets are contiguous ranges of the
// final order, so sorting them apart gives std::sort's order. Fewer entries one thread sorts: a call's 4 096 to
// 10^5 queries by a serial radix sort (std::sort's took a fifth of such a call's time on 15 cores), fewer by
// std::sort.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "host/keyed_sort.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

constexpr unsigned kBucketBits = 12;
constexpr unsigned kBuckets = 1u << kBucketBits;
constexpr unsigned kCodeBits = 63;
// Up to this many entries one thread sorts them.
constexpr std::size_t kSerialEntries = std::size_t{1} << 17;
// Below this many entries std::sort is faster than the radix sort, whose passes each clear and sum its counts.
constexpr std::size_t kRadixEntries = std::size_t{1} << 12;
constexpr unsigned kDigitBits = 11;

unsigned bucket_of(KeyedIndex const& entry) { return static_cast<unsigned>(entry.first >> (kCodeBits - kBucketBits)); }

// One thread's least-significant-digit radix sort, by the index and then by the code: each pass is stable, so the
// last one leaves the entries by code, ties by index, as std::sort leaves them. A digit the same in every entry
// takes no pass (a call's codes may share a prefix), and indices that ascend, as a call's do, take none. With such
// indices 1.5 times std::sort's speed at 4 096 entries, 3 times at 20 000, 3.6 times at 10^5.
void radix_sort(std::vector<KeyedIndex>& keyed) {
  std::uint64_t code_bits = 0;  // the bits in which some codes differ, and the same of the indices
  std::uint64_t index_bits = 0;
  bool indices_ascend = true;  // as a call's queries come: the index passes would leave them as they are
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    code_bits |= keyed[k].first ^ keyed.front().first;
    index_bits |= keyed[k].second ^ keyed.front().second;
    indices_ascend = indices_ascend && (k == 0 || keyed[k - 1].second < keyed[k].second);
  }
  if (indices_ascend) index_bits = 0;
  std::vector<KeyedIndex> placed(keyed.size());
  std::vector<std::size_t> start(std::size_t{1} << kDigitBits);
  auto const pass = [&](auto digit_of) {
    std::fill(start.begin(), start.end(), 0);
    for (KeyedIndex const& entry : keyed) ++start[digit_of(entry)];
    std::size_t place = 0;
    for (std::size_t& first : start) place += std::exchange(first, place);
    for (KeyedIndex const& entry : keyed) placed[start[digit_of(entry)]++] = entry;
    keyed.swap(placed);
  };
  constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;
  for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
    if (((index_bits >> shift) & kDigitMask) == 0) continue;
    pass([shift](KeyedIndex const& entry) { return (entry.second >> shift) & kDigitMask; });
  }
  for (unsigned shift = 0; shift < kCodeBits; shift += kDigitBits) {
    if (((code_bits >> shift) & kDigitMask) == 0) continue;
    pass([shift](KeyedIndex const& entry) { return (entry.first >> shift) & kDigitMask; });
  }
}

}  // namespace

void sort_keyed(std::vector<KeyedIndex>& keyed, int threads) {
  std::size_t const count = keyed.size();
  if (count < kRadixEntries) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  if (count <= kSerialEntries) {
    radix_sort(keyed);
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
