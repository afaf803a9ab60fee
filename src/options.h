// Command-line options: what a run is asked to do.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "exit_status.h"
#include "rules/rules.h"
#include "settings.h"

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

struct Options {
  Action action = Action::kInspect;
  std::string model;       // the model's path; "-" reads it from standard input
  OutputFormat format = OutputFormat::kText;
  std::string logPath;     // where the vertex and face listing goes; empty: nowhere
  std::string previewFile;  // a picture of the scene written here; empty: none
  RecordSettings settings;  // what shapes each record
  std::string htmlReport;  // the HTML page over the records written here; empty: none
  std::string rulesFile;   // --rules: the budgets every record is checked against; empty: none
  Rules rules;             // read from it by the run (ReadRunRules), not by the parser
  std::string junitFile;   // --junit: a JUnit XML report of the files; empty: none
  std::string sarifFile;   // --sarif: a SARIF 2.1.0 report of the findings; empty: none
  std::string sarifLevel = "note";  // --sarif-level: the least level of a result in it
  std::vector<std::string> mergeInputs;  // --merge, --duplicates: the record files ("-": standard input); --cache-merge: caches
  std::string mergeExpect;        // --merge --expect: the list the runs were given ("-": standard input); empty: none
  unsigned mergeExpectShards = 0;  // --merge --expect-shards: the runs' shard count; 0: none
  std::vector<std::string> htmlInputs;  // without --batch: the records it is made of ("-": standard input)
  BatchOptions batch;
};


// Fills `options` from the command line. Options stand before the model
// path; the first other argument is the model, "--" ends the options, and
// arguments after the model are ignored. With --batch, options and paths
// may mix, as with GNU tools, until "--". Returns 0, or kExitUsage after
// one line on `err`.
int ParseOptions(int argc, char** argv, Options& options, FILE* err);

// The usage of the default run and of batch mode, as usage errors and the
// help begin.
constexpr const char* kUsageLine = "usage: model-inspect [OPTIONS] MODEL-FILE\n";
constexpr const char* kBatchUsageLine = "usage: model-inspect --batch [OPTIONS] PATH...\n";
// Where a newcomer without a model path is pointed: the view made for reading.
constexpr const char* kSummaryPointer = "to see what is wrong with a model: model-inspect --format summary MODEL-FILE\n";

// help.cpp
// The usage lines and the list of options, for --help.
void PrintHelp(FILE* out);

// Every file and folder the options name besides the CI reports, to read
// or to write: no report may be written over one of them.
std::vector<std::string> NamedFiles(const Options& options);
