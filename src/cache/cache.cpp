// What the batch cache keeps and serves: a record with the states of the
// files it depends on, served while they are unchanged.
#include "cache/cache.h"
#include "cache/place.h"
#include "paths.h"
#include "record/record.h"

namespace {

// A file changed this close to when its import began may have changed
// during it; a file whose times are this recent may still change within
// the same timestamp, so its content decides next time too.
constexpr int64_t kClockSlackNs = 20'000'000;
constexpr int64_t kRecentNs = 2'000'000'000;

// Times so recent that the file may change again within the same
// timestamp, or dated in the future, are not trusted: the content decides
// next time.
void DistrustRecent(FileState& state, int64_t now) {
  if (state.kind == kRegular && (state.mtimeNs >= now - kRecentNs || state.ctimeNs >= now - kRecentNs))
    state.mtimeNs = state.ctimeNs = -1;
}

// Under --confine, where a path leads decides what the import may read: a
// link repointed out of the folder is a change, whatever the content.
void NoteWhereItLeads(const CacheStore& cache, FileState& state) {
  if (cache.confined) state.resolved = CanonicalPath(state.path);
}

// Whether the file is still as `stored` says: by its times and size where
// they can be trusted, else by its content, and then `now` has its hash.
bool Unchanged(const CacheStore& cache, const FileState& stored, FileState& now) {
  if (!ReadFileState(stored.path, false, now) || now.kind != stored.kind) return false;
  NoteWhereItLeads(cache, now);
  if (now.resolved != stored.resolved) return false;
  if (now.kind != kRegular) return true;
  if (now.size != stored.size) return false;
  if (stored.mtimeNs != -1 && now.mtimeNs == stored.mtimeNs && now.ctimeNs == stored.ctimeNs &&
      now.inode == stored.inode)
    return true;
  now.hash = HashFile(stored.path, &now);
  return !now.hash.empty() && now.hash == stored.hash;
}

// A picture that could not be written is the moment's, not the file's; an
// allocation that failed, the machine's limit (ulimit -v), not the file's.
// Only a record without a scene has an error.
bool MomentsRecord(const CacheStore& cache, const std::string& status, const std::string& line) {
  return (!cache.previewDir.empty() && RecordLineHasWarning(line, "PREVIEW_NOT_WRITTEN")) ||
         (status != "ok" && RecordLineHasError(line, "std::bad_alloc"));
}

// Respells each path in the texts of `value` (messages, names) that the
// record moved, as RespellText does; false where the old place is in one
// any other way.
bool RespellTexts(Json& value, const std::string& place, const MovedPaths& moved) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (text.find(place) == std::string::npos) return true;
    if (!RespellText(text, place, moved)) return false;
    value = std::move(text);
    return true;
  }
  if (value.is_structured())
    for (Json& item : value)
      if (!RespellTexts(item, place, moved)) return false;
  return true;
}

// The record a run made at `oldPath`, keyed `key` (its collection
// beginning at `from`), as a run on the same files beginning at `to`
// makes it: the files it depends on being `states` there, as MovedStates
// made them of the `stored` states, one an entry of its "files", and a
// path of them in a message spelled as there. False when some other text
// of it names the old place, which only a fresh run can say anew.
bool MovedRecord(std::string& line, const std::string& oldPath, const std::string& key, const std::string& from,
                 const std::string& to, const std::vector<FileState>& stored, const std::vector<FileState>& states,
                 const std::vector<int>& origin) {
  Json record = Json::parse(line, nullptr, false);
  const std::string place = OldPlace(from, key);
  if (!record.is_object() || !Member(record, "input").is_object() || !Member(record, "files").is_array() ||
      record["files"].size() != stored.size() || place.empty())
    return false;
  const std::string newPath = Respelled(oldPath, from, to);
  MovedPaths moved{{oldPath, newPath}};
  std::vector<MovedFile> files;
  for (size_t i = 0; i < states.size(); ++i) {
    files.push_back({states[i].path, origin[i]});
    if (origin[i] >= 0) moved.emplace(stored[static_cast<size_t>(origin[i])].path, states[i].path);
  }
  for (auto& [name, value] : record.items())
    if (name != "input" && name != "files" && !RespellTexts(value, place, moved)) return false;
  if (!MoveRecord(record, newPath, files)) return false;
  line = DumpRecord(record);
  return true;
}

// A row made ready to be served at a path: its record and the states of
// its files, moved from where its collection began to where it begins
// there.
struct Served {
  std::string record;
  std::vector<FileState> states;
  bool moved = false;
  std::string place;  // when moved: the old place, which no file's content may name
};

// The row's record and states as a run at `path`, keyed `key`, would have
// them; false when they cannot be told.
bool ReadRow(CacheStore& cache, const PendingRecord& row, const std::string& path, const std::string& key,
             Served& served) {
  // A record made where the collection began elsewhere (another mount, a
  // moved folder) is served once its files are found the same here; not
  // with pictures, which are named by path, nor under --confine, where
  // the place a file resolves to is part of its state.
  served.moved = row.path != path;
  std::string from, to;
  if (served.moved && (!cache.previewDir.empty() || cache.confined || !CollectionStart(row.path, key, from) ||
                       !CollectionStart(path, key, to)))
    return false;
  if (!ParseStates(row.files, served.states) || served.states.empty() || row.limits != cache.limits ||
      !Decompress(cache, row.record, served.record))
    return false;
  if (!served.moved) return true;
  // The files as a run here lists them, the library's searches for
  // those it could not open made from here.
  std::vector<FileState> here;
  std::vector<int> origin;
  if (!MovedStates(served.states, row.path, from, to, here, origin) ||
      !MovedRecord(served.record, row.path, key, from, to, served.states, here, origin))
    return false;
  served.states = std::move(here);
  served.place = OldPlace(from, key);
  return true;
}

// Whether every file the row depends on is as it was; `rehashed` when the
// content decided for one, whose state is then taken anew.
bool FilesAsStored(const CacheStore& cache, Served& served, bool& rehashed) {
  const int64_t now = NowNs();
  // A file that names the old place in its content (an absolute path
  // into its own collection) still names it there, where a run reads what
  // it names: such a path cannot be told from one made of the place.
  for (FileState& stored : served.states) {
    FileState current;
    if (!Unchanged(cache, stored, current) ||
        (served.moved && stored.kind == kRegular && ContentHolds(stored.path, served.place)))
      return false;
    if (!current.hash.empty()) {  // the content decided
      DistrustRecent(current, now);
      stored = std::move(current);
      rehashed = true;
    }
  }
  return true;
}

}  // namespace

bool ServeFromCache(CacheStore& cache, const std::string& path, const std::string& key, std::string& line,
                    std::string& status, std::string& why) {
  if (cache.db == nullptr || cache.broken) return false;
  const int64_t began = NowNs();
  PendingRecord row;
  Served served;
  if (!FindRow(cache, key, cache.config, row, why) || !ReadRow(cache, row, path, key, served) ||
      !RecordNamesFile(served.record, path, key))
    return false;
  // The record says the shard of the run it is served in, not of the run
  // that stored it.
  if (!SetInputShard(served.record, cache.shard)) return false;
  // A timed record is served with the seconds its inspection took, and
  // the lookup's beside them; a row whose seconds cannot be found is not
  // served.
  if (cache.timing && !HasRecordSeconds(served.record)) return false;
  bool rehashed = false;
  if (!FilesAsStored(cache, served, rehashed)) return false;
  if (rehashed) {  // the new times (and place), so that the content need not decide again
    row.path = path;
    row.model = CanonicalPath(path);
    row.files = StatesText(served.states);
    if (served.moved) row.record = Compressed(cache, served.record);
    // Served all the same when the writing breaks the cache (`why` says so).
    if (!row.record.empty()) AddRow(cache, row, why);
  }
  status = row.status;
  return CachedRecordLine(served.record, cache.timing, static_cast<double>(NowNs() - began) / 1e9, line);
}

namespace {

// Every record is kept with the memory limit it was made under, and served
// under that limit only: an ok made with room may be a memory_limit under
// less. Other statuses are the moment's or the machine's, not the file's.
bool KeptStatus(const CacheStore& cache, const std::string& status) {
  return status == "memory_limit" ? !cache.limits.empty() : status == "ok" || status == "import_error";
}

// The state now of a file the record names, `size` and `hash` as the
// record gives them; false when it is not as the import found it, or
// changed since the import began at `startedNs`. The record's hash is the
// content's now when the file has not changed since, so it is not read
// again.
bool StateAsFound(const CacheStore& cache, const std::string& file, long long size, const std::string& hash,
                  int64_t startedNs, int64_t now, FileState& state) {
  if (size == -2) {
    // Not found then: kept as absent, which it must still be to be served.
    state.path = file;
    state.kind = kAbsent;
  } else {
    if (!ReadFileState(file, hash.empty(), state)) return false;
    // Found then, so the same now; and not changed since the import began:
    // the change time says so (any write sets it, and no one can set it
    // ahead; a modification time can be dated anywhere, as touch -d does).
    if (size >= 0 && (state.kind != kRegular || state.size != size)) return false;
    if (state.kind == kAbsent) return false;
    if (state.kind == kRegular && state.ctimeNs >= startedNs - kClockSlackNs) return false;
    if (state.kind == kRegular && state.hash.empty()) state.hash = hash;
    DistrustRecent(state, now);
  }
  NoteWhereItLeads(cache, state);
  return true;
}

// False, with the line in `why`, when keeping the record breaks the cache.
bool Keep(CacheStore& cache, const OfferedRecord& offered, std::string& why) {
  const std::string& line = offered.line;
  // The end of the record says what it depends on; the rest is stored as it is.
  RecordDependencies dependencies;
  if (MomentsRecord(cache, offered.status, line) || !ReadDependencies(line, dependencies)) return true;
  std::vector<FileState> states;
  const int64_t now = NowNs();
  for (const RecordDependencies::File& file : dependencies.files) {
    FileState state;
    // The size as the record gives it: -2 for a file not found.
    if (!StateAsFound(cache, file.path, file.found ? file.sizeBytes : -2, file.hash, offered.startedNs, now, state))
      return true;
    states.push_back(std::move(state));
  }
  // The picture the record names, as it is now: another run may draw over
  // it (another size, another content behind the same path), and then the
  // record is not served with it.
  if (dependencies.preview) {
    FileState picture;
    if (cache.previewDir.empty() || !ReadFileState(cache.previewDir + "/" + *dependencies.preview, true, picture) ||
        picture.kind != kRegular)
      return true;
    DistrustRecent(picture, now);
    states.push_back(std::move(picture));
  }
  PendingRecord row;
  row.config = cache.config;
  row.limits = cache.limits;
  row.key = offered.key;
  row.path = offered.path;
  row.status = offered.status;
  row.model = CanonicalPath(offered.path);
  row.files = StatesText(states);
  row.record = Compressed(cache, line);
  return row.record.empty() || AddRow(cache, std::move(row), why);
}

}  // namespace

void OfferToCache(CacheStore& cache, const std::string& path, const std::string& key, const std::string& status,
                  std::string line, int64_t startedNs) {
  if (cache.db != nullptr && !cache.broken && KeptStatus(cache, status))
    cache.offered.push_back(OfferedRecord{path, key, status, std::move(line), startedNs});
}

bool KeepOffered(CacheStore& cache, std::string& why) {
  bool kept = true;
  for (size_t i = 0; kept && !cache.broken && i < cache.offered.size(); ++i) kept = Keep(cache, cache.offered[i], why);
  cache.offered.clear();
  return kept;
}

bool CloseCache(CacheStore& cache, std::string& why) {
  if (cache.db == nullptr) return true;
  const bool kept = KeepOffered(cache, why);
  return CloseStore(cache, why) && kept;
}
