// What the scan of the command line (options.cpp) and the check of its
// combinations (options_check.cpp) share: the options' ids, what the scan
// saw, and the usage error's one line. What the scan and the check say is
// appended to the caller's string (`err`); ParseOptions alone prints it.
#pragma once

#include <string>

#include "options.h"

enum OptionId {
  kHelp = 'h',
  kJobs = 'j',
  kOutput = 'o',
  kNulSeparated = '0',
  kVersion = 256,
  kFormat,
  kLog,
  kNoLog,
  kPostProcess,
  kValidate,
  kConfine,
  kSchema,
  kListFormats,
  kHint,
  kNoTiming,
  kNoTopology,
  kNoHugePages,
  kBatch,
  kFilesFrom,
  kTimeout,
  kMaxMemory,
  kMaxFileSize,
  kShard,
  kRoot,
  kResume,
  kFailOn,
  kRetry,
  kRules,
  kProgress,
  kFilesPerWorker,
  kCache,
  kCachePrune,
  kCacheMerge,
  kPreview,
  kPreviews,
  kPreviewSize,
  kHtmlReport,
  kMerge,
  kExpect,
  kExpectShards,
  kDuplicates,
  kCheck,
  kJunit,
  kSarif,
  kSarifLevel,
  kQuiet,
};

// What the options said that only the whole command line can judge.
struct Seen {
  bool noLog = false;
  bool logGiven = false;
  bool validate = false;
  bool formatGiven = false;
  bool resumeFromOutput = false;  // --resume without a file
  bool resumeTookWord = false;    // a bare --resume took the next word as its file
  int actionOption = 0;           // --batch, --merge, --schema, --version, --list-formats or --cache-prune
  int batchOption = 0;  // an option that needs --batch
  int limitOption = 0;  // --timeout or --max-memory: a worker's limits, with --batch or --format json
  int listOption = 0;   // --root or -0: how a list's entries are keyed, with --batch or --merge --expect
  int expectOption = 0;  // --expect or --expect-shards, with --merge
  bool outputGiven = false;  // -o: --batch's records, or --merge's
  bool cacheGiven = false;
  bool previewSizeGiven = false;
  bool previewsGiven = false;
  bool sarifLevelGiven = false;
  bool maxMemoryGiven = false;  // else a worker gets the default (DefaultMaxMemoryMiB)
};

constexpr const char* kHintAlone = "--hint names the format of a model read from standard input (-) only";


// "model-inspect: TEXT DETAIL; see model-inspect --help\n" appended to
// `err`; kExitUsage.
int UsageError(std::string& err, const char* text, const char* detail);
// The option's name for messages: its long name, or "0" for -0.
const char* OptionName(int id);

// options_check.cpp
// The combinations that only the whole command line shows to be wrong, and
// what it leaves to settle (the log's default, a worker's memory limit,
// how keys are measured); 0, or kExitUsage after one line appended to `err`.
int CheckCombination(Options& options, const Seen& seen, std::string& err);
// Whether the action's options and operands mix, as with GNU tools.
bool MixesOperands(Action action);
// The arguments from `first` on, as the action takes them; 0, or
// kExitUsage after its lines appended to `err` (which also takes the note
// on words ignored after the model).
int TakeOperands(int argc, char** argv, int first, Options& options, std::string& err);
