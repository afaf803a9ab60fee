// Record files joined: each read once and checked to be comparable with
// the first record read, its records sorted by key in runs of bounded size
// (spilled to unnamed files in TMPDIR), the runs merged in passes the
// descriptors allow, one record kept for each file, and the files checked
// against the list or the shard count the runs were given.
#include "merge/merge.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "merge/runs.h"
#include "paths.h"
#include "record/record.h"

namespace {

// Record text held in memory before a sorted run is spilled; and of the
// paths' and keys' hashes, 24 bytes a record.
constexpr size_t kRunBytes = 64u << 20;
constexpr size_t kKeyedRunBytes = 32u << 20;
// The keys a line of a fault names.
constexpr size_t kKeysShown = 3;

// One record, or a key the list expects, and what decides its place: its
// file's key (the path's bytes in a record that has none), a listed key
// before the records of it, then which of a file's records is kept.
struct Entry {
  std::string key;
  bool listed = false;  // a key of --expect: no record
  bool ok = false;
  uint32_t file = 0;
  uint64_t line = 0;
  uint32_t shard = 0;  // of --expect-shards N: the record's shard, 1 to N; 0: none, or of another count
  std::string record;

  // Key order; for one file, the record kept first: an ok over any other,
  // else the later file named, else the later line.
  static bool Before(const Entry& a, const Entry& b) {
    if (const int order = a.key.compare(b.key); order != 0) return order < 0;
    if (a.listed != b.listed) return a.listed;
    if (a.ok != b.ok) return a.ok;
    if (a.file != b.file) return a.file > b.file;
    return a.line > b.line;
  }
  size_t Bytes() const { return key.size() + record.size() + sizeof *this; }
  void Put(FILE* run) const {
    PutText(run, key);
    PutNumber<uint8_t>(run, static_cast<uint8_t>((listed ? 2 : 0) | (ok ? 1 : 0)));
    PutNumber(run, file);
    PutNumber(run, line);
    PutNumber(run, shard);
    PutText(run, record);
  }
  bool Get(FILE* run) {
    uint8_t flags = 0;
    if (!GetText(run, key) || !GetNumber(run, flags) || !GetNumber(run, file) || !GetNumber(run, line) ||
        !GetNumber(run, shard) || !GetText(run, record))
      return false;
    listed = (flags & 2) != 0;
    ok = (flags & 1) != 0;
    return true;
  }
  static void PutText(FILE* run, const std::string& text) {
    PutNumber<uint64_t>(run, text.size());
    std::fwrite(text.data(), 1, text.size(), run);
  }
  static bool GetText(FILE* run, std::string& text) {
    uint64_t size = 0;
    if (!GetNumber(run, size)) return false;
    text.resize(size);
    return std::fread(text.data(), 1, size, run) == size;
  }
};

// A record's path and key (hashed), and the file it was read from, in the
// order that brings one path's records together.
struct KeyedIn {
  KeyedPath keyed;
  uint32_t file = 0;

  static bool Before(const KeyedIn& a, const KeyedIn& b) {
    if (a.keyed.path != b.keyed.path) return a.keyed.path < b.keyed.path;
    if (a.keyed.key != b.keyed.key) return a.keyed.key < b.keyed.key;
    return a.file < b.file;
  }
  size_t Bytes() const { return sizeof *this; }
  void Put(FILE* run) const { std::fwrite(this, sizeof *this, 1, run); }
  bool Get(FILE* run) { return std::fread(this, sizeof *this, 1, run) == 1; }
};

// What must agree between records for them to be joined: a record of
// another tool or library version, another post-processing, or keys made
// another way would say other things of the same file. An absent member is
// a value of its own (records made before it was written).
struct Trait {
  const char* name;
  const Json& (*of)(const Json& record);
};
const Json& ToolVersionOf(const Json& r) { return Member(Member(r, "tool"), "version"); }
const Json& LibraryVersionOf(const Json& r) { return Member(Member(r, "library"), "version"); }
const Json& PresetOf(const Json& r) { return Member(Member(r, "postprocess"), "preset"); }
const Json& FlagsOf(const Json& r) { return Member(Member(r, "postprocess"), "flags"); }
const Json& RootingOf(const Json& r) { return Member(Member(r, "input"), "key_rooting"); }
const Json& ShardOf(const Json& r) { return Member(Member(r, "input"), "shard"); }
const Json& SchemeOf(const Json& r) { return Member(ShardOf(r), "scheme"); }
constexpr Trait kTraits[] = {
    {"tool.version", ToolVersionOf},         {"library.version", LibraryVersionOf},
    {"postprocess.preset", PresetOf},        {"postprocess.flags", FlagsOf},
    {"input.key_rooting", RootingOf},
};
const Trait kScheme{"input.shard.scheme", SchemeOf};

// The members read of each record, beside those every reader builds.
RecordParts MergedParts() {
  return {{"library", true}, {"postprocess", {{"preset", true}, {"flags", true}}}};
}

// Where a record came from, for messages.
struct Origin {
  uint32_t file = 0;
  uint64_t line = 0;
};

// The first few keys of a kind of fault, and how many there are.
struct Fault {
  unsigned long long count = 0;
  std::vector<std::string> keys;
  void Add(const std::string& key) {
    if (count++ < kKeysShown) keys.push_back(key);
  }
};

// The merge under way.
struct Merge {
  Merge(const Options& given, FILE* errors) : options(given), err(errors) {}
  const Options& options;
  FILE* err;
  unsigned fanIn = 2;
  RunSorter<Entry> records;
  RunSorter<KeyedIn> keyed;
  bool compared = false;  // the first record's traits are in `first`
  Json first;             // its TraitsRecord
  Origin firstAt;
  Json firstScheme;  // the first record's with a shard scheme; null: none yet
  Origin schemeAt;
  bool refused = false;  // a line said why
  bool listed = false;  // --expect's keys are among the records
  std::vector<bool> shardsSeen;  // with --expect-shards N: 1 to N
  Fault noShard;                 // records of no shard of N
};

std::string Shown(const Json& value) { return value.is_null() ? "absent" : TerminalText(value.dump()); }

// Refuses the merge with one line: the two records' files and lines, and
// what they differ in.
void Differ(Merge& merge, const Trait& trait, const Json& earlier, Origin at, const Json& later, Origin now) {
  const std::vector<std::string>& names = merge.options.mergeInputs;
  std::fprintf(merge.err,
               "model-inspect: line %llu of '%s' and line %llu of '%s' differ in %s (%s and %s): their records are "
               "not comparable; refusing to merge\n",
               static_cast<unsigned long long>(at.line), TerminalText(names[at.file]).c_str(),
               static_cast<unsigned long long>(now.line), TerminalText(names[now.file]).c_str(), trait.name,
               Shown(earlier).c_str(), Shown(later).c_str());
  merge.refused = true;
}

// The members the traits are read from, as a record small enough to keep:
// its tool, library, post-processing and the input's key rooting.
Json TraitsRecord(const Json& record) {
  return {{"tool", Member(record, "tool")}, {"library", Member(record, "library")},
          {"postprocess", Member(record, "postprocess")},
          {"input", {{"key_rooting", Member(Member(record, "input"), "key_rooting")}}}};
}

// Whether `record` agrees with the first record on every trait; one line
// when it does not. The members that hold the traits are compared whole
// first (a record is made of the parts read, so they hold nothing else
// that a record of this tool may differ in), each trait only when they differ.
bool Comparable(Merge& merge, const Json& record, Origin at) {
  const Json& input = Member(record, "input");
  if (!merge.compared) {
    merge.first = TraitsRecord(record);
    merge.firstAt = at;
    merge.compared = true;
  }
  const Json& first = merge.first;
  if (Member(record, "tool") != first["tool"] || Member(record, "library") != first["library"] ||
      Member(record, "postprocess") != first["postprocess"] || Member(input, "key_rooting") != first["input"]["key_rooting"]) {
    for (const Trait& trait : kTraits) {
      if (trait.of(record) == trait.of(first)) continue;
      Differ(merge, trait, trait.of(first), merge.firstAt, trait.of(record), at);
      return false;
    }
  }
  // Shards made by different schemes split the keys differently: the
  // scheme is compared where both records name one.
  const Json& scheme = Member(Member(input, "shard"), "scheme");
  if (scheme.is_null()) return true;
  if (merge.firstScheme.is_null()) {
    merge.firstScheme = scheme;
    merge.schemeAt = at;
  }
  if (scheme == merge.firstScheme) return true;
  Differ(merge, kScheme, merge.firstScheme, merge.schemeAt, scheme, at);
  return false;
}

// The record's shard of --expect-shards N, 1 to N; 0 when it names none of N.
uint32_t ShardIndex(const Merge& merge, const Json& record) {
  const unsigned count = merge.options.mergeExpectShards;
  const Json& shard = ShardOf(record);
  const Json& index = Member(shard, "index");
  if (count == 0 || Member(shard, "count") != count || !index.is_number_unsigned()) return 0;
  const uint64_t k = index.get<uint64_t>();
  return k >= 1 && k <= count ? static_cast<uint32_t>(k) : 0;
}

// The runs spilled by both sorters stay within the descriptors: when
// there would be more, the smallest runs of the sorter with more are
// merged into one.
void Balance(Merge& merge) {
  for (size_t open; (open = merge.records.runs.size() + merge.keyed.runs.size()) > merge.fanIn &&
                    merge.records.error == 0 && merge.keyed.error == 0;) {
    const size_t fold = std::min<size_t>(open - merge.fanIn + 1, merge.fanIn);
    if (merge.records.runs.size() >= merge.keyed.runs.size())
      FoldRuns(merge.records, fold);
    else
      FoldRuns(merge.keyed, fold);
  }
}

// Reads one record file into the sorters; false after one line on `err`.
bool ReadRecordFile(Merge& merge, uint32_t index) {
  uint64_t line = 0;
  const bool read = ScanRecordFile(
      merge.options.mergeInputs[index], "refusing to merge it", CutLine::kRefuse, MergedParts(),
      [&](const Json& record, std::string_view text) {
        // Every line of a file the merge reads is a record: the count is its line.
        const Origin at{index, ++line};
        if (merge.refused || merge.records.error != 0 || !Comparable(merge, record, at)) return;
        const Json& status = Member(record, "status");  // text: the reader made sure
        Entry entry{RecordedKey(record), false, status.get_ref<const std::string&>() == "ok", index, line,
                    ShardIndex(merge, record), std::string(text)};
        if (Member(Member(record, "input"), "key").is_string())
          Hold(merge.keyed, KeyedIn{KeyedPathOf(RecordedPath(record), entry.key), index});
        if (merge.options.mergeExpectShards != 0) {
          if (entry.shard == 0) merge.noShard.Add(entry.key);
          else merge.shardsSeen[entry.shard] = true;
        }
        Hold(merge.records, std::move(entry));
        Balance(merge);
      },
      merge.err);
  return read && !merge.refused;
}

// The keys of --expect's list, made as a batch run given that list
// (--files-from LIST, with --root and -0 as given) makes them, into the
// sorter; false after one line on `err`.
bool ReadExpected(Merge& merge) {
  BatchOptions batch = merge.options.batch;
  batch.filesFrom = merge.options.mergeExpect;
  batch.paths.clear();
  batch.shard = batch.shards = 1;
  InputWalk walk;
  if (!StartInputs(batch, walk, merge.err)) {
    CloseInputs(walk);
    return false;
  }
  bool fine = true;
  for (Input input;;) {
    const InputKind kind = NextInput(walk, input);
    if (kind == InputKind::kEnd) break;
    if (kind == InputKind::kWait) {
      pollfd ready{walk.list.fd, POLLIN, 0};
      poll(&ready, 1, -1);
      walk.list.ready = true;
      continue;
    }
    // A list that fails while it is read comes as an unreadable entry named
    // as the list.
    if (kind == InputKind::kUnreadable && input.path == walk.list.name && walk.list.fd < 0) {
      std::fprintf(merge.err, "model-inspect: cannot read list '%s': %s\n", TerminalText(input.path).c_str(),
                   input.error.c_str());
      fine = false;
      break;
    }
    if (kind == InputKind::kOutsideRoot) {
      std::fprintf(merge.err, "model-inspect: '%s' is not below --root '%s'\n", TerminalText(input.path).c_str(),
                   TerminalText(batch.root).c_str());
      fine = false;
      break;
    }
    if (kind == InputKind::kKeyClash) {
      std::fprintf(merge.err, "model-inspect: %s\n", KeyClashText(walk.clashWith, input.path, input.key).c_str());
      fine = false;
      break;
    }
    // A folder or entry the walk cannot read is recorded by a run as unreadable, under its key.
    Hold(merge.records, Entry{std::move(input.key), true, false, 0, 0, 0, ""});
    Balance(merge);
  }
  CloseInputs(walk);
  merge.listed = fine;
  return fine;
}

// Whether the files read keep a path under keys apart (see KeyedApart),
// said in one line on `err`. The sorter is emptied.
bool KeyedApartIn(Merge& merge) {
  const std::vector<std::string>& names = merge.options.mergeInputs;
  std::vector<RunSource<KeyedIn>> sources = SourcesOf(merge.keyed);
  // One path: the first of its records whose key is below a root stands
  // for them (any, when the path is absolute).
  bool standing = false, apart = false;
  KeyedIn stands;
  MergeSources(sources, merge.keyed.error, [&](const KeyedIn& entry) {
    if (standing && entry.keyed.path != stands.keyed.path) standing = false;
    if (!standing) {
      standing = entry.keyed.pathAbsolute || entry.keyed.keyBelowRoot;
      stands = entry;
      return true;
    }
    if (!KeyedApart(stands.keyed, entry.keyed)) return true;
    const std::string& a = names[std::min(stands.file, entry.file)];
    const std::string& b = names[std::max(stands.file, entry.file)];
    const std::string which = a == b ? "'" + a + "' records" : "'" + a + "' and '" + b + "' record";
    std::fprintf(merge.err, "model-inspect: %s one path under different keys: the runs named the collection's root "
                 "apart (name it the same way: the same folder, or the same --root); refusing to merge\n",
                 TerminalText(which).c_str());
    apart = true;
    return false;
  });
  merge.keyed.runs.clear();
  merge.keyed.held = {};
  return apart;
}

// What the records hold against what was expected.
struct Joined {
  unsigned long long repeated = 0;  // files with more than one record
  Fault missing, unexpected, doubled;
};

// Writes the kept record of each file, in key order, counting what the
// list and the shards say of them.
bool WriteKept(Merge& merge, FILE* out, Joined& tally) {
  std::vector<RunSource<Entry>> sources = SourcesOf(merge.records);
  const bool expectShards = merge.options.mergeExpectShards != 0;
  std::string key;
  bool any = false, listed = false, recorded = false, counted = false, doubled = false;
  uint32_t shard = 0;
  const auto close = [&] {
    if (any && listed && !recorded) tally.missing.Add(key);
  };
  const bool read = MergeSources(sources, merge.records.error, [&](Entry& entry) {
    if (!any || entry.key != key) {
      close();
      key = entry.key;
      any = true;
      listed = recorded = counted = doubled = false;
    }
    if (entry.listed) {
      listed = true;
      return true;
    }
    if (!recorded) {
      std::fwrite(entry.record.data(), 1, entry.record.size(), out);
      std::fputc('\n', out);
      recorded = true;
      shard = entry.shard;
      if (merge.listed && !listed) tally.unexpected.Add(key);
      return true;
    }
    if (!counted) ++tally.repeated;
    counted = true;
    if (expectShards && !doubled && entry.shard != 0 && shard != 0 && entry.shard != shard) {
      tally.doubled.Add(key);
      doubled = true;
    }
    return true;
  });
  close();
  return read;
}

// "'a', 'b', 'c', ..."
std::string KeysText(const Fault& fault) {
  std::string text;
  for (const std::string& key : fault.keys) text += (text.empty() ? "'" : ", '") + TerminalText(key) + "'";
  return fault.count > fault.keys.size() ? text + ", ..." : text;
}

// One line for each kind of fault found against --expect and
// --expect-shards; true when there was one.
bool SayFaults(const Merge& merge, const Joined& tally) {
  const auto say = [&](const Fault& fault, const char* one, const char* many) {
    if (fault.count == 0) return;
    std::fprintf(merge.err, "model-inspect: %llu %s: %s; nothing written\n", fault.count, fault.count == 1 ? one : many,
                 KeysText(fault).c_str());
  };
  say(tally.missing, "listed file has no record", "listed files have no record");
  say(tally.unexpected, "recorded file is not in the list", "recorded files are not in the list");
  say(merge.noShard, "record names no shard of --expect-shards", "records name no shard of --expect-shards");
  say(tally.doubled, "file was recorded by more than one shard", "files were recorded by more than one shard");
  Fault empty;
  for (unsigned k = 1; k < merge.shardsSeen.size(); ++k)
    if (!merge.shardsSeen[k]) {
      if (empty.count++ < kKeysShown) empty.keys.push_back(std::to_string(k));
    }
  if (empty.count != 0) {
    std::string shards;
    for (const std::string& k : empty.keys) shards += (shards.empty() ? "" : ", ") + k;
    std::fprintf(merge.err, "model-inspect: %llu of %u shards have no record: %s%s; nothing written\n", empty.count,
                 merge.options.mergeExpectShards, shards.c_str(), empty.count > empty.keys.size() ? ", ..." : "");
  }
  return tally.missing.count + tally.unexpected.count + merge.noShard.count + tally.doubled.count + empty.count != 0;
}

// Where the merge goes: a temporary file beside -o, renamed onto it when
// whole; standard output, or, when what is expected may refuse it, a
// spill copied there once it is whole. Null after one line on `err`.
FILE* OpenMergeOutput(const std::string& path, FILE* out, bool spooled, TemporaryFile& temporary, FILE* err) {
  if (path.empty() && !spooled) return out;
  if (path.empty()) {
    errno = 0;
    temporary.file = OpenSpill();
    if (temporary.file != nullptr) return temporary.file;
    std::fprintf(err, "model-inspect: cannot hold the merge in a temporary file in '%s' (TMPDIR): %s\n",
                 TerminalText(SpillFolder()).c_str(), std::strerror(errno != 0 ? errno : EIO));
    return nullptr;
  }
  if (!MayReplace(path, RecordStart())) {
    std::fprintf(err, "model-inspect: '%s' is not a file of this tool's records; refusing to write the merge over it\n",
                 TerminalText(path).c_str());
    return nullptr;
  }
  if (CreateTemporaryBeside(path, temporary)) return temporary.file;
  std::fprintf(err, "model-inspect: cannot write '%s': %s\n", TerminalText(path).c_str(), std::strerror(errno));
  return nullptr;
}

// Copies the spooled merge to `out`; the first error, 0 when it went whole.
int CopySpool(FILE* spool, FILE* out) {
  errno = 0;
  if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) return errno != 0 ? errno : EIO;
  std::vector<char> block(1 << 20);
  for (size_t got; (got = std::fread(block.data(), 1, block.size(), spool)) > 0;)
    if (std::fwrite(block.data(), 1, got, out) != got) break;
  return std::ferror(spool) != 0 || std::ferror(out) != 0 ? (errno != 0 ? errno : EIO) : 0;
}

bool SorterFailed(const Merge& merge) {
  const int error = merge.records.error != 0 ? merge.records.error : merge.keyed.error;
  if (error == 0) return false;
  std::fprintf(merge.err, "model-inspect: cannot sort the records in a temporary file in '%s' (TMPDIR): %s\n",
               TerminalText(SpillFolder()).c_str(), std::strerror(error));
  return true;
}

// Reads the list and every record file into the sorters, and checks their
// paths' keys; false after one line on `err`.
bool ReadAll(Merge& merge) {
  if (!merge.options.mergeExpect.empty() && !ReadExpected(merge)) return false;
  for (size_t i = 0; i < merge.options.mergeInputs.size(); ++i)
    if (!ReadRecordFile(merge, static_cast<uint32_t>(i)) || SorterFailed(merge)) return false;
  return !KeyedApartIn(merge) && !SorterFailed(merge);
}

}  // namespace

int RunMerge(const Options& options, FILE* out, FILE* err) {
  Merge merge{options, err};
  merge.fanIn = RunFanIn();
  merge.records.budget = kRunBytes;
  merge.keyed.budget = kKeyedRunBytes;
  if (options.mergeExpectShards != 0) merge.shardsSeen.assign(options.mergeExpectShards + 1, false);
  // A TMPDIR that can take no file stops the merge before anything is
  // read, as it stops every command that spills, however few the records.
  errno = 0;
  if (FILE* probe = OpenSpill()) {
    std::fclose(probe);
  } else {
    merge.records.error = errno != 0 ? errno : EIO;
    SorterFailed(merge);
    return kExitUsage;
  }
  if (!ReadAll(merge)) return kExitUsage;
  const std::string& path = options.batch.outputFile;
  const bool expecting = !options.mergeExpect.empty() || options.mergeExpectShards != 0;
  TemporaryFile temporary;
  FILE* target = OpenMergeOutput(path, out, expecting, temporary, err);
  if (target == nullptr) return kExitUsage;
  if (target != out) std::setvbuf(target, nullptr, _IOFBF, 1u << 20);
  Joined tally;
  if (!WriteKept(merge, target, tally) && SorterFailed(merge)) {
    if (!path.empty()) PutInPlace(temporary, path, EIO);
    return kExitUsage;
  }
  if (SayFaults(merge, tally)) {
    if (!path.empty()) PutInPlace(temporary, path, ECANCELED);
    return 1;
  }
  errno = 0;
  bool written = std::fflush(target) == 0 && std::ferror(target) == 0;
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  if (!path.empty()) {
    error = PutInPlace(temporary, path, error);
  } else if (target != out && error == 0) {
    error = CopySpool(target, out);
    if (error == 0 && std::fflush(out) != 0) error = errno != 0 ? errno : EIO;
  }
  written = error == 0;
  if (!written) {
    std::fprintf(err, "model-inspect: error writing %s: %s\n",
                 path.empty() ? "standard output" : ("'" + TerminalText(path) + "'").c_str(), std::strerror(error));
    return kExitUsage;
  }
  if (tally.repeated != 0)
    std::fprintf(err, "model-inspect: %llu %s more than one record; one kept for each (an ok over any other, else "
                 "the later)\n", tally.repeated, tally.repeated == 1 ? "file had" : "files had");
  return 0;
}
