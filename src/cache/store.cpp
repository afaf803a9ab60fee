// The cache file in SQLite: one row a record, with the states of the files
// it depends on; WAL, so that runs share it, and writes in transactions, so
// that a killed run leaves only whole rows.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cache/setup_lock.h"
#include "cache/store.h"
#include "exit_status.h"
#include "paths.h"
#include "record/record.h"

namespace {

// The file's own marks: "MIC1" in the header, and the layout of its tables.
constexpr int kApplicationId = 0x4d494331;
constexpr int kLayoutVersion = 3;  // 2: records compressed, with their seconds; 3: found by key
// A run waits this long for another run's write to end.
constexpr int kBusyMilliseconds = 30000;
// Pending records are written once this many wait, or this long after the last write.
constexpr size_t kPendingRecords = 256;
constexpr int64_t kPendingNs = 500'000'000;

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS records("
    " key BLOB NOT NULL,"      // the file's key
    " path BLOB NOT NULL,"     // the path as the run that made the record was given it
    " config TEXT NOT NULL,"   // the options that shape a record
    " limits TEXT NOT NULL,"   // the limits the record was made under; empty: none
    " status TEXT NOT NULL,"
    " model TEXT NOT NULL,"    // the model's canonical path, for --cache-prune
    " files TEXT NOT NULL,"    // the states of the files the record depends on
    " record BLOB NOT NULL,"   // the record line, with the inspection's seconds when timed, compressed
    " checksum INTEGER NOT NULL,"
    " UNIQUE(key, config));";

// A cache serves records of one tool, schema and library.
std::string VersionKey() {
  return std::string("model-inspect ") + MODEL_INSPECT_VERSION + " (records of schema version " +
         std::to_string(kRecordSchemaVersion) + "); library " + LibraryVersion();
}

long long Checksum(const PendingRecord& row) {
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  for (const std::string* part : {&row.path, &row.status, &row.limits, &row.files, &row.record}) {
    XXH3_64bits_update(state, part->data(), part->size());
    XXH3_64bits_update(state, "", 1);
  }
  const XXH64_hash_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return static_cast<long long>(hash);
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One integer from a query; false when it cannot be had.
bool QueryInt(sqlite3* db, const char* sql, long long& value) {
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW;
  if (ok) value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return ok;
}

std::string QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
      sqlite3_column_text(statement, 0) != nullptr)
    text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return text;
}

void CloseDb(CacheStore& cache) {
  sqlite3_finalize(cache.find);
  sqlite3_finalize(cache.store);
  sqlite3_close(cache.db);
  cache.find = cache.store = nullptr;
  cache.db = nullptr;
  ZSTD_freeCCtx(cache.compressor);
  ZSTD_freeDCtx(cache.decompressor);
  cache.compressor = nullptr;
  cache.decompressor = nullptr;
}

enum class OpenResult { kOk, kSetAside, kCannot };

// Whether the open file is a cache of this tool, version and layout, whole;
// `why` says what it is instead.
bool Belongs(sqlite3* db, std::string& why) {
  long long id = 0, layout = 0, tables = 0;
  if (!QueryInt(db, "PRAGMA application_id", id) || !QueryInt(db, "PRAGMA user_version", layout) ||
      !QueryInt(db, "SELECT count(*) FROM sqlite_schema", tables)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  if (id == 0 && tables == 0) return true;  // new
  if (id != kApplicationId) {
    why = "not a cache of this tool";
  } else if (layout != kLayoutVersion) {
    why = "a cache of layout " + std::to_string(layout);
  } else if (const std::string version = QueryText(db, "SELECT value FROM meta WHERE key = 'version'");
             version != VersionKey()) {
    why = "made by " + (version.empty() ? std::string("an unknown version") : version);
  } else if (const std::string check = QueryText(db, "PRAGMA quick_check(1)"); check != "ok") {
    why = "damaged (" + (check.empty() ? std::string(sqlite3_errmsg(db)) : check) + ")";
  }
  return why.empty();
}

bool CreateTables(sqlite3* db) {
  const std::string setup = "BEGIN IMMEDIATE;"
                            "PRAGMA application_id = " + std::to_string(kApplicationId) + ";"
                            "PRAGMA user_version = " + std::to_string(kLayoutVersion) + ";" + kTables +
                            "INSERT OR IGNORE INTO meta VALUES('version', '" + VersionKey() + "');"
                            "COMMIT;";
  if (Exec(db, setup.c_str())) return true;
  Exec(db, "ROLLBACK");
  return false;
}

OpenResult TryOpen(CacheStore& cache, std::string& why) {
  if (sqlite3_open_v2(cache.file.c_str(), &cache.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    why = cache.db != nullptr ? sqlite3_errmsg(cache.db) : "out of memory";
    return OpenResult::kCannot;
  }
  sqlite3_busy_timeout(cache.db, kBusyMilliseconds);
  if (!Belongs(cache.db, why)) return OpenResult::kSetAside;
  // WAL: readers and a writer at once; a commit reaches the file before
  // the next begins, so a killed process loses only what it had not committed.
  if (QueryText(cache.db, "PRAGMA journal_mode = WAL") != "wal" || !Exec(cache.db, "PRAGMA synchronous = NORMAL") ||
      !CreateTables(cache.db)) {
    why = sqlite3_errmsg(cache.db);
    return OpenResult::kSetAside;
  }
  const char* find =
      "SELECT path, status, limits, files, record, checksum FROM records WHERE key = ?1 AND config = ?2";
  const char* store = "INSERT OR REPLACE INTO records(key, config, limits, status, model, files, record, checksum, path) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
  if (sqlite3_prepare_v3(cache.db, find, -1, SQLITE_PREPARE_PERSISTENT, &cache.find, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(cache.db, store, -1, SQLITE_PREPARE_PERSISTENT, &cache.store, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(cache.db);
    return OpenResult::kSetAside;
  }
  return OpenResult::kOk;
}

// Renames the cache and its log out of the way.
bool SetAside(const std::string& file, std::string& aside) {
  aside = file + ".set-aside-" + std::to_string(NowNs() / 1000000000);
  if (rename(file.c_str(), aside.c_str()) != 0) return false;
  rename((file + "-wal").c_str(), (aside + "-wal").c_str());
  unlink((file + "-shm").c_str());
  return true;
}

}  // namespace

std::string Compressed(CacheStore& cache, const std::string& text) {
  if (cache.compressor == nullptr && (cache.compressor = ZSTD_createCCtx()) == nullptr) return "";
  // Room for the worst case, left as it is (zeroing 64 KB a record costs
  // more than the compression of most); the string takes what was used.
  const size_t bound = ZSTD_compressBound(text.size());
  const std::unique_ptr<char[]> bytes(new char[bound]);
  const size_t size = ZSTD_compressCCtx(cache.compressor, bytes.get(), bound, text.data(), text.size(), 1);
  if (ZSTD_isError(size)) return "";
  return std::string(bytes.get(), size);
}

bool Decompress(CacheStore& cache, const std::string& bytes, std::string& text) {
  if (cache.decompressor == nullptr && (cache.decompressor = ZSTD_createDCtx()) == nullptr) return false;
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1ull << 31)) return false;
  text.resize(size);
  const size_t got = ZSTD_decompressDCtx(cache.decompressor, text.data(), text.size(), bytes.data(), bytes.size());
  return !ZSTD_isError(got) && got == size;
}

namespace {

// Stops using the cache for the rest of the run; the line that says so in
// `why`, only the first time.
void Break(CacheStore& cache, const char* doing, std::string& why) {
  if (cache.broken) return;
  why = "cache '" + TerminalText(cache.file) + "': " + doing + " failed: " +
        (cache.db != nullptr ? sqlite3_errmsg(cache.db) : "") + "; the run goes on without it";
  cache.broken = true;
  cache.pending.clear();
}

// Writes the pending rows in one transaction; false, with the line in
// `why`, when that breaks the cache.
bool Flush(CacheStore& cache, std::string& why) {
  if (cache.pending.empty() || cache.broken) return true;
  bool ok = Exec(cache.db, "BEGIN IMMEDIATE");
  for (size_t i = 0; ok && i < cache.pending.size(); ++i) ok = WriteRow(cache, cache.pending[i]);
  ok = ok && Exec(cache.db, "COMMIT");
  if (!ok) {
    Break(cache, "writing", why);
    Exec(cache.db, "ROLLBACK");
  }
  cache.pending.clear();
  cache.lastCommitNs = NowNs();
  return ok;
}

}  // namespace

bool WriteRow(CacheStore& cache, const PendingRecord& row) {
  sqlite3_stmt* s = cache.store;
  sqlite3_bind_blob(s, 1, row.key.data(), static_cast<int>(row.key.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, row.config.data(), static_cast<int>(row.config.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, row.limits.data(), static_cast<int>(row.limits.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 4, row.status.data(), static_cast<int>(row.status.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 5, row.model.data(), static_cast<int>(row.model.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 6, row.files.data(), static_cast<int>(row.files.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 7, row.record.data(), static_cast<int>(row.record.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 8, Checksum(row));
  sqlite3_bind_blob(s, 9, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_reset(s);
  return ok;
}

bool DeleteRow(CacheStore& cache, const std::string& key, const std::string& config) {
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_prepare_v2(cache.db, "DELETE FROM records WHERE key = ?1 AND config = ?2", -1, &s, nullptr) ==
            SQLITE_OK;
  if (ok) {
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, config.data(), static_cast<int>(config.size()), SQLITE_STATIC);
    ok = sqlite3_step(s) == SQLITE_DONE;
  }
  sqlite3_finalize(s);
  return ok;
}

bool EachRow(CacheStore& cache, const std::function<void(const PendingRecord&)>& visit, std::string& why) {
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_prepare_v2(cache.db,
                               "SELECT key, config, path, limits, status, model, files, record, checksum FROM records",
                               -1, &s, nullptr) == SQLITE_OK;
  const auto text = [&s](int column) {
    const void* value = sqlite3_column_blob(s, column);
    return value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(sqlite3_column_bytes(s, column)))
                            : std::string();
  };
  int step = SQLITE_DONE;
  while (ok && (step = sqlite3_step(s)) == SQLITE_ROW) {
    PendingRecord row{text(0), text(1), text(2), text(3), text(4), text(5), text(6), text(7)};
    if (Checksum(row) == sqlite3_column_int64(s, 8)) visit(row);
  }
  ok = ok && step == SQLITE_DONE;
  if (!ok) why = sqlite3_errmsg(cache.db);
  sqlite3_finalize(s);
  return ok;
}

bool FindRow(CacheStore& cache, const std::string& key, const std::string& config, PendingRecord& row,
             std::string& why) {
  sqlite3_stmt* s = cache.find;
  sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, config.data(), static_cast<int>(config.size()), SQLITE_STATIC);
  const int step = sqlite3_step(s);
  const auto text = [s](int column) {
    const void* value = sqlite3_column_blob(s, column);
    return value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(sqlite3_column_bytes(s, column)))
                            : std::string();
  };
  long long checksum = 0;
  if (step == SQLITE_ROW) {
    row.key = key;
    row.config = config;
    row.path = text(0);
    row.status = text(1);
    row.limits = text(2);
    row.files = text(3);
    row.record = text(4);
    checksum = sqlite3_column_int64(s, 5);
  }
  sqlite3_reset(s);
  if (step != SQLITE_ROW && step != SQLITE_DONE) Break(cache, "reading", why);
  return step == SQLITE_ROW && Checksum(row) == checksum;
}

bool AddRow(CacheStore& cache, PendingRecord row, std::string& why) {
  cache.pending.push_back(std::move(row));
  return (cache.pending.size() < kPendingRecords && NowNs() - cache.lastCommitNs < kPendingNs) || Flush(cache, why);
}

bool MayBeCache(const std::string& file, std::string& why) {
  if (access(file.c_str(), F_OK) != 0) return true;  // made anew, or said when it cannot be
  const SetupLock lock(file);
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  // SQLite's header: its text, then the application id, big-endian, at 68.
  unsigned char header[100];
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t got = regular ? read(fd, header, sizeof header) : -1;
  close(fd);
  if (regular && got == 0) return true;
  long long id = -1;
  if (got == static_cast<ssize_t>(sizeof header) && std::memcmp(header, "SQLite format 3", 16) == 0)
    id = (static_cast<long long>(header[68]) << 24) | (header[69] << 16) | (header[70] << 8) | header[71];
  bool ours = id == kApplicationId;
  if (id == 0) {
    // Set up by this tool, with its id still in the write-ahead log (a run
    // killed before the first checkpoint), or not yet set up; or another
    // program's database. SQLite reads the log too.
    sqlite3* db = nullptr;
    long long tables = -1, logged = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyMilliseconds);
      QueryInt(db, "PRAGMA application_id", logged);
      QueryInt(db, "SELECT count(*) FROM sqlite_schema", tables);
    }
    sqlite3_close(db);
    ours = logged == kApplicationId || (logged == 0 && tables == 0);
  }
  if (!ours)
    why = "'" + TerminalText(file) + "' is not a cache of this tool; refusing to use it as --cache (name a new file, "
          "or one of this tool's caches)";
  return ours;
}

bool OpenCache(const std::string& file, const RecordSettings& settings, CacheStore& cache, std::string& notice,
               std::string& why) {
  cache.file = file;
  cache.config = RecordShapeKey(settings);
  cache.limits = RecordLimitsKey(settings);
  cache.timing = settings.timing;
  cache.confined = !settings.confineDir.empty();
  cache.previewDir = settings.previewDir;
  cache.shard = ShardMemberOf(settings);
  cache.lastCommitNs = NowNs();
  // A cache this user may not write (another user's, shared read-only) is
  // left as it is: never renamed away nor given log files of this user.
  if (access(file.c_str(), W_OK) != 0 && errno != ENOENT) {
    const std::string reason = std::strerror(errno);
    why = "cannot use cache '" + TerminalText(file) + "': " + reason +
          " (this user may not write it); the run goes on without it";
    return false;
  }
  const SetupLock lock(file);
  std::string reason;
  if (TryOpen(cache, reason) == OpenResult::kOk) return true;
  CloseDb(cache);
  struct stat st;
  std::string aside;
  if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && SetAside(file, aside)) {
    notice = "cache '" + TerminalText(file) + "' set aside as '" + TerminalText(aside) + "': " + reason +
             "; a new cache begins";
    reason.clear();
    if (TryOpen(cache, reason) == OpenResult::kOk) return true;
    CloseDb(cache);
  }
  why = "cannot use cache '" + TerminalText(file) + "': " + reason + "; the run goes on without it";
  return false;
}

bool CloseStore(CacheStore& cache, std::string& why) {
  if (cache.db == nullptr) return true;
  const bool written = Flush(cache, why);
  CloseDb(cache);
  return written;
}

namespace {

// Removes, in one transaction, the rows whose model is gone; `total` rows
// were looked at. False, with SQLite's message in `error`, when it fails.
bool PruneRows(CacheStore& cache, long long& total, long long& pruned, std::string& error) {
  sqlite3_stmt* list = nullptr;
  sqlite3_stmt* remove = nullptr;
  bool ok = Exec(cache.db, "BEGIN IMMEDIATE") &&
            sqlite3_prepare_v2(cache.db, "SELECT rowid, model FROM records", -1, &list, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(cache.db, "DELETE FROM records WHERE rowid = ?1", -1, &remove, nullptr) == SQLITE_OK;
  std::vector<long long> gone;
  int step = SQLITE_DONE;
  while (ok && (step = sqlite3_step(list)) == SQLITE_ROW) {
    ++total;
    const unsigned char* model = sqlite3_column_text(list, 1);
    struct stat st;
    if (model == nullptr || stat(reinterpret_cast<const char*>(model), &st) != 0) gone.push_back(sqlite3_column_int64(list, 0));
  }
  ok = ok && step == SQLITE_DONE;
  for (size_t i = 0; ok && i < gone.size(); ++i, ++pruned) {
    sqlite3_bind_int64(remove, 1, gone[i]);
    ok = sqlite3_step(remove) == SQLITE_DONE;
    sqlite3_reset(remove);
  }
  sqlite3_finalize(list);
  sqlite3_finalize(remove);
  ok = ok && Exec(cache.db, "COMMIT");
  if (!ok) {
    error = sqlite3_errmsg(cache.db);
    Exec(cache.db, "ROLLBACK");
  }
  return ok;
}


}  // namespace

bool OpenCacheAsIs(const std::string& file, bool readOnly, CacheStore& cache, std::string& why) {
  cache.file = file;
  if (!readOnly) {
    if (TryOpen(cache, why) == OpenResult::kOk) return true;
    CloseDb(cache);
    return false;
  }
  if (sqlite3_open_v2(file.c_str(), &cache.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    why = cache.db != nullptr ? sqlite3_errmsg(cache.db) : "out of memory";
  } else {
    sqlite3_busy_timeout(cache.db, kBusyMilliseconds);
    long long tables = 0;
    if (Belongs(cache.db, why) && QueryInt(cache.db, "SELECT count(*) FROM sqlite_schema", tables) && tables == 0)
      why = "empty";
  }
  if (why.empty()) return true;
  CloseDb(cache);
  return false;
}

void CloseCacheFile(CacheStore& cache) { CloseDb(cache); }

bool RunSql(CacheStore& cache, const char* sql) { return Exec(cache.db, sql); }

int PruneCache(const std::string& file, FILE* out, FILE* err) {
  if (std::string why; !MayBeCache(file, why)) {
    std::fprintf(err, "model-inspect: %s\n", why.c_str());
    return kExitUsage;
  }
  CacheStore cache;
  cache.file = file;
  // Pruning keeps a cache; it never sets one aside or begins a new one.
  if (access(cache.file.c_str(), F_OK) != 0) {
    std::fprintf(err, "model-inspect: cannot prune cache '%s': %s\n", TerminalText(cache.file).c_str(), std::strerror(errno));
    return kExitUsage;
  }
  std::string why;
  if (TryOpen(cache, why) != OpenResult::kOk) {
    CloseDb(cache);
    std::fprintf(err, "model-inspect: cache '%s' is not pruned: %s; it is left as it is\n", TerminalText(cache.file).c_str(),
                 why.c_str());
    return kExitUsage;
  }
  long long total = 0, pruned = 0;
  const bool ok = PruneRows(cache, total, pruned, why);
  if (ok)
    std::fprintf(out, "%lld of %lld cached records pruned: their model is gone\n", pruned, total);
  else
    std::fprintf(err, "model-inspect: cache '%s': pruning failed: %s\n", TerminalText(cache.file).c_str(), why.c_str());
  CloseDb(cache);
  return ok ? 0 : 1;
}
