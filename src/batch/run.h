// The state of one batch run, shared by the rooms that run it: the pool
// (pool.cpp) gives out work and waits; what becomes of each job is decided
// in jobs.cpp.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch/batch.h"
#include "cache/cache.h"
#include "page/page.h"
#include "rules/reports.h"

// The run's state, owned by RunBatch.
struct Batch {
  Batch(const BatchRun& given, FILE* records, FILE* errors) : options(given), err(errors) {
    output.out = records;
    output.err = errors;
    reports = given.checks.reports;
  }
  const BatchRun& options;
  FILE* err;
  unsigned jobs = 1;
  InputWalk inputs;
  InputCount count;  // with progress shown only
  bool inputsLeft = true;
  bool listWaiting = false;  // the walk waits for the list to be ready
  ResumedRecords recorded;  // --resume
  std::string outsideRoot;  // a listed path not below --root: the run stopped there
  Input keyClash;  // a listed path keyed as another input keys its files: the run stopped there
  Input otherRoot;  // a file the run resumed keyed apart: the run stopped there
  std::vector<Worker> workers;
  std::deque<Job> waiting;     // taken from the walk; no worker was to be had for them yet
  std::deque<Job> toConfirm;   // failed in a warm worker: inspected again in a fresh one
  unsigned startFailures = 0;      // in a row, with no worker running
  int startError = 0;
  size_t nextIndex = 0;  // of the next input taken
  RecordOutput output;
  Tally tally;
  Tally resumed;  // the records --resume has of this run's files
  CacheStore cache;  // --cache; closed when the cache cannot be used
  PageWriter page;   // --html-report; no file when none
  unsigned stoppedFromOutside = 0;  // workers a stop signal ended: no record
  int stopSignal = 0;
  bool pageFailed = false;  // the page could not be written (said on stderr)
  Reports reports;          // --junit, --sarif
  bool reportsFailed = false;
};

// Where a finished record comes from: whole from a worker (then the cache
// may keep it), served from the cache, or made or amended here.
enum class Source { kWorker, kCache, kHere };

double Seconds(Clock::duration duration);
// Hands a finished record to every consumer: the tally, the cache, the
// output in its turn (NDJSON, or a CSV row), the page. `line` is its JSON;
// `record`, when given, the same parsed; else it is parsed here, once, and
// only when the CSV, the page, the rules or the reports need it. `key`: the file's, when the cache
// may keep the record; `startedNs`: when its import began.
void Deliver(Batch& batch, size_t index, const std::string& path, const std::string& status, std::string line,
             const Json* record, Source source, const std::string& key = "", int64_t startedNs = 0);
// The record, made here, of a file no worker inspected: unreadable,
// skipped, or what became of its worker.
void FinishFailure(Batch& batch, const Job& job, const char* status, const std::string& error, double seconds);
// A worker that has ended (or was killed for its time) in the middle of a
// job: the record it gave, one that says what became of the file, or the
// file confirmed in a fresh worker.
void CollectWorker(Batch& batch, Worker& worker, int waitStatus, bool timedOut);
// The lines a worker has said of its job: the record, then, once it has
// freed the scene, the record's status and whether the worker must take
// no other file.
void ReadReplies(Batch& batch, Worker& worker);
