// Caches folded into one: what the nodes of a cluster learned, each in a
// cache of its own, kept in one cache that the next job takes to any node.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "cache/cache.h"
#include "cache/place.h"
#include "exit_status.h"
#include "paths.h"

namespace {

// Whether two rows of one file say the same of it: the same status and
// limits, and the same files in the same states (kind, size, content,
// where they resolve), wherever each node's collection began: the paths
// of each as they are below its collection, the library's searches for a
// file it could not open made from there, as keys are.
bool Agree(const PendingRecord& a, const PendingRecord& b) {
  std::vector<FileState> first, second;
  if (a.status != b.status || a.limits != b.limits || !ParseStates(a.files, first) || !ParseStates(b.files, second))
    return false;
  std::string fromA, fromB;
  if (!CollectionStart(a.path, a.key, fromA) || !CollectionStart(b.path, b.key, fromB)) {
    if (a.path != b.path) return false;
    fromA = fromB = "";
  }
  if (fromA != fromB) {
    std::vector<FileState> belowA, belowB;
    std::vector<int> origin;
    if (!MovedStates(first, a.path, fromA, "", belowA, origin) ||
        !MovedStates(second, b.path, fromB, "", belowB, origin))
      return false;
    first = std::move(belowA);
    second = std::move(belowB);
  }
  if (first.size() != second.size()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    const FileState& x = first[i];
    const FileState& y = second[i];
    if (x.path != y.path || x.kind != y.kind || x.size != y.size || x.hash != y.hash || x.resolved != y.resolved)
      return false;
  }
  return true;
}

struct FoldCounts {
  unsigned long long added = 0, same = 0, dropped = 0;
};

// What the merge has done so far: its counts, the files dropped where the
// caches disagree (then no later source brings them back) and the line
// that says reading the target broke it, when it did.
struct Folding {
  FoldCounts counts;
  std::unordered_set<std::string> disputed;
  std::string broke;
};

// Folds the rows of `source` into `target`, in its open transaction: a
// file's row is added where the target has none, kept where both agree,
// and dropped where they do not. False when writing fails.
bool Fold(CacheStore& source, CacheStore& target, Folding& folding, std::string& why) {
  bool written = true;
  const bool read = EachRow(source, [&](const PendingRecord& row) {
    const std::string id = row.key + '\0' + row.config;
    if (!written || folding.disputed.count(id) != 0) return;
    PendingRecord there;
    if (!FindRow(target, row.key, row.config, there, folding.broke)) {
      written = WriteRow(target, row);
      ++folding.counts.added;
    } else if (Agree(there, row)) {
      ++folding.counts.same;
    } else {
      written = DeleteRow(target, row.key, row.config);
      folding.disputed.insert(id);
      ++folding.counts.dropped;
    }
  }, why);
  if (!written) why = "writing failed";
  return read && written && !target.broken;
}

void CloseAll(std::vector<CacheStore>& caches) {
  for (CacheStore& cache : caches) CloseCacheFile(cache);
}

// Opens every source before anything is written: one that is not a cache of
// this tool and version refuses the whole merge, with the line in `line`.
bool OpenSources(const std::string& file, const std::vector<std::string>& names, std::vector<CacheStore>& sources,
                 std::string& line) {
  sources.resize(names.size());
  std::string why;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (SameFile(names[i], file)) why = "it is --cache itself";
    if (!why.empty() || !OpenCacheAsIs(names[i], true, sources[i], why)) {
      line = "cannot merge cache '" + TerminalText(names[i]) + "': " + why + "; nothing is changed";
      CloseAll(sources);
      return false;
    }
  }
  return true;
}

}  // namespace

int MergeCaches(const std::string& file, const std::vector<std::string>& names, FILE* out, FILE* err) {
  std::string why;
  if (!MayBeCache(file, why)) {
    std::fprintf(err, "model-inspect: %s\n", why.c_str());
    return kExitUsage;
  }
  std::vector<CacheStore> sources;
  if (!OpenSources(file, names, sources, why)) {
    std::fprintf(err, "model-inspect: %s\n", why.c_str());
    return kExitUsage;
  }
  CacheStore target;
  if (!OpenCacheAsIs(file, false, target, why)) {
    std::fprintf(err, "model-inspect: cannot merge into cache '%s': %s; nothing is changed\n", TerminalText(file).c_str(),
                 why.c_str());
    CloseAll(sources);
    return kExitUsage;
  }
  Folding folding;
  bool ok = RunSql(target, "BEGIN IMMEDIATE");
  for (size_t i = 0; ok && i < sources.size(); ++i) {
    ok = Fold(sources[i], target, folding, why);
    if (!folding.broke.empty()) std::fprintf(err, "model-inspect: %s\n", folding.broke.c_str());
    if (!ok) std::fprintf(err, "model-inspect: merging cache '%s' failed: %s; nothing is changed\n",
                          TerminalText(names[i]).c_str(), why.c_str());
  }
  ok = ok && RunSql(target, "COMMIT");
  if (!ok) RunSql(target, "ROLLBACK");
  CloseAll(sources);
  CloseCacheFile(target);
  if (!ok) return 1;
  std::fprintf(out, "%llu records added, %llu already there, %llu dropped where the caches disagree\n",
               folding.counts.added, folding.counts.same, folding.counts.dropped);
  return 0;
}
