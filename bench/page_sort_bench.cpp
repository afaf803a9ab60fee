// The page's sorts in bounded memory: its own (SortedSpill, items held
// with their first eight bytes as a number) against the shared one
// (SpillSort, given byte order), over items shaped as the page's: the
// duplicates' (kind, hash of one of a few hundred models, order, bytes,
// row, path) and the keys' (key, order, the row's entry), a million each,
// so that both spill runs to TMPDIR and merge them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "page/page.h"
#include "spill_sort.h"

namespace {

constexpr size_t kItems = 1000000;

// The duplicates' items (kind 0 to 2, a 16-byte hash of one of 211
// models) or the keys' (a path, then the order, then 96 bytes of entry).
std::vector<std::string> Items(bool duplicates) {
  std::vector<std::string> items;
  items.reserve(kItems);
  for (uint64_t i = 0; i < kItems; ++i) {
    const std::string path = "set" + std::to_string(i / 211) + "/m" + std::to_string(i % 211) + ".obj";
    std::string item;
    if (duplicates) {
      item.assign(1, static_cast<char>(i % 3));
      for (int b = 0; b < 16; ++b) item += static_cast<char>(((i % 211) * 2654435761u >> (b % 4 * 8)) + static_cast<uint64_t>(b));
      item += BigEndian(i) + BigEndian(i % 5000) + BigEndian(i + 1) + path + std::string(4, '\x10');
    } else {
      item = SortKey(path) + BigEndian(i) + std::string(96, 'e');
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool ByteOrder(std::string_view a, std::string_view b) { return a < b; }

void PageSort(benchmark::State& state, bool duplicates) {
  const std::vector<std::string> items = Items(duplicates);
  for (auto _ : state) {
    SortedSpill sort;
    for (const std::string& item : items) SortAdd(sort, item);
    size_t bytes = 0;
    if (!SortEach(sort, [&bytes](std::string_view item) { bytes += item.size(); })) state.SkipWithError("spill failed");
    CloseSortedSpill(sort);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

void SharedSort(benchmark::State& state, bool duplicates) {
  const std::vector<std::string> items = Items(duplicates);
  for (auto _ : state) {
    SpillSort sort(ByteOrder);
    for (const std::string& item : items) SortAdd(sort, item);
    size_t bytes = 0;
    std::string_view entry;
    if (!SortFinish(sort)) state.SkipWithError("spill failed");
    while (SortNext(sort, entry)) bytes += entry.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

}  // namespace

BENCHMARK_CAPTURE(PageSort, duplicates, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SharedSort, duplicates, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PageSort, keys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SharedSort, keys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
