// The cache file in SQLite and one run's hold on it: its rows, written in
// batches; the file opened, set aside, pruned and closed.
#pragma once

#include <nlohmann/json.hpp>  // CacheStore holds the shard by value

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cache/file_state.h"
#include "record/record.h"
#include "settings.h"

struct sqlite3;
struct sqlite3_stmt;
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

// A finished record offered to the cache, not yet looked at.
struct OfferedRecord {
  std::string path;
  std::string key;
  std::string status;
  std::string line;
  int64_t startedNs = 0;
};

// A record waiting for the next write transaction.
struct PendingRecord {
  std::string key;     // the file's: what the row is found by, with its config
  std::string config;  // the settings that shaped the record (RecordShapeKey)
  std::string path;  // the path the record was made under
  std::string limits;
  std::string status;
  std::string model;  // canonical, for --cache-prune
  std::string files;  // the file states, as stored
  std::string record;
};

// One run's hold on the cache file. Every statement is prepared once.
struct CacheStore {
  std::string file;
  sqlite3* db = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* store = nullptr;
  ZSTD_CCtx_s* compressor = nullptr;  // records are kept compressed
  ZSTD_DCtx_s* decompressor = nullptr;
  std::string config;  // what shapes a record besides its files
  std::string limits;  // the limits of this run, for records they decided
  bool timing = true;  // records have seconds
  bool confined = false;  // --confine: where a file resolves is part of its state
  std::string previewDir;  // --previews: the pictures records name are part of their state
  Json shard;  // the run's input.shard, which a record served carries (null: none), whichever run stored it
  std::vector<OfferedRecord> offered;
  std::vector<PendingRecord> pending;
  int64_t lastCommitNs = 0;
  bool broken = false;  // a failure on the way: the rest of the run goes without it
};

// Whether `file` may be the cache: missing, empty, or a database this tool
// made (whatever its version or damage). Anything else (a model named by
// mistake, the records, another program's database) is refused, with the
// line that says so in `why`, and left as it is.
bool MayBeCache(const std::string& file, std::string& why);
// Opens or creates `file`, which MayBeCache allowed, for records made
// under `settings`. A cache of this tool
// made by another version or library, or damaged, is set aside (renamed)
// with the line that says so in `notice` (whether or not the new one then
// opens) and a new cache begins. False, with the line in `why`, when no
// cache can be had at all: the run goes on without one. The caller prints
// both lines, `notice` first.
bool OpenCache(const std::string& file, const RecordSettings& settings, CacheStore& cache, std::string& notice,
               std::string& why);
// --cache FILE --cache-prune: removes the records of `file` whose model no
// longer exists; the exit status.
int PruneCache(const std::string& file, FILE* out, FILE* err);
// Writes what is pending and closes the file; false, with the line in
// `why`, when the writing breaks the cache.
bool CloseStore(CacheStore& cache, std::string& why);
// Records are kept compressed (zstd, its fastest level): they repeat names,
// keys and messages, and the bytes SQLite need not write cost more than the
// compression does. Each context is made once a run: making one costs more
// than a small record's compression. Empty when compression fails.
std::string Compressed(CacheStore& cache, const std::string& text);
// False when `bytes` are not one whole compressed frame of a sane size.
bool Decompress(CacheStore& cache, const std::string& bytes, std::string& text);
// The stored row of the file keyed `key` under this run's settings, whole
// (its checksum holds): the path it was made under, status, limits, file
// states and compressed record; false when there is none. A failure to
// read breaks the cache, with the line that says so in `why` (the first
// time only: a broken cache says nothing more).
bool FindRow(CacheStore& cache, const std::string& key, const std::string& config, PendingRecord& row,
             std::string& why);
// Writes one row now, in the transaction open; false when it fails.
bool WriteRow(CacheStore& cache, const PendingRecord& row);
// Removes the row of `key` under `config`, in the transaction open.
bool DeleteRow(CacheStore& cache, const std::string& key, const std::string& config);
// Every whole row of the cache, in no order (a row whose checksum fails is
// passed over); false, with SQLite's message in `why`, when reading fails.
bool EachRow(CacheStore& cache, const std::function<void(const PendingRecord&)>& visit, std::string& why);
// Opens a cache of this tool, version and layout as it is, to change it
// (`readOnly`: to read it): never set aside, never begun anew but for a
// file that is missing or empty. False, with what it is instead in `why`.
bool OpenCacheAsIs(const std::string& file, bool readOnly, CacheStore& cache, std::string& why);
// Closes a cache opened as it is.
void CloseCacheFile(CacheStore& cache);
// Runs one statement (BEGIN, COMMIT, ...) on the cache; false when it fails.
bool RunSql(CacheStore& cache, const char* sql);
// Adds a row to write; the pending rows are written once enough wait, or
// enough time has passed since the last write. False, with the line in
// `why`, when the writing breaks the cache.
bool AddRow(CacheStore& cache, PendingRecord row, std::string& why);
