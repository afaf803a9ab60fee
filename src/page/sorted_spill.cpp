// Items sorted in bounded memory: held up to a budget, then written as a
// sorted run into one unnamed spill file, and the runs merged at the end.
#include "page/page.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <queue>

namespace {

// Bytes of items held (with their places) before they go to a run.
constexpr size_t kSortBytes = 32u << 20;
// Runs written this much at a time.
constexpr size_t kWriteBlock = size_t{256} << 10;
// Read back from a run this much at a time.
constexpr size_t kRunBlock = 64 * 1024;

// The first eight bytes of `item` as a number that sorts as they do.
uint64_t PrefixOf(std::string_view item) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, item.data(), std::min<size_t>(8, item.size()));
  uint64_t value = 0;
  for (const unsigned char byte : bytes) value = value << 8 | byte;
  return value;
}

// Byte order from `at` (the bytes before it equal), as memcmp compares
// (unsigned bytes), a shorter item first among equal starts.
bool Less(std::string_view a, std::string_view b, size_t at) {
  const size_t common = std::min(a.size(), b.size());
  // Most items that get this far differ in their next byte (the order
  // of copies of one hash).
  if (at < common && a[at] != b[at]) return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]);
  const int order = at < common ? std::memcmp(a.data() + at, b.data() + at, common - at) : 0;
  return order != 0 ? order < 0 : a.size() < b.size();
}

std::string_view ViewOf(const SortedSpill& sort, const SortedSpill::Held& held) {
  return std::string_view(sort.bytes).substr(held.at, held.size);
}

// The held items in order: by their first bytes (as the prefixes give
// them), then the rest (past those bytes when both items hold them all:
// equal prefixes of shorter items may differ in length alone).
void SortHeld(SortedSpill& sort) {
  constexpr size_t kPrefixBytes = sizeof(SortedSpill::Held::prefix);
  std::sort(sort.held.begin(), sort.held.end(), [&sort](const SortedSpill::Held& a, const SortedSpill::Held& b) {
    for (size_t i = 0; i < std::size(a.prefix); ++i)
      if (a.prefix[i] != b.prefix[i]) return a.prefix[i] < b.prefix[i];
    return Less(ViewOf(sort, a), ViewOf(sort, b), a.size >= kPrefixBytes && b.size >= kPrefixBytes ? kPrefixBytes : 0);
  });
}

void Fail(SortedSpill& sort) {
  if (sort.error == 0) sort.error = errno != 0 ? errno : EIO;
}

// Writes the held items, sorted, as a run at the spill file's end.
void WriteRun(SortedSpill& sort) {
  if (sort.held.empty() || sort.error != 0) return;
  if (sort.file == nullptr) {
    if ((sort.file = OpenSpill()) == nullptr) return Fail(sort);
    // stdio's own 4 KiB buffer is a system call every few items (and
    // glibc takes a size only with the buffer itself).
    sort.buffer.resize(kWriteBlock);
    std::setvbuf(sort.file, sort.buffer.data(), _IOFBF, sort.buffer.size());
  }
  SortHeld(sort);
  const long long begin = sort.end;
  for (const SortedSpill::Held& held : sort.held) {
    if (std::fwrite(&held.size, sizeof held.size, 1, sort.file) != 1 ||
        std::fwrite(sort.bytes.data() + held.at, 1, held.size, sort.file) != held.size)
      return Fail(sort);
    sort.end += static_cast<long long>(sizeof held.size + held.size);
  }
  sort.runs.emplace_back(begin, sort.end);
  sort.held.clear();
  sort.bytes.clear();
}

// A run being read back: its next item, and a block of what follows.
struct RunReader {
  long long at, end;
  std::string block;
  size_t used = 0;
  std::string item;
};

bool ReadAt(int fd, char* to, size_t size, long long at) {
  while (size > 0) {
    const ssize_t got = pread(fd, to, size, at);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) errno = EIO;
      return false;
    }
    to += got;
    size -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// `size` more bytes of the run into `to`, from its block (refilled as
// needed); false when the file cannot be read.
bool Take(int fd, RunReader& run, char* to, size_t size) {
  while (size > 0) {
    if (run.used == run.block.size()) {
      const size_t next = static_cast<size_t>(std::min<long long>(kRunBlock, run.end - run.at));
      if (next == 0) return errno = EIO, false;
      run.block.resize(next);
      if (!ReadAt(fd, run.block.data(), next, run.at)) return false;
      run.at += static_cast<long long>(next);
      run.used = 0;
    }
    const size_t part = std::min(size, run.block.size() - run.used);
    std::memcpy(to, run.block.data() + run.used, part);
    run.used += part;
    to += part;
    size -= part;
  }
  return true;
}

// The run's next item into `run.item`; false at its end (`failed` when it
// cannot be read).
bool Advance(int fd, RunReader& run, bool& failed) {
  if (run.at == run.end && run.used == run.block.size()) return false;
  uint32_t size = 0;
  if (!Take(fd, run, reinterpret_cast<char*>(&size), sizeof size)) return !(failed = true);
  run.item.resize(size);
  if (!Take(fd, run, run.item.data(), size)) return !(failed = true);
  return true;
}

}  // namespace

void SortAdd(SortedSpill& sort, std::string_view item) {
  // Room for a run at once: grown by doubling, the buffer would be held
  // twice over while it moves.
  if (sort.bytes.capacity() < kSortBytes) {
    sort.bytes.reserve(kSortBytes + kRunBlock);
    sort.held.reserve(kSortBytes / 256);
  }
  const auto part = [item](size_t at) { return at < item.size() ? PrefixOf(item.substr(at)) : 0; };
  sort.held.push_back({{part(0), part(8), part(16)}, static_cast<uint32_t>(sort.bytes.size()), static_cast<uint32_t>(item.size())});
  sort.bytes.append(item);
  if (sort.bytes.size() + sort.held.size() * sizeof(SortedSpill::Held) >= kSortBytes) WriteRun(sort);
}

bool SortEach(SortedSpill& sort, const std::function<void(std::string_view)>& visit) {
  if (sort.runs.empty()) {  // all of it held
    SortHeld(sort);
    for (const SortedSpill::Held& held : sort.held) visit(ViewOf(sort, held));
    sort.held = {};
    sort.bytes = {};
    return sort.error == 0;
  }
  WriteRun(sort);
  sort.bytes = {};  // what it held is in the runs now
  sort.held = {};
  if (sort.error == 0 && std::fflush(sort.file) != 0) Fail(sort);
  if (sort.error != 0) return false;
  const int fd = fileno(sort.file);
  std::vector<RunReader> runs;
  for (const auto& [begin, end] : sort.runs) runs.push_back({begin, end, {}, 0, {}});
  const auto later = [&runs](size_t a, size_t b) { return Less(runs[b].item, runs[a].item, 0); };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> next(later);
  bool failed = false;
  for (size_t i = 0; i < runs.size(); ++i)
    if (Advance(fd, runs[i], failed)) next.push(i);
  while (!next.empty() && !failed) {
    const size_t i = next.top();
    next.pop();
    visit(runs[i].item);
    if (Advance(fd, runs[i], failed)) next.push(i);
  }
  if (failed) Fail(sort);
  return sort.error == 0;
}

void CloseSortedSpill(SortedSpill& sort) {
  if (sort.file != nullptr) std::fclose(sort.file);
  sort.file = nullptr;
  sort.buffer = {};
  sort.held = {};
  sort.bytes = {};
  sort.runs.clear();
}

std::string BigEndian(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
  return bytes;
}

uint64_t FromBigEndian(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string SortKey(std::string_view key) {
  std::string sortable;
  sortable.reserve(key.size() + 2);
  // Runs without a NUL at once: keys seldom hold one.
  for (size_t at = 0; at < key.size();) {
    const size_t nul = std::min(key.find('\0', at), key.size());
    sortable.append(key, at, nul - at);
    if (nul < key.size()) sortable.append("\0\1", 2);
    at = nul + 1;
  }
  sortable.append(2, '\0');
  return sortable;
}
