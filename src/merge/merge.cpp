// Record files joined: each read once and checked to be comparable with
// the first record read, its records sorted by key in runs of bounded size
// (spilled one after the other into one unnamed file in TMPDIR, so that
// the descriptors do not grow with the runs), one record kept for each
// file, and the files checked against the list or the shard count the
// runs were given.
#include "merge/merge.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "merge/entries.h"
#include "merge/output.h"
#include "paths.h"
#include "record/record.h"
#include "spill_sort.h"

namespace {

// What the sorts hold: records (and their sort's header) in runs of 128
// MiB, read back 1 MiB a run at a time, at most 64 runs at once (64 MiB),
// so that the merge stays within 256 MiB however many records it joins;
// the paths' and keys' hashes (28 bytes a record) in runs of 32 MiB.
constexpr SortLimits kRecordLimits{size_t{128} << 20, 64, size_t{1} << 20};
constexpr SortLimits kKeyedLimits{size_t{32} << 20, 64, size_t{1} << 20};
// The keys a line of a fault names.
constexpr size_t kKeysShown = 3;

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
  explicit Merge(const MergeSettings& given) : settings(given) {}
  const MergeSettings& settings;
  std::string said;  // what the merge says, in order, for RunMerge to print
  SpillSort records{EntryBefore, kRecordLimits};
  SpillSort keyed{KeyedBefore, kKeyedLimits};
  std::string encoded;  // the entry being added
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

// Appends to `said` what printf would print of `format` and the rest.
__attribute__((format(printf, 2, 3))) void Say(std::string& said, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (size > 0) {
    const size_t at = said.size();
    said.resize(at + static_cast<size_t>(size) + 1);
    std::vsnprintf(&said[at], static_cast<size_t>(size) + 1, format, again);
    said.resize(at + static_cast<size_t>(size));
  }
  va_end(again);
}

std::string Shown(const Json& value) { return value.is_null() ? "absent" : TerminalText(value.dump()); }

// Refuses the merge with one line: the two records' files and lines, and
// what they differ in.
void Differ(Merge& merge, const Trait& trait, const Json& earlier, Origin at, const Json& later, Origin now) {
  const std::vector<std::string>& names = merge.settings.inputs;
  Say(merge.said,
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

// Under --expect-shards, a record that gives its shard without the scheme
// that made it cannot say how its keys were split, and so cannot be
// compared: false after one line.
bool SaysItsScheme(Merge& merge, const Json& input, Origin at) {
  const Json& shard = Member(input, "shard");
  if (merge.settings.expectShards == 0 || shard.is_null() || Member(shard, "scheme").is_string()) return true;
  Say(merge.said,
               "model-inspect: line %llu of '%s' names its shard without a scheme (input.shard.scheme): it cannot "
               "say how it was sharded, so it cannot be compared; refusing to merge\n",
               static_cast<unsigned long long>(at.line), TerminalText(merge.settings.inputs[at.file]).c_str());
  merge.refused = true;
  return false;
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
  if (!SaysItsScheme(merge, input, at)) return false;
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
  const unsigned count = merge.settings.expectShards;
  const Json& shard = ShardOf(record);
  const Json& index = Member(shard, "index");
  if (count == 0 || Member(shard, "count") != count || !index.is_number_unsigned()) return 0;
  const uint64_t k = index.get<uint64_t>();
  return k >= 1 && k <= count ? static_cast<uint32_t>(k) : 0;
}

// Reads one record file into the sorters; false after one line in `merge.said`.
bool ReadRecordFile(Merge& merge, uint32_t index) {
  uint64_t line = 0;
  const bool read = ScanRecordFile(
      merge.settings.inputs[index], "refusing to merge it", CutLine::kRefuse, MergedParts(),
      [&](const Json& record, std::string_view text) {
        // Every line of a file the merge reads is a record: the count is its line.
        const Origin at{index, ++line};
        if (merge.refused || merge.records.error != 0 || !Comparable(merge, record, at)) return;
        const Json& status = Member(record, "status");  // text: the reader made sure
        const std::string key = RecordedKey(record);
        const Entry entry{key, false, status.get_ref<const std::string&>() == "ok", index, line,
                          ShardIndex(merge, record), text};
        if (Member(Member(record, "input"), "key").is_string()) {
          char bytes[kKeyedBytes];
          SortAdd(merge.keyed, Encode(KeyedIn{KeyedPathOf(RecordedPath(record), key), index}, bytes));
        }
        if (merge.settings.expectShards != 0) {
          if (entry.shard == 0) merge.noShard.Add(key);
          else merge.shardsSeen[entry.shard] = true;
        }
        Encode(entry, merge.encoded);
        SortAdd(merge.records, merge.encoded);
      },
      merge.said);
  return read && !merge.refused;
}

// An entry of --expect's list that refuses the merge, as it refuses a
// batch run: said in one line in `said`, true; false for any other.
bool ListFault(InputKind kind, const Input& input, const InputWalk& walk, const std::string& root, std::string& said) {
  // A list that fails while it is read comes as an unreadable entry named
  // as the list.
  if (kind == InputKind::kUnreadable && input.path == walk.list.name && walk.list.fd < 0)
    Say(said, "model-inspect: cannot read list '%s': %s\n", TerminalText(input.path).c_str(),
                 input.error.c_str());
  else if (kind == InputKind::kOutsideRoot)
    Say(said, "model-inspect: '%s' is not below --root '%s'\n", TerminalText(input.path).c_str(),
                 TerminalText(root).c_str());
  else if (kind == InputKind::kKeyClash)
    Say(said, "model-inspect: %s\n", KeyClashText(walk.clashWith, input.path, input.key).c_str());
  else
    return false;
  return true;
}

// The keys of --expect's list, made as a batch run given that list
// (--files-from LIST, with --root and -0 as given) makes them, into the
// sorter; false after one line in `merge.said`.
bool ReadExpected(Merge& merge) {
  BatchOptions batch;
  batch.filesFrom = merge.settings.expect;
  batch.root = merge.settings.root;
  batch.nulSeparated = merge.settings.nulSeparated;
  InputWalk walk;
  if (std::string why; !StartInputs(batch, walk, why)) {
    merge.said += "model-inspect: " + why + "\n";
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
    if (ListFault(kind, input, walk, batch.root, merge.said)) {
      fine = false;
      break;
    }
    // A folder or entry the walk cannot read is recorded by a run as unreadable, under its key.
    Encode(Entry{input.key, true, false, 0, 0, 0, {}}, merge.encoded);
    SortAdd(merge.records, merge.encoded);
  }
  CloseInputs(walk);
  merge.listed = fine;
  return fine;
}

// Whether the files read keep a path under keys apart (see KeyedApart),
// said in one line in `merge.said`. The sorter is emptied.
bool KeyedApartIn(Merge& merge) {
  const std::vector<std::string>& names = merge.settings.inputs;
  // One path: the first of its records whose key is below a root stands
  // for them (any, when the path is absolute).
  bool standing = false, apart = false;
  KeyedIn stands;
  SortFinish(merge.keyed);
  for (std::string_view held; !apart && SortNext(merge.keyed, held);) {
    KeyedIn entry;
    if (!Decode(held, entry)) {
      merge.keyed.error = EIO;
      break;
    }
    if (standing && entry.keyed.path != stands.keyed.path) standing = false;
    if (!standing) {
      standing = entry.keyed.pathAbsolute || entry.keyed.keyBelowRoot;
      stands = entry;
      continue;
    }
    if (!KeyedApart(stands.keyed, entry.keyed)) continue;
    const std::string& a = names[std::min(stands.file, entry.file)];
    const std::string& b = names[std::max(stands.file, entry.file)];
    const std::string which = a == b ? "'" + a + "' records" : "'" + a + "' and '" + b + "' record";
    Say(merge.said, "model-inspect: %s one path under different keys: the runs named the collection's root "
                 "apart (name it the same way: the same folder, or the same --root); refusing to merge\n",
                 TerminalText(which).c_str());
    apart = true;
  }
  // Its spill and buffers go before the records are merged.
  const int error = merge.keyed.error;
  merge.keyed = SpillSort(KeyedBefore, kKeyedLimits);
  merge.keyed.error = error;
  return apart;
}

// What the records hold against what was expected.
struct Joined {
  unsigned long long repeated = 0;  // files with more than one record
  Fault missing, unexpected, doubled;
};

// The file whose records are being written: its key, and what was seen of it.
struct Written {
  std::string key;
  bool any = false, listed = false, recorded = false, counted = false, doubled = false;
  uint32_t shard = 0;
};

// One entry of the file `file`: a listed key noted, its first record
// written, a later one counted (and a shard's other record of it found).
void WriteEntry(const Merge& merge, const Entry& entry, Written& file, FILE* out, Joined& tally) {
  if (entry.listed) {
    file.listed = true;
    return;
  }
  if (!file.recorded) {
    std::fwrite(entry.record.data(), 1, entry.record.size(), out);
    std::fputc('\n', out);
    file.recorded = true;
    file.shard = entry.shard;
    if (merge.listed && !file.listed) tally.unexpected.Add(file.key);
    return;
  }
  if (!file.counted) ++tally.repeated;
  file.counted = true;
  if (merge.settings.expectShards != 0 && !file.doubled && entry.shard != 0 && file.shard != 0 &&
      entry.shard != file.shard) {
    tally.doubled.Add(file.key);
    file.doubled = true;
  }
}

// Writes the kept record of each file, in key order, counting what the
// list and the shards say of them.
bool WriteKept(Merge& merge, FILE* out, Joined& tally) {
  Written file;
  const auto close = [&] {
    if (file.any && file.listed && !file.recorded) tally.missing.Add(file.key);
  };
  if (!SortFinish(merge.records)) return false;
  for (std::string_view held; SortNext(merge.records, held);) {
    Entry entry;
    if (!Decode(held, entry)) {
      merge.records.error = EIO;
      return false;
    }
    if (!file.any || entry.key != file.key) {
      close();
      file = Written{std::string(entry.key), true};
    }
    WriteEntry(merge, entry, file, out, tally);
  }
  close();
  return merge.records.error == 0;
}

// "'a', 'b', 'c', ..."
std::string KeysText(const Fault& fault) {
  std::string text;
  for (const std::string& key : fault.keys) text += (text.empty() ? "'" : ", '") + TerminalText(key) + "'";
  return fault.count > fault.keys.size() ? text + ", ..." : text;
}

// One line for each kind of fault found against --expect and
// --expect-shards; true when there was one.
bool SayFaults(Merge& merge, const Joined& tally) {
  const auto say = [&](const Fault& fault, const char* one, const char* many) {
    if (fault.count == 0) return;
    Say(merge.said, "model-inspect: %llu %s: %s; nothing written\n", fault.count, fault.count == 1 ? one : many,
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
    Say(merge.said, "model-inspect: %llu of %u shards have no record: %s%s; nothing written\n", empty.count,
                 merge.settings.expectShards, shards.c_str(), empty.count > empty.keys.size() ? ", ..." : "");
  }
  return tally.missing.count + tally.unexpected.count + merge.noShard.count + tally.doubled.count + empty.count != 0;
}

bool SorterFailed(Merge& merge) {
  const int error = merge.records.error != 0 ? merge.records.error : merge.keyed.error;
  if (error == 0) return false;
  Say(merge.said, "model-inspect: cannot sort the records in a temporary file in '%s' (TMPDIR): %s\n",
               TerminalText(SpillFolder()).c_str(), std::strerror(error));
  return true;
}

// Reads the list and every record file into the sorters, and checks their
// paths' keys; false after one line in `merge.said` (see ReadExpected).
bool ReadAll(Merge& merge) {
  // A list and records both on standard input would be one stream read twice.
  const std::vector<std::string>& inputs = merge.settings.inputs;
  if (merge.settings.expect == "-" && std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) {
    merge.said += "model-inspect: --expect - and the record file - cannot both be read from standard input\n";
    return false;
  }
  if (!merge.settings.expect.empty() && !ReadExpected(merge)) return false;
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!ReadRecordFile(merge, static_cast<uint32_t>(i)) || SorterFailed(merge)) return false;
  return !KeyedApartIn(merge) && !SorterFailed(merge);
}

// Where the merge is written from: the kept records, what was expected
// of them said, the output put in place; the exit status.
int WriteMerge(Merge& merge, FILE* out) {
  const std::string& path = merge.settings.output;
  const bool expecting = !merge.settings.expect.empty() || merge.settings.expectShards != 0;
  TemporaryFile temporary;
  FILE* target = OpenMergeOutput(path, out, expecting, temporary, merge.said);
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
  int error = std::fflush(target) == 0 && std::ferror(target) == 0 ? 0 : (errno != 0 ? errno : EIO);
  if (!path.empty()) {
    error = PutInPlace(temporary, path, error);
  } else if (target != out && error == 0) {
    error = CopySpool(target, out);
    if (error == 0 && std::fflush(out) != 0) error = errno != 0 ? errno : EIO;
  }
  if (error != 0) {
    Say(merge.said, "model-inspect: error writing %s: %s\n",
                 path.empty() ? "standard output" : ("'" + TerminalText(path) + "'").c_str(), std::strerror(error));
    return kExitUsage;
  }
  if (tally.repeated != 0)
    Say(merge.said, "model-inspect: %llu %s more than one record; one kept for each (an ok over any other, "
                 "else the later)\n", tally.repeated, tally.repeated == 1 ? "file had" : "files had");
  return 0;
}

// The merge of `merge`'s settings, its lines said in `merge.said`; the exit status.
int MergeAll(Merge& merge, FILE* out) {
  const MergeSettings& settings = merge.settings;
  if (settings.expectShards != 0) merge.shardsSeen.assign(settings.expectShards + 1, false);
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
  return WriteMerge(merge, out);
}

}  // namespace

int RunMerge(const MergeSettings& settings, FILE* out, FILE* err) {
  Merge merge{settings};
  const int status = MergeAll(merge, out);
  std::fputs(merge.said.c_str(), err);
  return status;
}
