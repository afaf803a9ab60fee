// The options' combinations that only the whole command line shows to be
// wrong, and the arguments after the options.
#include <filesystem>
#include <string>

#include "log_file.h"
#include "options_scan.h"
#include "paths.h"

namespace {

// A format the single model's record run shows: its record, or its summary.
bool RecordShown(OutputFormat format) { return format == OutputFormat::kJson || format == OutputFormat::kSummary; }

// An action that prints what the tool is and exits, whatever the format.
bool Informs(Action action) {
  return action == Action::kHelp || action == Action::kVersion || action == Action::kSchema ||
         action == Action::kListFormats;
}

// "--NAME" (or "-0") and `text`, as a usage error.
int OptionError(int id, const char* text, std::string& err) {
  const std::string name = (id == kNulSeparated ? "-" : "--") + std::string(OptionName(id));
  return UsageError(err, name.c_str(), text);
}

// Which action an option works with: the combinations of the walk, the
// outputs and the cache.
int CheckActionOptions(Options& options, const Seen& seen, std::string& err) {
  const bool batch = options.action == Action::kBatch;
  if (seen.noLog && seen.logGiven) return UsageError(err, "--log and --no-log exclude each other", "");
  if (options.batch.quiet && options.batch.progress) return UsageError(err, "--quiet and --progress exclude each other", "");
  if (seen.batchOption != 0 && !batch) return OptionError(seen.batchOption, " works with --batch only", err);
  if (seen.expectOption != 0 && options.action != Action::kMerge)
    return OptionError(seen.expectOption, " works with --merge only", err);
  // A list given to --merge --expect is keyed as the batch keys it.
  if (seen.listOption != 0 && !batch && (options.action != Action::kMerge || options.mergeExpect.empty()))
    return OptionError(seen.listOption, " works with --batch, or --merge --expect LIST", err);
  if (seen.outputGiven && !batch && options.action != Action::kMerge)
    return UsageError(err, "--output works with --batch or --merge only", "");
  if (!options.htmlReport.empty() && options.action == Action::kInspect) options.action = Action::kHtmlReport;
  if (seen.previewsGiven && !batch && options.action != Action::kHtmlReport)
    return UsageError(err, "--previews works with --batch or --html-report only", "");
  if (options.action == Action::kHtmlReport && (!options.previewFile.empty() || seen.previewSizeGiven))
    return UsageError(err, "--html-report makes a page of records: --preview and --preview-size make no picture there", "");
  const bool cacheAction = options.action == Action::kCachePrune || options.action == Action::kCacheMerge;
  if (cacheAction && !seen.cacheGiven)
    return UsageError(err, options.action == Action::kCachePrune ? "--cache-prune" : "--cache-merge",
                      " needs --cache FILE");
  if (seen.cacheGiven && !batch && !cacheAction)
    return UsageError(err, "--cache works with --batch, --cache-prune or --cache-merge only", "");
  return 0;
}

// The pictures, the log and the format against the action.
int CheckOutputOptions(Options& options, const Seen& seen, std::string& err) {
  const bool batch = options.action == Action::kBatch;
  if (batch && !options.previewFile.empty())
    return UsageError(err, "--preview names one model's picture; with --batch, --previews DIR", "");
  if (seen.previewSizeGiven && options.previewFile.empty() && options.settings.previewDir.empty() &&
      options.action != Action::kHtmlReport)
    return UsageError(err, "--preview-size works with --preview or --previews only", "");
  if (batch && seen.logGiven) return UsageError(err, "--log does not work with --batch", "");
  if (batch && !options.settings.hint.empty()) return UsageError(err, kHintAlone, "");
  const bool summary = options.format == OutputFormat::kSummary;
  if (batch && (options.format == OutputFormat::kText || summary) && seen.formatGiven)
    return UsageError(err, "--batch writes json or csv, not ", summary ? "summary" : "text");
  if (options.action == Action::kDuplicates && options.format == OutputFormat::kCsv)
    return UsageError(err, "--duplicates writes json or text, not ", "csv");
  if (!batch && options.format == OutputFormat::kCsv)
    return UsageError(err, "--format csv works with --batch only", "");
  if (summary && !batch && !Informs(options.action) && options.action != Action::kInspect)
    return UsageError(err, "--format summary works with one model only", "");
  if ((batch || options.action == Action::kDuplicates) && !seen.formatGiven) options.format = OutputFormat::kJson;
  if (seen.resumeFromOutput && options.batch.outputFile.empty())
    return UsageError(err, "--resume without a FILE resumes from the --output file, and there is none", "");
  if (seen.resumeFromOutput) options.batch.resumeFiles.push_back(options.batch.outputFile);
  if (!options.batch.retry.empty() && options.batch.resumeFiles.empty())
    return UsageError(err, "--retry inspects again files a run resumed has records of: it needs --resume", "");
  if (seen.validate) options.settings.importFlags |= kValidateFlag;
  return 0;
}

// The rules and the CI reports against the action.
int CheckRuleOptions(const Options& options, const Seen& seen, std::string& err) {
  const bool batch = options.action == Action::kBatch;
  const bool json = options.action == Action::kInspect && RecordShown(options.format);
  if (options.action == Action::kCheck && options.rulesFile.empty())
    return UsageError(err, "--check needs --rules FILE", "");
  if ((!options.junitFile.empty() || !options.sarifFile.empty()) && !batch && !json &&
      options.action != Action::kCheck)
    return UsageError(err, "--junit and --sarif work with --batch, --check or --format json only", "");
  if (seen.sarifLevelGiven && options.sarifFile.empty()) return UsageError(err, "--sarif-level needs --sarif FILE", "");
  if (!options.rulesFile.empty() && !batch && !json && options.action != Action::kCheck)
    return UsageError(err, "--rules works with --batch, --check or --format json only", "");
  return 0;
}

// What the options leave to the whole command line: the log's default, a
// worker's limits (a memory limit unless told otherwise: a file that runs
// a worker out of memory costs its own record, not the machine), how keys
// are measured, and the --previews folder (one the page reads from must be
// there; one a batch run writes into is made by the run when it is not).
int SettleOptions(Options& options, const Seen& seen, std::string& err) {
  const bool batch = options.action == Action::kBatch;
  const bool json = options.action == Action::kInspect && RecordShown(options.format);
  if (!seen.logGiven && !seen.noLog && options.format == OutputFormat::kText) options.logPath = kLogFileName;
  if (seen.limitOption != 0 && !batch && !json) return OptionError(seen.limitOption, " works with --batch or --format json only", err);
  if ((batch || json) && !seen.maxMemoryGiven) options.settings.maxMemoryMiB = DefaultMaxMemoryMiB(options.batch.jobs);
  options.settings.keysBelowRoot = !options.batch.root.empty();
  const std::string& folder = options.settings.previewDir;
  std::error_code error;
  if (seen.previewsGiven && !IsFolder(folder) && (!batch || std::filesystem::exists(folder, error)))
    return UsageError(err, "--previews needs a folder, not ", folder.c_str());
  return 0;
}

}  // namespace

int CheckCombination(Options& options, const Seen& seen, std::string& err) {
  if (const int status = CheckActionOptions(options, seen, err)) return status;
  if (const int status = CheckOutputOptions(options, seen, err)) return status;
  if (const int status = CheckRuleOptions(options, seen, err)) return status;
  return SettleOptions(options, seen, err);
}


namespace {

// The record files or caches an action reads (the arguments after the
// options), and the usage error when it has none.
int TakeInputFiles(int argc, char** argv, int first, Options& options, std::string& err) {
  options.mergeInputs.assign(argv + first, argv + argc);
  if (!options.mergeInputs.empty()) return 0;
  switch (options.action) {
    case Action::kMerge: return UsageError(err, "--merge needs the record files to merge", "");
    case Action::kCheck: return UsageError(err, "--check needs the record files to check", "");
    case Action::kDuplicates: return UsageError(err, "--duplicates needs the record files to read", "");
    default: return UsageError(err, "--cache-merge needs the caches to fold into --cache", "");
  }
}

// The model of a single-file run: the first argument after the options;
// what follows it is not read (options go before it), and the run, as it
// always was, says so in one line.
int TakeModel(int argc, char** argv, int first, Options& options, std::string& err) {
  if (first >= argc) {
    err += kUsageLine;
    err += kBatchUsageLine;
    err += kSummaryPointer;
    err += "try 'model-inspect --help'\n";
    return kExitUsage;
  }
  options.model = argv[first];
  if (!options.settings.hint.empty() && options.model != "-") return UsageError(err, kHintAlone, "");
  if (first + 1 < argc) {
    std::string ignored;
    for (int i = first + 1; i < argc; ++i) ignored += (ignored.empty() ? "" : " ") + std::string(argv[i]);
    err += "model-inspect: ignored after the model file (options go before it): " + ignored + "\n";
  }
  return 0;
}

}  // namespace

int TakeOperands(int argc, char** argv, int first, Options& options, std::string& err) {
  switch (options.action) {
    case Action::kBatch:
      options.batch.paths.assign(argv + first, argv + argc);
      if (!options.batch.paths.empty() || !options.batch.filesFrom.empty()) return 0;
      err += "model-inspect: --batch needs files or folders to inspect, or --files-from LIST\n";
      err += kBatchUsageLine;
      return kExitUsage;
    case Action::kHtmlReport: options.htmlInputs.assign(argv + first, argv + argc); return 0;
    case Action::kMerge:
    case Action::kCheck:
    case Action::kDuplicates:
    case Action::kCacheMerge: return TakeInputFiles(argc, argv, first, options, err);
    case Action::kInspect: return TakeModel(argc, argv, first, options, err);
    default: return 0;
  }
}

bool MixesOperands(Action action) {
  return action == Action::kBatch || action == Action::kMerge || action == Action::kCacheMerge ||
         action == Action::kDuplicates || action == Action::kCheck;
}

