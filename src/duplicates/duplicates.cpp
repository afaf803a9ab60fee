// Duplicate groups, sorted in bounded memory (spill_sort.h): the records
// by file, to keep one of each; the kept copies by each kind of hash, runs
// of equal hashes made groups (their files' text kept aside); the groups
// by waste.
#include "duplicates/duplicates.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "duplicates/copies.h"
#include "paths.h"
#include "record/record.h"
#include "spill_sort.h"

namespace {

using Hash = DuplicateCopy::Hash;

// The sorts' entries, native bytes (a spill lives and dies with the run):
// numbers as they are in memory, a text as its size (4 bytes) and bytes.
template <typename Number>
void Put(std::string& entry, Number value) {
  entry.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutText(std::string& entry, std::string_view text) {
  Put(entry, static_cast<uint32_t>(text.size()));
  entry.append(text);
}

template <typename Number>
Number Get(std::string_view entry, size_t& at) {
  Number value;
  std::memcpy(&value, entry.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

std::string_view GetText(std::string_view entry, size_t& at) {
  const uint32_t size = Get<uint32_t>(entry, at);
  at += size;
  return entry.substr(at - size, size);
}

// -1, 0 or 1 as `a` sorts before, with or after `b`, byte by byte.
int Compare(std::string_view a, std::string_view b) { return a.compare(b) < 0 ? -1 : a == b ? 0 : 1; }

// A record of a file: its key, its path, whether it is ok, its place in
// the reading (which of a file's records is kept: an ok over any other,
// else the later), and its copy's sizes and hashes.
std::string FileEntry(const std::string& key, const DuplicateCopy& copy, bool ok, uint64_t read) {
  std::string entry;
  PutText(entry, key);
  PutText(entry, copy.path);
  Put<uint8_t>(entry, ok ? 1 : 0);
  Put(entry, read);
  Put(entry, copy.modelBytes);
  Put(entry, copy.setBytes);
  for (size_t kind = 0; kind < kDuplicateKindCount; ++kind) {
    Put<uint8_t>(entry, copy.has[kind] ? 1 : 0);
    entry.append(reinterpret_cast<const char*>(copy.hashes[kind].data()), copy.hashes[kind].size());
  }
  return entry;
}

// By key, then path, then the record kept first.
bool FileBefore(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  if (const int key = Compare(GetText(a, i), GetText(b, j)); key != 0) return key < 0;
  if (const int path = Compare(GetText(a, i), GetText(b, j)); path != 0) return path < 0;
  const uint8_t okA = Get<uint8_t>(a, i), okB = Get<uint8_t>(b, j);
  if (okA != okB) return okA > okB;
  return Get<uint64_t>(a, i) > Get<uint64_t>(b, j);
}

// A copy under one kind of hash: the kind and the hash (the first 17
// bytes, ordered as their groups are made), its path, its number among
// the copies (for one path under two keys) and the bytes it counts.
constexpr size_t kHeadBytes = 1 + sizeof(Hash);

std::string CopyEntry(size_t kind, const Hash& hash, std::string_view path, uint64_t copy, long long bytes) {
  std::string entry;
  Put<uint8_t>(entry, static_cast<uint8_t>(kind));
  entry.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  PutText(entry, path);
  Put(entry, copy);
  Put(entry, bytes);
  return entry;
}

bool CopyBefore(std::string_view a, std::string_view b) {
  if (const int head = a.compare(0, kHeadBytes, b, 0, kHeadBytes); head != 0) return head < 0;
  size_t i = kHeadBytes, j = kHeadBytes;
  if (const int path = Compare(GetText(a, i), GetText(b, j)); path != 0) return path < 0;
  return Get<uint64_t>(a, i) < Get<uint64_t>(b, j);
}

// A group: its waste, its kind and hash, its count, and where the text of
// its files is kept.
std::string GroupEntry(unsigned long long wasted, std::string_view head, uint64_t count, uint64_t offset,
                       uint64_t size) {
  std::string entry;
  Put(entry, wasted);
  entry.append(head);
  Put(entry, count);
  Put(entry, offset);
  Put(entry, size);
  return entry;
}

// The most bytes wasted first, then by kind and hash.
bool GroupBefore(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  const auto wastedA = Get<unsigned long long>(a, i), wastedB = Get<unsigned long long>(b, j);
  if (wastedA != wastedB) return wastedA > wastedB;
  return a.compare(i, kHeadBytes, b, j, kHeadBytes) < 0;
}

// Every file's copy, one a key and path: an ok record over any other, else
// the later. Two paths of one key (runs over two folders of one name, or a
// collection moved) stay two copies: a copy is never lost to another.
bool ReadFiles(const std::vector<std::string>& names, SpillSort& files, std::string& said) {
  uint64_t read = 0;
  for (const std::string& name : names) {
    const bool whole = ScanRecordFile(
        name, "refusing to read it", CutLine::kNote, {{"content", true}, {"files", true}},
        [&](const Json& record, std::string_view) {
          if (files.error != 0) return;  // a spill failed: the run ends after the files are read
          SortAdd(files, FileEntry(RecordedKey(record), DuplicateCopyOf(record),
                                   TextMember(record, "status", "") == "ok", read++));
        },
        said);
    if (!whole) return false;
  }
  return true;
}

// The copy kept of each file, under each of its hashes, into `copies`.
void AddCopies(SpillSort& files, SpillSort& copies) {
  std::string lastKey, lastPath;
  uint64_t count = 0;
  std::string_view entry;
  while (SortNext(files, entry)) {
    size_t at = 0;
    const std::string_view key = GetText(entry, at), path = GetText(entry, at);
    if (count > 0 && key == lastKey && path == lastPath) continue;
    lastKey = key;
    lastPath = path;
    at += 1 + sizeof(uint64_t);
    const long long bytes[] = {Get<long long>(entry, at), Get<long long>(entry, at)};
    for (size_t kind = 0; kind < kDuplicateKindCount; ++kind, at += sizeof(Hash)) {
      if (Get<uint8_t>(entry, at) == 0) continue;
      Hash hash;
      std::memcpy(hash.data(), entry.data() + at, hash.size());
      SortAdd(copies, CopyEntry(kind, hash, path, count, bytes[kind == 0 ? 0 : 1]));
    }
    ++count;
  }
}

// A file's part of its group's line: `{"path":...,"format":...,
// "size_bytes":...}` after a comma when it is not the first, or
// "  <size>  <path>\n" as text.
std::string FileText(std::string_view path, long long bytes, bool first, bool asText) {
  if (asText) return "  " + std::to_string(bytes) + "  " + std::string(path) + "\n";
  Json file = PathSection(std::string(path));
  file["format"] = ExtensionOf(std::string(path));
  file["size_bytes"] = bytes;
  return (first ? "" : ",") + DumpRecord(file);
}

// The group being gathered: the copies of one kind and hash so far.
struct Gathered {
  std::string head;  // kind and hash
  std::string firstPath;
  long long firstBytes = 0;
  uint64_t count = 0;
  long long sum = 0, least = 0;
  uint64_t offset = 0;
};

void CloseGroup(const Gathered& group, const SpillBytes& texts, SpillSort& groups) {
  if (group.count < 2) return;
  SortAdd(groups, GroupEntry(static_cast<unsigned long long>(group.sum - group.least), group.head, group.count,
                             group.offset, texts.size - group.offset));
}

// Runs of copies of one kind and hash, two or more, made groups: their
// files' text into `texts`, their entries into `groups`.
void GatherGroups(SpillSort& copies, bool asText, SpillBytes& texts, SpillSort& groups) {
  Gathered group;
  std::string_view entry;
  while (SortNext(copies, entry)) {
    size_t at = kHeadBytes;
    const std::string_view path = GetText(entry, at);
    at += sizeof(uint64_t);
    const long long bytes = Get<long long>(entry, at);
    if (group.count == 0 || entry.compare(0, kHeadBytes, group.head) != 0) {
      CloseGroup(group, texts, groups);
      group = Gathered{std::string(entry.substr(0, kHeadBytes)), std::string(path), bytes, 1, bytes, bytes, 0};
      continue;
    }
    if (group.count == 1) {
      group.offset = texts.size;
      BytesAppend(texts, FileText(group.firstPath, group.firstBytes, true, asText));
    }
    BytesAppend(texts, FileText(path, bytes, false, asText));
    ++group.count;
    group.sum += bytes;
    group.least = std::min(group.least, bytes);
  }
  CloseGroup(group, texts, groups);
}

// Each group in order: its line (`{"kind":...,"files":[` then its files'
// text, then `]}`) or its heading and its files' lines as text.
bool WriteGroups(SpillSort& groups, SpillBytes& texts, bool asText, FILE* out) {
  std::string_view entry;
  while (SortNext(groups, entry)) {
    size_t at = 0;
    const auto wasted = Get<unsigned long long>(entry, at);
    const size_t kind = Get<uint8_t>(entry, at);
    Hash hash;
    std::memcpy(hash.data(), entry.data() + at, hash.size());
    at += hash.size();
    const auto count = Get<uint64_t>(entry, at), offset = Get<uint64_t>(entry, at), size = Get<uint64_t>(entry, at);
    std::string head;
    if (asText) {
      head = std::string(kDuplicateKinds[kind]) + " " + DuplicateHashText(hash) + ": " + std::to_string(count) +
             " files, " + std::to_string(wasted) + " bytes wasted\n";
    } else {
      head = DumpRecord({{"kind", kDuplicateKinds[kind]},
                         {"hash", DuplicateHashText(hash)},
                         {"count", count},
                         {"wasted_bytes", wasted},
                         {"files", Json::array()}});
      head.resize(head.size() - 2);  // "]}"
    }
    std::fputs(head.c_str(), out);
    if (!BytesCopy(texts, offset, size, out)) return false;
    if (!asText) std::fputs("]}\n", out);
  }
  return groups.error == 0;
}

// The one line of a spill that failed, in `said`; false.
bool SpillFailed(int error, std::string& said) {
  said += "model-inspect: cannot sort the records in a temporary file in '" + TerminalText(SpillFolder()) +
          "' (TMPDIR): " + std::strerror(error) + "\n";
  return false;
}

// Every file's copy of the records of `names` into `files`; false with
// the line that says why in `said`, which gets the reader's notes too.
bool SpillFiles(const std::vector<std::string>& names, SpillSort& files, std::string& said) {
  if (!SortOpenSpill(files)) return SpillFailed(files.error, said);
  if (!ReadFiles(names, files, said)) return false;
  if (!SortFinish(files)) return SpillFailed(files.error, said);
  return true;
}

// The duplicates among `files` written on `out`; false with the line that
// says why in `said`.
bool WriteDuplicates(SpillSort& files, bool asText, FILE* out, std::string& said) {
  SpillSort copies(CopyBefore), groups(GroupBefore);
  SpillBytes texts;
  AddCopies(files, copies);
  if (files.error != 0) return SpillFailed(files.error, said);
  files = SpillSort(FileBefore);
  if (!SortFinish(copies)) return SpillFailed(copies.error, said);
  GatherGroups(copies, asText, texts, groups);
  if (copies.error != 0 || texts.error != 0) return SpillFailed(copies.error != 0 ? copies.error : texts.error, said);
  copies = SpillSort(CopyBefore);
  if (!SortFinish(groups)) return SpillFailed(groups.error, said);
  if (!WriteGroups(groups, texts, asText, out))
    return SpillFailed(groups.error != 0 ? groups.error : texts.error, said);
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    said += std::string("model-inspect: error writing standard output: ") + std::strerror(errno) + "\n";
    return false;
  }
  return true;
}

}  // namespace

// The readers' notes are printed before the first group is written, as
// they were said.
bool RunDuplicates(const std::vector<std::string>& names, bool asText, FILE* out, FILE* err) {
  SpillSort files(FileBefore);
  std::string said;
  bool ok = SpillFiles(names, files, said);
  std::fputs(said.c_str(), err);
  said.clear();
  ok = ok && WriteDuplicates(files, asText, out, said);
  std::fputs(said.c_str(), err);
  return ok;
}
