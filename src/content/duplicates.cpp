// Duplicate groups: the records' content hashes held in memory, sorted by
// each kind of hash, runs of equal hashes made groups.
#include "content/duplicates.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "paths.h"
#include "record/record.h"

namespace {

using Hash = DuplicateCopy::Hash;

// Checks the text length before decoding: 32 hex digits make 16 bytes, exactly what the copy into
// `hash` takes. On false `hash` is left as it was, so callers must go by the result and not by the
// value.
bool ReadHash(const Json& value, Hash& hash) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 32) return false;
  std::string bytes;
  if (!BytesFromHex(value.get<std::string>(), bytes)) return false;
  std::memcpy(hash.data(), bytes.data(), hash.size());
  return true;
}

// Every file's copy, one a key and path: an ok record over any other, else
// the later. Two paths of one key (runs over two folders of one name, or a
// collection moved) stay two copies: a copy is never lost to another.
bool ReadCopies(const std::vector<std::string>& names, std::vector<DuplicateCopy>& copies, FILE* err) {
  // Maps a file's key and path, hashed together, to its index in `copies`; `ok` runs parallel to
  // `copies` and must grow with it.
  std::unordered_map<uint64_t, size_t> byFile;
  std::vector<bool> ok;
  for (const std::string& name : names) {
    const bool read = ScanRecordFile(
        name, "refusing to read it", CutLine::kNote, {{"content", true}, {"files", true}},
        [&](const Json& record, std::string_view) {
          const bool isOk = TextMember(record, "status", "") == "ok";
          const std::string path = RecordedPath(record);
          // The zero byte keeps key and path apart: without it "ab" with "c" and "a" with "bc"
          // would hash alike. `copies.size()` is the index a new copy is about to get; for a file
          // already seen, the index stored earlier stands.
          const auto [at, added] =
              byFile.try_emplace(PathHash(RecordedKey(record) + '\0' + path), copies.size());
          if (added) {
            copies.push_back(DuplicateCopyOf(record));
            ok.push_back(isOk);
          } else if (isOk || !ok[at->second]) {
            // Only a record that is not ok, meeting an ok one, is dropped. Failed then ok, ok then
            // ok, and failed then failed all take the later, in the same slot, so stored indexes
            // stay right.
            copies[at->second] = DuplicateCopyOf(record);
            ok[at->second] = isOk;
          }
        },
        err);
    if (!read) return false;
  }
  return true;
}

// `group.copies` holds indexes, so `copies` must be the very list the group was made from,
// unchanged since.
Json GroupJson(const std::vector<DuplicateCopy>& copies, const DuplicateGroup& group) {
  Json files = Json::array();
  for (const size_t i : group.copies) {
    const DuplicateCopy& copy = copies[i];
    Json file = PathSection(copy.path);
    file["format"] = ExtensionOf(copy.path);
    file["size_bytes"] = DuplicateBytes(copy, group.kind);
    files.push_back(std::move(file));
  }
  return {{"kind", kDuplicateKinds[group.kind]},
          {"hash", DuplicateHashText(group.hash)},
          {"count", group.copies.size()},
          {"wasted_bytes", group.wasted},
          {"files", std::move(files)}};
}

// "bytes 0123...: 3 files, 88 bytes wasted", then a line a file: its size
// and its path.
std::string GroupText(const std::vector<DuplicateCopy>& copies, const DuplicateGroup& group) {
  std::string text = std::string(kDuplicateKinds[group.kind]) + " " + DuplicateHashText(group.hash) + ": " +
                     std::to_string(group.copies.size()) + " files, " + std::to_string(group.wasted) +
                     " bytes wasted\n";
  for (const size_t i : group.copies)
    text += "  " + std::to_string(DuplicateBytes(copies[i], group.kind)) + "  " + copies[i].path + "\n";
  return text;
}

}  // namespace

DuplicateCopy DuplicateCopyOf(const Json& record) {
  DuplicateCopy copy;
  copy.path = RecordedPath(record);
  const Json& content = Member(record, "content");
  // In the order of kDuplicateKinds, since one `kind` indexes both lists; DuplicateBytes also
  // counts on kind 0 being the model's bytes.
  const char* members[] = {"model_hash", "set_hash", "geometry"};
  // A hash that is absent or malformed leaves `has` false, which keeps the copy out of groups of
  // that kind alone.
  for (size_t kind = 0; kind < kDuplicateKindCount; ++kind)
    copy.has[kind] = ReadHash(Member(content, members[kind]), copy.hashes[kind]);
  const Json& size = Member(Member(record, "input"), "size_bytes");
  copy.modelBytes = size.is_number_integer() ? size.get<long long>() : 0;
  for (const Json& file : Member(record, "files")) {
    const Json& bytes = Member(file, "size_bytes");
    // A file not found, or without a whole-number size, adds nothing to the set's bytes.
    if (Member(file, "found") == true && bytes.is_number_integer()) copy.setBytes += bytes.get<long long>();
  }
  return copy;
}

long long DuplicateBytes(const DuplicateCopy& copy, size_t kind) { return kind == 0 ? copy.modelBytes : copy.setBytes; }

// Works one kind at a time, so the same files can appear in up to three groups, and waste must not
// be summed across kinds.
std::vector<DuplicateGroup> DuplicateGroups(const std::vector<DuplicateCopy>& copies) {
  std::vector<DuplicateGroup> groups;
  std::vector<size_t> order;
  for (size_t kind = 0; kind < kDuplicateKindCount; ++kind) {
    order.clear();
    for (size_t i = 0; i < copies.size(); ++i)
      if (copies[i].has[kind]) order.push_back(i);
    // Puts equal hashes side by side for the scan below; the path as second key gives each group
    // its path order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (copies[a].hashes[kind] != copies[b].hashes[kind]) return copies[a].hashes[kind] < copies[b].hashes[kind];
      return copies[a].path < copies[b].path;
    });
    // Each pass takes one run [first, end). Hashes A A B C C C give [0, 2), [2, 3) and [3, 6); the
    // middle one, a single copy, makes no group.
    for (size_t first = 0, end = 0; first < order.size(); first = end) {
      for (end = first + 1; end < order.size() && copies[order[end]].hashes[kind] == copies[order[first]].hashes[kind];)
        ++end;
      if (end - first < 2) continue;
      DuplicateGroup group{kind, copies[order[first]].hashes[kind],
                           {order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(end)},
                           0};
      // -1 means no size seen yet, as 0 is a real value here.
      long long sum = 0, least = -1;
      for (const size_t i : group.copies) {
        const long long bytes = DuplicateBytes(copies[i], kind);
        sum += bytes;
        least = least < 0 ? bytes : std::min(least, bytes);
      }
      // One copy has to stay, and the smallest is counted as that one: sizes 40, 44 and 48 sum to
      // 132 and waste 92.
      group.wasted = static_cast<unsigned long long>(sum - least);
      groups.push_back(std::move(group));
    }
  }
  // Kind and then hash settle ties, so the order of groups does not depend on the order records
  // were read.
  std::sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.wasted != b.wasted) return a.wasted > b.wasted;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.hash < b.hash;
  });
  return groups;
}

std::string DuplicateHashText(const Hash& hash) { return HexBytes(std::string(hash.begin(), hash.end())); }

int RunDuplicates(const Options& options, FILE* out, FILE* err) {
  std::vector<DuplicateCopy> copies;
  // All inputs are read before the first group is written, so a refused file leaves the output
  // empty.
  if (!ReadCopies(options.mergeInputs, copies, err)) return kExitUsage;
  for (const DuplicateGroup& group : DuplicateGroups(copies)) {
    if (options.format == OutputFormat::kText) {
      std::fputs(GroupText(copies, group).c_str(), out);
    } else {
      std::fputs(DumpRecord(GroupJson(copies, group)).c_str(), out);
      std::fputc('\n', out);
    }
  }
  // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
  // that failed earlier in the loop.
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    std::fprintf(err, "model-inspect: error writing standard output: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  return 0;
}
