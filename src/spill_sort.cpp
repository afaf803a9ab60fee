// Sorting in bounded memory: runs sorted in memory, spilled one after the
// other into one file, merged through a heap of readers that each read
// their run at its offset (pread), in as many passes as the fan-in needs.
#include "spill_sort.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "paths.h"

namespace {

constexpr size_t kSizeBytes = sizeof(uint32_t);
constexpr size_t kNone = static_cast<size_t>(-1);
// A spill is written in blocks larger than stdio's 4 KiB: a syscall a few
// entries costs more than the entries.
constexpr size_t kWriteBlock = size_t{1} << 20;
constexpr size_t kFirstHeld = size_t{1} << 20;

std::string_view HeldEntry(const std::string& held, uint64_t start) {
  uint32_t size = 0;
  std::memcpy(&size, held.data() + start, sizeof size);
  return std::string_view(held).substr(start + kSizeBytes, size);
}

bool OpenIfNone(SpillFile& file, int& error) {
  if (file != nullptr) return true;
  file.reset(OpenSpill());
  if (file == nullptr) error = errno != 0 ? errno : EIO;
  else std::setvbuf(file.get(), nullptr, _IOFBF, kWriteBlock);
  return file != nullptr;
}

// The first error of `file`'s writes, once they are flushed: 0 for none.
int FlushError(FILE* file) {
  errno = 0;
  if (std::fflush(file) == 0 && std::ferror(file) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

void PutEntry(FILE* file, std::string_view entry) {
  const uint32_t size = static_cast<uint32_t>(entry.size());
  std::fwrite(&size, sizeof size, 1, file);
  std::fwrite(entry.data(), 1, entry.size(), file);
}

void SpillHeld(SpillSort& sort) {
  std::sort(sort.starts.begin(), sort.starts.end(), [&](uint64_t a, uint64_t b) {
    return sort.before(HeldEntry(sort.held, a), HeldEntry(sort.held, b));
  });
  if (!OpenIfNone(sort.file, sort.error)) return;
  SortRun run{sort.written, 0};
  for (const uint64_t start : sort.starts) {
    const size_t size = kSizeBytes + HeldEntry(sort.held, start).size();
    std::fwrite(sort.held.data() + start, 1, size, sort.file.get());
    run.size += size;
  }
  sort.written += run.size;
  sort.runs.push_back(run);
  sort.held.clear();
  sort.starts.clear();
  if (std::ferror(sort.file.get()) != 0) sort.error = errno != 0 ? errno : EIO;
}

// `size` bytes of the run into `to`; false at its
// end, with `error` set when the run ends inside them or cannot be read.
bool Take(RunReader& reader, int fd, size_t readBytes, char* to, size_t size, int& error) {
  while (size > 0) {
    if (reader.used == reader.buffer.size()) {
      if (reader.at == reader.end) return false;
      reader.buffer.resize(static_cast<size_t>(std::min<uint64_t>(readBytes, reader.end - reader.at)));
      const ssize_t got = pread(fd, reader.buffer.data(), reader.buffer.size(), static_cast<off_t>(reader.at));
      if (got <= 0) {
        error = got < 0 ? errno : EIO;
        return false;
      }
      reader.buffer.resize(static_cast<size_t>(got));
      reader.at += static_cast<uint64_t>(got);
      reader.used = 0;
    }
    const size_t part = std::min(size, reader.buffer.size() - reader.used);
    std::memcpy(to, reader.buffer.data() + reader.used, part);
    reader.used += part;
    to += part;
    size -= part;
  }
  return true;
}

// The run's next entry into `reader.entry`; false at its end or on an error.
bool ReadEntry(RunReader& reader, int fd, size_t readBytes, int& error) {
  uint32_t size = 0;
  if (!Take(reader, fd, readBytes, reinterpret_cast<char*>(&size), sizeof size, error)) return false;
  reader.entry.resize(size);
  if (Take(reader, fd, readBytes, reader.entry.data(), size, error)) return true;
  if (error == 0) error = EIO;  // a run cut inside an entry
  return false;
}

struct MergeOrder {
  const RunsMerged* merge;
  SortBefore before;
  bool operator()(size_t a, size_t b) const { return before(merge->readers[b].entry, merge->readers[a].entry); }
};

void StartMerge(RunsMerged& merge, const SortRun* first, const SortRun* end, const SpillSort& sort, int& error) {
  merge.readers.assign(static_cast<size_t>(end - first), RunReader{});
  merge.heap.clear();
  merge.last = kNone;
  merge.fd = fileno(sort.file.get());
  for (size_t i = 0; i < merge.readers.size(); ++i) {
    merge.readers[i].at = first[i].offset;
    merge.readers[i].end = first[i].offset + first[i].size;
    if (ReadEntry(merge.readers[i], merge.fd, sort.limits.readBytes, error)) merge.heap.push_back(i);
  }
  std::make_heap(merge.heap.begin(), merge.heap.end(), MergeOrder{&merge, sort.before});
}

bool MergeNext(RunsMerged& merge, const SpillSort& sort, std::string_view& entry, int& error) {
  const MergeOrder order{&merge, sort.before};
  if (merge.last != kNone) {
    std::pop_heap(merge.heap.begin(), merge.heap.end(), order);
    merge.heap.pop_back();
    if (ReadEntry(merge.readers[merge.last], merge.fd, sort.limits.readBytes, error)) {
      merge.heap.push_back(merge.last);
      std::push_heap(merge.heap.begin(), merge.heap.end(), order);
    }
    merge.last = kNone;
  }
  if (error != 0 || merge.heap.empty()) return false;
  merge.last = merge.heap.front();
  entry = merge.readers[merge.last].entry;
  return true;
}

// Merges the runs `limits.fanIn` at a time into a new spill, which takes
// the place of the old one.
void MergePass(SpillSort& sort) {
  SpillFile merged(nullptr, &std::fclose);
  if (!OpenIfNone(merged, sort.error)) return;
  std::vector<SortRun> runs;
  uint64_t written = 0;
  for (size_t first = 0; first < sort.runs.size() && sort.error == 0; first += sort.limits.fanIn) {
    const size_t end = std::min(sort.runs.size(), first + sort.limits.fanIn);
    StartMerge(sort.merge, sort.runs.data() + first, sort.runs.data() + end, sort, sort.error);
    SortRun run{written, 0};
    std::string_view entry;
    while (MergeNext(sort.merge, sort, entry, sort.error)) {
      PutEntry(merged.get(), entry);
      run.size += kSizeBytes + entry.size();
    }
    written += run.size;
    runs.push_back(run);
  }
  if (sort.error == 0) sort.error = FlushError(merged.get());
  sort.merge = RunsMerged{};
  sort.file = std::move(merged);
  sort.written = written;
  sort.runs = std::move(runs);
}

}  // namespace

bool SortOpenSpill(SpillSort& sort) { return OpenIfNone(sort.file, sort.error); }

void SortAdd(SpillSort& sort, std::string_view entry) {
  if (sort.error != 0) return;
  const uint32_t size = static_cast<uint32_t>(entry.size());
  // The run's memory grows as it fills, doubling up to the run's size: a
  // sort of few entries, or a process under an address-space limit, does
  // not take a whole run at its first entry.
  const size_t need = sort.held.size() + sizeof size + entry.size();
  if (need > sort.held.capacity())
    sort.held.reserve(std::max(need, std::min(sort.limits.runBytes, std::max(2 * sort.held.capacity(), kFirstHeld))));
  sort.starts.push_back(sort.held.size());
  sort.held.append(reinterpret_cast<const char*>(&size), sizeof size);
  sort.held.append(entry);
  if (sort.held.size() + sort.starts.size() * sizeof(uint64_t) >= sort.limits.runBytes) SpillHeld(sort);
}

bool SortFinish(SpillSort& sort) {
  if (sort.error != 0) return false;
  if (sort.runs.empty()) {
    std::sort(sort.starts.begin(), sort.starts.end(), [&](uint64_t a, uint64_t b) {
      return sort.before(HeldEntry(sort.held, a), HeldEntry(sort.held, b));
    });
    sort.next = 0;
    return true;
  }
  if (!sort.starts.empty()) SpillHeld(sort);
  std::string().swap(sort.held);
  std::vector<uint64_t>().swap(sort.starts);
  if (sort.error == 0) sort.error = FlushError(sort.file.get());
  while (sort.error == 0 && sort.runs.size() > std::max<size_t>(sort.limits.fanIn, 2)) MergePass(sort);
  if (sort.error == 0) StartMerge(sort.merge, sort.runs.data(), sort.runs.data() + sort.runs.size(), sort, sort.error);
  return sort.error == 0;
}

bool SortNext(SpillSort& sort, std::string_view& entry) {
  if (sort.error != 0) return false;
  if (sort.runs.empty()) {
    if (sort.next == sort.starts.size()) return false;
    entry = HeldEntry(sort.held, sort.starts[sort.next++]);
    return true;
  }
  return MergeNext(sort.merge, sort, entry, sort.error);
}

void BytesAppend(SpillBytes& store, std::string_view bytes) {
  if (store.error != 0) return;
  store.size += bytes.size();
  if (store.file == nullptr && store.held.size() + bytes.size() <= store.limit) {
    store.held.append(bytes);
    return;
  }
  if (store.file == nullptr) {
    if (!OpenIfNone(store.file, store.error)) return;
    std::fwrite(store.held.data(), 1, store.held.size(), store.file.get());
    std::string().swap(store.held);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), store.file.get());
  if (std::ferror(store.file.get()) != 0) store.error = errno != 0 ? errno : EIO;
}

bool BytesCopy(SpillBytes& store, uint64_t offset, uint64_t size, FILE* out) {
  if (store.error != 0) return false;
  if (store.file == nullptr) {
    std::fwrite(store.held.data() + offset, 1, static_cast<size_t>(size), out);
    return true;
  }
  if ((store.error = FlushError(store.file.get())) != 0) return false;
  char buffer[1 << 16];
  while (size > 0) {
    const ssize_t got = pread(fileno(store.file.get()), buffer, static_cast<size_t>(std::min<uint64_t>(size, sizeof buffer)),
                              static_cast<off_t>(offset));
    if (got <= 0) {
      store.error = got < 0 ? errno : EIO;
      return false;
    }
    std::fwrite(buffer, 1, static_cast<size_t>(got), out);
    offset += static_cast<uint64_t>(got);
    size -= static_cast<uint64_t>(got);
  }
  return true;
}
