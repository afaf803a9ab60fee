// Batch mode: a collection of models, each inspected by the record run in a
// worker process of its own, one record a file on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "options.h"
#include "record.h"

// inputs.cpp
// Where the next path comes from: the command line's files and folders
// (folders walked depth first, entries in bytewise order, links to folders
// not followed), then the list of --files-from, read as it streams in.
struct InputWalk {
  struct Folder {
    std::string path;
    std::vector<std::string> entries;  // sorted
    size_t next = 0;
  };
  std::vector<std::string> arguments;
  size_t nextArgument = 0;
  std::vector<Folder> folders;  // the walk's stack
  FILE* list = nullptr;         // null once read to its end
  bool listIsStdin = false;
  char separator = '\n';
  std::vector<std::string> extensions;  // ".obj", ... : what a walk takes
};

// Opens what `batch` names; false after one line on `err`.
bool StartInputs(const BatchOptions& batch, InputWalk& walk, FILE* err);
// The next path, or false at the end. Folders that cannot be read are said
// on `err` and passed over.
bool NextInput(InputWalk& walk, std::string& path, FILE* err);
void CloseInputs(InputWalk& walk);
// 64-bit FNV-1a of the path's bytes: the same on every machine.
uint64_t PathHash(const std::string& path);
bool InShard(const std::string& path, unsigned shard, unsigned shards);
// The input paths that `file` (an earlier run's records) has a record of;
// false after one line on `err` when it cannot be read.
bool ReadRecordedPaths(const std::string& file, std::unordered_set<std::string>& paths, FILE* err);

// pool.cpp
// The whole batch run; returns the exit status.
int RunBatch(const Options& options, FILE* out, FILE* err);

// output.cpp
// The CSV header and one record's row, each with its line end (RFC 4180).
std::string CsvHeader();
std::string CsvRow(const Json& record);

// progress.cpp
// Counts by status, for the progress line and the summary.
struct Tally {
  std::vector<std::pair<std::string, unsigned>> byStatus;  // in order of first sight
  unsigned done = 0;
  std::vector<std::string> notOk;  // "status: path"
};
void CountRecord(Tally& tally, const std::string& status, const std::string& path);
// The line rewritten in place: done/total (? while unknown), counts, rate, time left.
void PrintProgress(const Tally& tally, long long total, double seconds, FILE* err);
// One summary line, then the paths that were not ok.
void PrintSummary(const Tally& tally, double seconds, bool progressShown, FILE* err);
