// The batch cache: records kept in SQLite with the state of every file
// their import read, served again while none of those files has changed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "record/record.h"

struct sqlite3;
struct sqlite3_stmt;
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

// What the cache knows of one file a record depends on.
struct FileState {
  std::string path;       // its exact bytes
  int kind = 0;           // kAbsent, kRegular or kOther
  long long size = -1;    // regular files
  long long mtimeNs = -1; // -1: the times cannot be trusted, the content decides
  long long ctimeNs = -1;
  unsigned long long inode = 0;
  std::string hash;       // XXH3-128 of a regular file's content, 32 hex digits
  std::string resolved;   // under --confine: where the path leads (links followed); empty: not asked
};

constexpr int kAbsent = 0;
constexpr int kRegular = 1;
constexpr int kOther = 2;  // a folder or a device: there, with no content to compare

// A finished record offered to the cache, not yet looked at.
struct OfferedRecord {
  std::string path;
  std::string status;
  std::string line;
  int64_t startedNs = 0;
};

// A record waiting for the next write transaction.
struct PendingRecord {
  std::string path;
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
  std::vector<OfferedRecord> offered;
  std::vector<PendingRecord> pending;
  int64_t lastCommitNs = 0;
  bool broken = false;  // a failure on the way: the rest of the run goes without it
};

// file_state.cpp
// The file's state now; false when it cannot be read (then it is no match
// for anything stored). `hash` is left empty unless `withHash`.
bool ReadFileState(const std::string& path, bool withHash, FileState& state);
// XXH3-128 of the file's content as 32 hex digits; empty when it cannot be read.
// With `expected`, empty too unless the open file is the one it describes
// (inode, size, times) before and after the read.
std::string HashFile(const std::string& path, const FileState* expected = nullptr);
// The wall clock in nanoseconds, as file times are kept.
int64_t NowNs();

// cache.cpp
// Whether `file` may be the cache: missing, empty, or a database this tool
// made (whatever its version or damage). Anything else (a model named by
// mistake, the records, another program's database) is refused with one
// line on `err`, and left as it is.
bool MayBeCache(const std::string& file, FILE* err);
// Opens or creates `file`, which MayBeCache allowed. A cache of this tool
// made by another version or library, or damaged, is set aside (renamed)
// with one line on `err` and a new cache begins. False, after one line,
// when no cache can be had at all: the run goes on without one.
bool OpenCache(const std::string& file, const Options& options, CacheStore& cache, FILE* err);
// The stored record of `path` when the files its import read are all as
// they were, as one line with "cached": true and this lookup's seconds;
// false on a miss (anything else than a sure match is one).
bool ServeFromCache(CacheStore& cache, const std::string& path, std::string& line, std::string& status,
                    FILE* err);
// Offers the cache a record that a worker made of `path`, whose import
// began at `startedNs` (wall clock). Cheap: the run calls KeepOffered once
// its workers have their next files, so that they do not wait for it.
void OfferToCache(CacheStore& cache, const std::string& path, const std::string& status, std::string line,
                  int64_t startedNs);
// Keeps each offered record whose status is one the cache keeps, whose
// picture (if asked for) was written and none of whose files changed since
// its import began. Written in batches.
void KeepOffered(CacheStore& cache, FILE* err);
// Keeps what was offered, writes what is pending and closes the cache.
void CloseCache(CacheStore& cache, FILE* err);
// --cache-prune: removes the records whose model no longer exists; the
// exit status.
int PruneCache(const Options& options, FILE* out, FILE* err);
