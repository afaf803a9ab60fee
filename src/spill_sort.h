// Entries sorted in bounded memory: held until they fill a run, each run
// sorted and spilled into one unnamed file of the sort's own (OpenSpill),
// the runs merged in passes of a bounded number of runs; and bytes kept
// the same way, in memory until they grow, then in a spill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A strict total order of entries (two entries never equal unless they are
// the same bytes), so that the order does not depend on the runs.
using SortBefore = bool (*)(std::string_view a, std::string_view b);

// What a sort may hold: the entries of a run (with 8 bytes each to sort
// them by), the runs merged at once, and the bytes read ahead of each.
// One spill file a sort however many runs it holds: a merge reads its runs
// at their offsets, so the descriptors a sort needs do not grow with them.
struct SortLimits {
  size_t runBytes = size_t{16} << 20;
  size_t fanIn = 256;
  size_t readBytes = size_t{64} << 10;
};

// A run in the middle of a merge: where it is in the spill, what it has
// read ahead, and its entry at hand.
struct RunReader {
  uint64_t at = 0, end = 0;  // the spill's bytes it has yet to read
  std::string buffer;
  size_t used = 0;           // of `buffer`
  std::string entry;
};

// The runs being merged, the reader of the least entry on top.
struct RunsMerged {
  std::vector<RunReader> readers;
  std::vector<size_t> heap;
  size_t last = static_cast<size_t>(-1);  // the reader whose entry was handed out last
  int fd = -1;                            // of the spill
};

struct SortRun {
  uint64_t offset = 0, size = 0;
};

using SpillFile = std::unique_ptr<FILE, int (*)(FILE*)>;

struct SpillSort {
  SortBefore before;
  SortLimits limits;
  std::string held;              // entries not yet spilled, each its size (4 bytes) then its bytes
  std::vector<uint64_t> starts;  // where each held entry begins
  SpillFile file{nullptr, &std::fclose};
  uint64_t written = 0;          // bytes in `file`
  std::vector<SortRun> runs;
  int error = 0;                 // errno of a spill that failed: the entries since are lost
  size_t next = 0;               // of `starts`, when nothing was spilled
  RunsMerged merge;
  explicit SpillSort(SortBefore order, SortLimits bounds = {}) : before(order), limits(bounds) {}
};

// Opens the sort's spill now rather than at its first run, so that a
// folder that cannot take one refuses a run before it reads anything.
// False with `sort.error` set.
bool SortOpenSpill(SpillSort& sort);
// Adds an entry; a full run is sorted and spilled (`sort.error` set when
// that fails).
void SortAdd(SpillSort& sort, std::string_view entry);
// After the last SortAdd: sorts what is held, or spills it and merges the
// runs in passes until at most `limits.fanIn` are left. False with
// `sort.error` set when a spill fails.
bool SortFinish(SpillSort& sort);
// The next entry in order, valid until the next call; false at the end or
// when a spill cannot be read (`sort.error` set).
bool SortNext(SpillSort& sort, std::string_view& entry);

// Bytes appended and read back by offset: held in memory until they pass
// `limit`, then in a spill.
struct SpillBytes {
  size_t limit = size_t{16} << 20;
  std::string held;
  SpillFile file{nullptr, &std::fclose};
  uint64_t size = 0;
  int error = 0;
};
// Appends `bytes` (`store.error` set when the spill fails).
void BytesAppend(SpillBytes& store, std::string_view bytes);
// Writes `size` bytes from `offset` to `out`; false with `store.error` set
// when the spill cannot be read.
bool BytesCopy(SpillBytes& store, uint64_t offset, uint64_t size, FILE* out);
