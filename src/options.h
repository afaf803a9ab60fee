// Command-line options: what a run is asked to do.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "import.h"
#include "record/record.h"
#include "rules/rules.h"

enum class OutputFormat { kText, kJson, kCsv };

enum class Action {
  kInspect,
  kBatch,
  kHelp,
  kVersion,
  kSchema,
  kListFormats,
  kCachePrune,
  kCacheMerge,
  kHtmlReport,
  kMerge,
  kDuplicates,
  kCheck
};

// A picture's side in pixels (--preview-size).
constexpr unsigned kDefaultPreviewSize = 256;
constexpr unsigned kMinPreviewSize = 16;
constexpr unsigned kMaxPreviewSize = 4096;

// The name of the rule InShard splits a collection's keys into shards by,
// which records made with --shard give (input.shard.scheme): --resume and
// --merge refuse to join records split by another.
constexpr const char* kShardScheme = "xxh3-64";

// How --batch goes through a collection.
struct BatchOptions {
  std::vector<std::string> paths;  // files and folders, in the order given
  std::string filesFrom;           // a list of paths, "-" for standard input; empty: none
  bool nulSeparated = false;       // the list is NUL-separated (-0)
  unsigned jobs = 0;               // workers at once; 0: one per CPU this process may use
  double timeoutSeconds = 300;     // per file; 0: none
  unsigned long long maxMemoryMiB = 0;    // address space per worker; 0: no limit
  bool maxMemoryGiven = false;     // --max-memory was given; else the default (DefaultMaxMemoryMiB)
  unsigned long long maxFileSizeMiB = 0;  // larger files are skipped; 0: no limit
  unsigned shard = 1;              // this run takes shard `shard` of `shards`
  unsigned shards = 1;
  bool sharded = false;            // --shard was given: records say so (input.shard)
  std::string root;                // --root: what the files' keys are measured from; empty: none
  std::vector<std::string> resumeFiles;  // earlier runs' records, each as named
  std::string outputFile;          // records appended here instead of standard output; empty: none
  bool failOnError = true;         // exit 1 when a file is not ok
  bool failOnRule = false;         // exit 1 also when a file breaks a rule
  bool failOnUnreadable = false;   // exit 1 when a file could not be read (--fail-on unreadable)
  std::vector<std::string> retry;  // --retry: statuses of resumed records inspected again
  bool progress = false;           // the progress line even when stderr is no terminal
  unsigned filesPerWorker = 200;   // files a worker inspects before a fresh one takes over
  std::string cacheFile;           // records kept and served again; empty: none
  std::string previewDir;          // a picture of each input here; empty: none
};

struct Options {
  Action action = Action::kInspect;
  std::string model;       // the model's path; "-" reads it from standard input
  std::string modelKey;    // batch mode: the file's key within its collection
  OutputFormat format = OutputFormat::kText;
  std::string logPath;     // where the vertex and face listing goes; empty: nowhere
  std::string preset = "default";  // the --pp choice
  unsigned importFlags = kImportFlags;  // the post-processing steps it names, with --validate
  std::string confineDir;  // the only folder the library may read from; empty: any
  std::string hint;        // the format of a model on standard input, as an extension
  bool timing = true;      // the record's "seconds"
  std::string previewFile;  // a picture of the scene written here; empty: none
  unsigned previewSize = kDefaultPreviewSize;
  std::string htmlReport;  // the HTML page over the records written here; empty: none
  std::string rulesFile;   // --rules: the budgets every record is checked against; empty: none
  Rules rules;             // read from it
  std::string junitFile;   // --junit: a JUnit XML report of the files; empty: none
  std::string sarifFile;   // --sarif: a SARIF 2.1.0 report of the findings; empty: none
  std::string sarifLevel = "note";  // --sarif-level: the least level of a result in it
  std::vector<std::string> mergeInputs;  // --merge, --duplicates: the record files ("-": standard input); --cache-merge: caches
  std::string mergeExpect;        // --merge --expect: the list the runs were given ("-": standard input); empty: none
  unsigned mergeExpectShards = 0;  // --merge --expect-shards: the runs' shard count; 0: none
  std::vector<std::string> htmlInputs;  // without --batch: the records it is made of ("-": standard input)
  BatchOptions batch;
};

// Exit status of a usage error: unknown option, bad value, no model.
constexpr int kExitUsage = 2;


// Fills `options` from the command line. Options stand before the model
// path; the first other argument is the model, "--" ends the options, and
// arguments after the model are ignored. With --batch, options and paths
// may mix, as with GNU tools, until "--". Returns 0, or kExitUsage after
// one line on `err`.
int ParseOptions(int argc, char** argv, Options& options, FILE* err);

// The usage of the default run and of batch mode, as usage errors and the
// help begin.
constexpr const char* kUsageLine = "usage: model-inspect MODEL-FILE\n";
constexpr const char* kBatchUsageLine = "usage: model-inspect --batch [OPTIONS] PATH...\n";

// A worker's address space when --max-memory is not given, in MiB: the
// machine's memory (physical pages times the page size) divided by the
// larger of the CPUs this process may use and `jobs` (0: one per CPU),
// never below kMinDefaultMaxMemoryMiB. 0 (none) when the process has a
// limit as low already (ulimit -v), and in a build with the address
// sanitizer, whose shadow memory takes terabytes of address space.
constexpr unsigned long long kMinDefaultMaxMemoryMiB = 1024;
unsigned long long DefaultMaxMemoryMiB(unsigned jobs);
// The CPUs this process may run on (at least 1).
unsigned UsableCpus();

// The statuses --retry may name: every one but ok.
constexpr const char* kRetryStatuses[] = {"timeout", "crashed", "memory_limit", "unreadable", "import_error", "skipped"};
// Whether --resume inspects again a file whose record has `status`: an
// unreadable one always (the machine's fault, not the file's), and those
// --retry names.
bool InspectedAgain(const BatchOptions& batch, const std::string& status);

// help.cpp
// The usage lines and the list of options, for --help.
void PrintHelp(FILE* out);

// Every file and folder the options name besides the CI reports, to read
// or to write: no report may be written over one of them.
std::vector<std::string> NamedFiles(const Options& options);

// The import the options ask for.
ImportRequest ImportRequestOf(const Options& options);
// The run's shard as its records give it (input.shard): {"scheme", "index",
// "count"}; null without --shard.
Json ShardMemberOf(const BatchOptions& batch);
// What the record of the options' model starts from (its path, the
// post-processing, the confinement).
RecordInput RecordInputOf(const Options& options);

// The options that shape a record, besides the files its import read, as
// one text: the post-processing, the confinement, the timings, the
// previews' folder and size. The cache serves a record only to a run with
// the same text: an option that changes what a record says belongs here
// (the keys' rooting too: below --root or not).
std::string RecordShapeKey(const Options& options);
// The limits a record was made under (--max-memory), as one text; empty
// for none. A record is served only under the same limits.
std::string RecordLimitsKey(const Options& options);
