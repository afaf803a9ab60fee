// Record files joined: each read once, its records sorted by key in runs
// of bounded size (spilled to anonymous temporary files), the runs merged,
// and one record kept for each file.
#include "merge/merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "paths.h"
#include "record/record.h"

namespace {

// Record text held in memory before a sorted run goes to a temporary file.
constexpr size_t kRunBytes = 64u << 20;

// One record and what decides its place: its file's key (the path's bytes
// in a record that has none), then which of a file's records is kept.
struct Entry {
  std::string key;
  bool ok = false;
  uint32_t file = 0;
  uint64_t line = 0;
  std::string record;
};

// Key order; for one file, the record kept first: an ok over any other,
// else the later file named, else the later line.
bool Before(const Entry& a, const Entry& b) {
  if (const int order = a.key.compare(b.key); order != 0) return order < 0;
  if (a.ok != b.ok) return a.ok;
  if (a.file != b.file) return a.file > b.file;
  return a.line > b.line;
}

template <typename Number>
void PutNumber(FILE* run, Number value) {
  std::fwrite(&value, sizeof value, 1, run);
}

void PutText(FILE* run, const std::string& text) {
  PutNumber<uint64_t>(run, text.size());
  std::fwrite(text.data(), 1, text.size(), run);
}

bool GetText(FILE* run, std::string& text) {
  uint64_t size = 0;
  if (std::fread(&size, sizeof size, 1, run) != 1) return false;
  text.resize(size);
  return std::fread(text.data(), 1, size, run) == size;
}

bool GetEntry(FILE* run, Entry& entry) {
  uint8_t ok = 0;
  if (!GetText(run, entry.key) || std::fread(&ok, 1, 1, run) != 1 ||
      std::fread(&entry.file, sizeof entry.file, 1, run) != 1 ||
      std::fread(&entry.line, sizeof entry.line, 1, run) != 1 || !GetText(run, entry.record))
    return false;
  entry.ok = ok != 0;
  return true;
}

// A record's path and key, and the file it was read from.
struct KeyedIn {
  KeyedPath keyed;
  uint32_t file;
};

// The records read so far, and the sorted runs already spilled.
struct Sorter {
  std::vector<KeyedIn> keyed;  // every record's, to find runs that keyed one path apart
  std::vector<Entry> held;
  size_t heldBytes = 0;
  std::vector<std::unique_ptr<FILE, decltype(&std::fclose)>> runs;
  int error = 0;  // errno of a failed temporary file
};

void Spill(Sorter& sorter) {
  std::sort(sorter.held.begin(), sorter.held.end(), Before);
  FILE* run = OpenSpill();
  if (run == nullptr) {
    sorter.error = errno;
    return;
  }
  for (const Entry& entry : sorter.held) {
    PutText(run, entry.key);
    PutNumber<uint8_t>(run, entry.ok ? 1 : 0);
    PutNumber(run, entry.file);
    PutNumber(run, entry.line);
    PutText(run, entry.record);
  }
  if (std::fflush(run) != 0 || std::ferror(run) != 0 || std::fseek(run, 0, SEEK_SET) != 0) sorter.error = errno;
  sorter.runs.emplace_back(run, &std::fclose);
  sorter.held.clear();
  sorter.heldBytes = 0;
}

void Hold(Sorter& sorter, Entry entry) {
  sorter.heldBytes += entry.key.size() + entry.record.size() + sizeof entry;
  sorter.held.push_back(std::move(entry));
  if (sorter.heldBytes >= kRunBytes && sorter.error == 0) Spill(sorter);
}

// Reads one record file into the sorter; false after one line on `err`.
bool ReadRecordFile(const std::string& name, uint32_t index, Sorter& sorter, FILE* err) {
  uint64_t line = 0;
  return ScanRecordFile(
      name, "refusing to merge it", CutLine::kRefuse, Json::object(),
      [&](const Json& record, std::string_view text) {
        KeyedPath keyed;
        if (RecordedKeyedPath(record, keyed)) sorter.keyed.push_back(KeyedIn{keyed, index});
        Hold(sorter, Entry{RecordedKey(record), TextMember(record, "status", "") == "ok", index, ++line,
                           std::string(text)});
      },
      err);
}

// Whether the files read keep a path under keys apart (see KeyedApart),
// said in one line on `err`.
bool KeyedApartIn(std::vector<KeyedIn>& keyed, const std::vector<std::string>& names, FILE* err) {
  std::sort(keyed.begin(), keyed.end(), [](const KeyedIn& a, const KeyedIn& b) {
    return a.keyed.path != b.keyed.path ? a.keyed.path < b.keyed.path : a.keyed.key < b.keyed.key;
  });
  for (size_t first = 0, end = 0; first < keyed.size(); first = end) {
    // One path: the first of its records whose key is below a root stands
    // for them (any, when the path is absolute).
    size_t standing = keyed.size();
    for (end = first; end < keyed.size() && keyed[end].keyed.path == keyed[first].keyed.path; ++end) {
      const KeyedIn& entry = keyed[end];
      if (standing == keyed.size()) {
        if (entry.keyed.pathAbsolute || entry.keyed.keyBelowRoot) standing = end;
        continue;
      }
      if (!KeyedApart(keyed[standing].keyed, entry.keyed)) continue;
      const std::string& a = names[std::min(keyed[standing].file, entry.file)];
      const std::string& b = names[std::max(keyed[standing].file, entry.file)];
      const std::string which = a == b ? "'" + a + "' records" : "'" + a + "' and '" + b + "' record";
      std::fprintf(err, "model-inspect: %s one path under different keys: the runs named the collection's root apart "
                   "(name it the same way: the same folder, or the same --root); refusing to merge\n",
                   TerminalText(which).c_str());
      return true;
    }
  }
  keyed.clear();
  keyed.shrink_to_fit();
  return false;
}

// Writes the kept record of each file, in key order; the files that had
// more than one record are counted in `repeated`.
void WriteKept(Sorter& sorter, FILE* out, unsigned long long& repeated) {
  const auto later = [](const std::pair<Entry, size_t>& a, const std::pair<Entry, size_t>& b) {
    return Before(b.first, a.first);
  };
  std::priority_queue<std::pair<Entry, size_t>, std::vector<std::pair<Entry, size_t>>, decltype(later)> next(later);
  for (size_t i = 0; i < sorter.runs.size(); ++i) {
    Entry entry;
    if (GetEntry(sorter.runs[i].get(), entry)) next.emplace(std::move(entry), i);
  }
  std::string last;
  bool any = false, counted = false;
  while (!next.empty()) {
    auto [entry, run] = next.top();
    next.pop();
    if (any && entry.key == last) {
      if (!counted) ++repeated;
      counted = true;
    } else {
      std::fwrite(entry.record.data(), 1, entry.record.size(), out);
      std::fputc('\n', out);
      last = entry.key;
      any = true;
      counted = false;
    }
    Entry following;
    if (GetEntry(sorter.runs[run].get(), following)) next.emplace(std::move(following), run);
  }
}

// Where the merge goes: a temporary file beside -o, renamed onto it when
// whole, or standard output. Null after one line on `err`.
FILE* OpenMergeOutput(const std::string& path, FILE* out, TemporaryFile& temporary, FILE* err) {
  if (path.empty()) return out;
  if (!MayReplace(path, RecordStart())) {
    std::fprintf(err, "model-inspect: '%s' is not a file of this tool's records; refusing to write the merge over it\n",
                 TerminalText(path).c_str());
    return nullptr;
  }
  if (CreateTemporaryBeside(path, temporary)) return temporary.file;
  std::fprintf(err, "model-inspect: cannot write '%s': %s\n", TerminalText(path).c_str(), std::strerror(errno));
  return nullptr;
}

}  // namespace

int RunMerge(const Options& options, FILE* out, FILE* err) {
  Sorter sorter;
  for (size_t i = 0; i < options.mergeInputs.size(); ++i)
    if (!ReadRecordFile(options.mergeInputs[i], static_cast<uint32_t>(i), sorter, err)) return kExitUsage;
  if (KeyedApartIn(sorter.keyed, options.mergeInputs, err)) return kExitUsage;
  if (sorter.error == 0 && (!sorter.held.empty() || sorter.runs.empty())) Spill(sorter);
  if (sorter.error != 0) {
    std::fprintf(err, "model-inspect: cannot sort the records in a temporary file in '%s' (TMPDIR): %s\n",
                 TerminalText(SpillFolder()).c_str(), std::strerror(sorter.error));
    return kExitUsage;
  }
  const std::string& path = options.batch.outputFile;
  TemporaryFile temporary;
  FILE* target = OpenMergeOutput(path, out, temporary, err);
  if (target == nullptr) return kExitUsage;
  unsigned long long repeated = 0;
  WriteKept(sorter, target, repeated);
  errno = 0;
  bool written = std::fflush(target) == 0 && std::ferror(target) == 0;
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  if (target != out) {
    error = PutInPlace(temporary, path, error);
    written = error == 0;
  }
  if (!written) {
    std::fprintf(err, "model-inspect: error writing %s: %s\n",
                 path.empty() ? "standard output" : ("'" + TerminalText(path) + "'").c_str(), std::strerror(error));
    return kExitUsage;
  }
  if (repeated != 0)
    std::fprintf(err, "model-inspect: %llu %s more than one record; one kept for each (an ok over any other, else "
                 "the later)\n", repeated, repeated == 1 ? "file had" : "files had");
  return 0;
}
