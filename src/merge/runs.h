// Items sorted in runs of bounded size spilled to unnamed files in TMPDIR,
// and read back merged, in passes no wider than the descriptors the
// process may still open: the mechanism under --merge.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "paths.h"

// How many spilled runs one merge pass may read at once: the process's
// RLIMIT_NOFILE less the descriptors it holds now and a reserve for the
// files a merge opens beside its runs (an input, the output, the run being
// written), at least 2, and at most 512 (each run read has a buffer).
unsigned RunFanIn();

// The stdio buffer of a run, read or written.
constexpr size_t kRunBuffer = 64u << 10;

// One sorted run in an unnamed file, rewound, and the number of items in it.
struct SpilledRun {
  std::unique_ptr<FILE, decltype(&std::fclose)> file{nullptr, &std::fclose};
  uint64_t count = 0;
};

// Items held in memory until `budget` bytes, then sorted and spilled as a
// run. An Item has `static bool Before(const Item&, const Item&)`,
// `size_t Bytes() const`, `void Put(FILE*) const` and `bool Get(FILE*)`.
template <typename Item>
struct RunSorter {
  size_t budget = 0;
  std::vector<Item> held;
  size_t heldBytes = 0;
  std::vector<SpilledRun> runs;
  int error = 0;  // errno of the first failed spill or read back; nothing more is held after it
};

// The next item of a run, or of the items held in the order sorted.
template <typename Item>
struct RunSource {
  SpilledRun* run = nullptr;  // or the items held, moved out as they are read:
  std::vector<Item*> held;
  uint64_t next = 0;
  // False at the end, or with `error` set when the run cannot be read to its count.
  bool Get(Item& item, int& error) {
    if (run == nullptr) {
      if (next == held.size()) return false;
      item = std::move(*held[next++]);
      return true;
    }
    if (next == run->count) return false;
    errno = 0;
    if (!item.Get(run->file.get())) {
      error = std::ferror(run->file.get()) != 0 && errno != 0 ? errno : EIO;
      return false;
    }
    ++next;
    return true;
  }
};

// Every item of `sources`, in order, handed to `take` until it says false;
// false with `error` set when a run cannot be read back. The heap holds
// the sources' numbers, so that items are never moved within it.
template <typename Item, typename Take>
bool MergeSources(std::vector<RunSource<Item>>& sources, int& error, Take&& take) {
  std::vector<Item> current(sources.size());
  std::vector<size_t> heap;
  for (size_t i = 0; i < sources.size() && error == 0; ++i)
    if (sources[i].Get(current[i], error)) heap.push_back(i);
  const auto later = [&](size_t a, size_t b) { return Item::Before(current[b], current[a]); };
  std::make_heap(heap.begin(), heap.end(), later);
  while (error == 0 && !heap.empty()) {
    const size_t top = heap.front();
    Item taken = std::move(current[top]);
    if (sources[top].Get(current[top], error)) {
      // The source's next item takes its place, and sinks to where it belongs.
      for (size_t at = 0, size = heap.size();;) {
        size_t child = 2 * at + 1;
        if (child >= size) break;
        if (child + 1 < size && later(heap[child], heap[child + 1])) ++child;
        if (!later(heap[at], heap[child])) break;
        std::swap(heap[at], heap[child]);
        at = child;
      }
    } else {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
    if (error != 0 || !take(taken)) break;
  }
  return error == 0;
}

// The items held, in their order.
template <typename Item>
std::vector<Item*> SortedHeld(std::vector<Item>& held) {
  std::vector<Item*> order;
  order.reserve(held.size());
  for (Item& item : held) order.push_back(&item);
  std::sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return Item::Before(*a, *b); });
  return order;
}

// A new run of `items` sorted, in a spill; false with sorter.error set.
template <typename Item>
bool WriteRun(RunSorter<Item>& sorter, std::vector<RunSource<Item>>& from, const std::vector<Item*>* items) {
  SpilledRun run;
  errno = 0;
  run.file.reset(OpenSpill());
  if (run.file == nullptr) {
    sorter.error = errno != 0 ? errno : EIO;
    return false;
  }
  FILE* out = run.file.get();
  // Runs are read and written in blocks larger than stdio's 4 KiB: a
  // syscall a few records costs more than the records.
  std::setvbuf(out, nullptr, _IOFBF, kRunBuffer);
  // The reason of the first write that fails (a full disk) is kept as it
  // happens: what follows may set errno otherwise.
  int failed = 0;
  const auto put = [&](const Item& item) {
    errno = 0;
    item.Put(out);
    ++run.count;
    if (std::ferror(out) != 0) failed = errno != 0 ? errno : EIO;
    return failed == 0;
  };
  if (items != nullptr) {
    for (const Item* item : *items)
      if (!put(*item)) break;
  } else if (!MergeSources(from, sorter.error, put)) {
    return false;
  }
  errno = 0;
  if (failed == 0 && (std::fflush(out) != 0 || std::fseek(out, 0, SEEK_SET) != 0)) failed = errno != 0 ? errno : EIO;
  if (failed != 0) {
    sorter.error = failed;
    return false;
  }
  sorter.runs.push_back(std::move(run));
  return true;
}

// Sorts the items held and spills them as a run.
template <typename Item>
void Spill(RunSorter<Item>& sorter) {
  const std::vector<Item*> order = SortedHeld(sorter.held);
  std::vector<RunSource<Item>> none;
  WriteRun(sorter, none, &order);
  sorter.held.clear();
  sorter.heldBytes = 0;
}

// Holds `item`; spills the items held once they pass the budget. Nothing is
// held after an error.
template <typename Item>
void Hold(RunSorter<Item>& sorter, Item&& item) {
  if (sorter.error != 0) return;
  sorter.heldBytes += item.Bytes();
  sorter.held.push_back(std::move(item));
  if (sorter.heldBytes >= sorter.budget) Spill(sorter);
}

// The `count` spilled runs of fewest items merged into one (one
// descriptor more while it is made): a run too many costs the merge of
// two small ones, not a pass over every record.
template <typename Item>
void FoldRuns(RunSorter<Item>& sorter, size_t count) {
  if (sorter.runs.size() < 2 || sorter.error != 0) return;
  std::sort(sorter.runs.begin(), sorter.runs.end(),
            [](const SpilledRun& a, const SpilledRun& b) { return a.count > b.count; });
  count = std::min(std::max<size_t>(count, 2), sorter.runs.size());
  std::vector<SpilledRun> folded;
  for (size_t i = sorter.runs.size() - count; i < sorter.runs.size(); ++i) folded.push_back(std::move(sorter.runs[i]));
  sorter.runs.resize(sorter.runs.size() - count);
  std::vector<RunSource<Item>> sources;
  for (SpilledRun& run : folded) sources.push_back(RunSource<Item>{&run, {}, 0});
  WriteRun(sorter, sources, static_cast<const std::vector<Item*>*>(nullptr));
}

// Sources for every item of `sorter`: its runs and the items it holds,
// sorted here.
template <typename Item>
std::vector<RunSource<Item>> SourcesOf(RunSorter<Item>& sorter) {
  std::vector<RunSource<Item>> sources;
  for (SpilledRun& run : sorter.runs) sources.push_back(RunSource<Item>{&run, {}, 0});
  sources.push_back(RunSource<Item>{nullptr, SortedHeld(sorter.held), 0});
  return sources;
}

// Binary items in runs.
template <typename Number>
void PutNumber(FILE* run, Number value) {
  std::fwrite(&value, sizeof value, 1, run);
}
template <typename Number>
bool GetNumber(FILE* run, Number& value) {
  return std::fread(&value, sizeof value, 1, run) == 1;
}
