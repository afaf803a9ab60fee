// Command-line options, parsed with getopt_long: options first, then the model.
#include "options.h"
#include "options_scan.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "log_file.h"
#include "paths.h"

namespace {

static_assert(kMinPreviewSize == 16 && kMaxPreviewSize == 4096, "the messages say so");


constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"format", required_argument, nullptr, kFormat},
    {"log", required_argument, nullptr, kLog},
    {"no-log", no_argument, nullptr, kNoLog},
    {"pp", required_argument, nullptr, kPostProcess},
    {"validate", no_argument, nullptr, kValidate},
    {"confine", required_argument, nullptr, kConfine},
    {"schema", no_argument, nullptr, kSchema},
    {"list-formats", no_argument, nullptr, kListFormats},
    {"hint", required_argument, nullptr, kHint},
    {"no-timing", no_argument, nullptr, kNoTiming},
    {"no-topology", no_argument, nullptr, kNoTopology},
    {"no-huge-pages", no_argument, nullptr, kNoHugePages},
    {"batch", no_argument, nullptr, kBatch},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"jobs", required_argument, nullptr, kJobs},
    {"timeout", required_argument, nullptr, kTimeout},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {"max-file-size", required_argument, nullptr, kMaxFileSize},
    {"shard", required_argument, nullptr, kShard},
    {"root", required_argument, nullptr, kRoot},
    {"resume", optional_argument, nullptr, kResume},
    {"output", required_argument, nullptr, kOutput},
    {"fail-on", required_argument, nullptr, kFailOn},
    {"retry", required_argument, nullptr, kRetry},
    {"rules", required_argument, nullptr, kRules},
    {"progress", no_argument, nullptr, kProgress},
    {"files-per-worker", required_argument, nullptr, kFilesPerWorker},
    {"cache", required_argument, nullptr, kCache},
    {"cache-prune", no_argument, nullptr, kCachePrune},
    {"cache-merge", no_argument, nullptr, kCacheMerge},
    {"preview", required_argument, nullptr, kPreview},
    {"previews", required_argument, nullptr, kPreviews},
    {"preview-size", required_argument, nullptr, kPreviewSize},
    {"html-report", required_argument, nullptr, kHtmlReport},
    {"merge", no_argument, nullptr, kMerge},
    {"expect", required_argument, nullptr, kExpect},
    {"expect-shards", required_argument, nullptr, kExpectShards},
    {"duplicates", no_argument, nullptr, kDuplicates},
    {"check", no_argument, nullptr, kCheck},
    {"junit", required_argument, nullptr, kJunit},
    {"sarif", required_argument, nullptr, kSarif},
    {"sarif-level", required_argument, nullptr, kSarifLevel},
    {"quiet", no_argument, nullptr, kQuiet},
    {nullptr, 0, nullptr, 0},
};


// The option as the user wrote it, for messages: getopt leaves it just
// before `optind`, or at it when a value was missing at the end.
const char* OptionText(int argc, char** argv) {
  const int at = optind - 1;
  return at >= 0 && at < argc ? argv[at] : "";
}

// The file name an option takes: not empty.
int TakeFileName(int id, const char* value, std::string& name, std::string& err) {
  if (*value == '\0') {
    const std::string option = std::string("--") + OptionName(id);
    return UsageError(err, option.c_str(), " needs a file name");
  }
  name = value;
  return 0;
}

bool SetFormat(const char* value, Options& options) {
  if (std::strcmp(value, "text") == 0) {
    options.format = OutputFormat::kText;
  } else if (std::strcmp(value, "json") == 0) {
    options.format = OutputFormat::kJson;
  } else if (std::strcmp(value, "csv") == 0) {
    options.format = OutputFormat::kCsv;
  } else if (std::strcmp(value, "summary") == 0) {
    options.format = OutputFormat::kSummary;
  } else {
    return false;
  }
  return true;
}

// A whole decimal number, all of `text`.
bool ReadCount(const char* text, unsigned long long& value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// A whole number from `least` to `most`, all of `text`.
bool ReadCountIn(const char* text, unsigned long long least, unsigned long long most, unsigned& value) {
  unsigned long long count = 0;
  if (!ReadCount(text, count) || count < least || count > most) return false;
  value = static_cast<unsigned>(count);
  return true;
}

// Seconds from a millisecond to 1e9, or 0 for none; no sign.
bool ReadSeconds(const char* text, double& value) {
  if ((*text < '0' || *text > '9') && *text != '.') return false;
  char* end = nullptr;
  value = std::strtod(text, &end);
  return *end == '\0' && (value == 0 || (value >= 0.001 && value < 1e9));
}

// "K/N" with 1 <= K <= N: the walk's shard, which the records name too.
bool ReadShard(const char* text, Options& options) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  const std::string k(text, slash);
  unsigned long long shard = 0, shards = 0;
  if (!ReadCount(k.c_str(), shard) || !ReadCount(slash + 1, shards)) return false;
  if (shard < 1 || shard > shards || shards > 1000000) return false;
  options.batch.shard = options.settings.shard = static_cast<unsigned>(shard);
  options.batch.shards = options.settings.shards = static_cast<unsigned>(shards);
  return true;
}

// "STATUS[,STATUS...]", each one of kRetryStatuses, added to `retry`.
bool ReadRetry(const char* text, std::vector<std::string>& retry) {
  for (const char* at = text;; ++at) {
    const char* comma = std::strchr(at, ',');
    const std::string status = comma == nullptr ? std::string(at) : std::string(at, comma);
    if (std::find(std::begin(kRetryStatuses), std::end(kRetryStatuses), status) == std::end(kRetryStatuses))
      return false;
    retry.push_back(status);
    if (comma == nullptr) return true;
    at = comma;
  }
}

// --fail-on: which files make the exit status 1.
bool ReadFailOn(const char* value, BatchOptions& batch) {
  const bool error = std::strcmp(value, "error") == 0, rule = std::strcmp(value, "rule") == 0,
             unreadable = std::strcmp(value, "unreadable") == 0;
  if (!error && !rule && !unreadable && std::strcmp(value, "never") != 0) return false;
  batch.failOnError = error || rule;
  batch.failOnRule = rule;
  batch.failOnUnreadable = unreadable;
  return true;
}

int TakeBatchOption(int id, const char* value, Options& options, std::string& err) {
  BatchOptions& batch = options.batch;
  switch (id) {
    case kFilesFrom: return TakeFileName(id, value, batch.filesFrom, err);
    case kRoot:
      // An unset variable would otherwise silently key every file apart.
      if (*value == '\0') return UsageError(err, "--root needs a folder, not ", "");
      batch.root = value;
      break;
    case kNulSeparated: batch.nulSeparated = true; break;
    case kJobs:
      if (!ReadCountIn(value, 1, 4096, batch.jobs))
        return UsageError(err, "--jobs takes a number of workers from 1 to 4096, not ", value);
      break;
    case kMaxFileSize:
      if (!ReadCount(value, batch.maxFileSizeMiB) || batch.maxFileSizeMiB > (1ull << 30))
        return UsageError(err, "--max-file-size takes MiB, not ", value);
      break;
    case kShard:
      if (!ReadShard(value, options)) return UsageError(err, "--shard takes K/N with 1 <= K <= N <= 1000000, not ", value);
      break;
    case kFailOn:
      if (!ReadFailOn(value, batch)) return UsageError(err, "--fail-on takes error, rule, unreadable or never, not ", value);
      break;
    case kRetry:
      if (!ReadRetry(value, batch.retry))
        return UsageError(err, "--retry takes statuses among timeout, crashed, memory_limit, unreadable, import_error "
                          "and skipped, joined by commas, not ", value);
      break;
    case kProgress: batch.progress = true; break;
    case kQuiet: batch.quiet = true; break;
    case kFilesPerWorker:
      if (!ReadCountIn(value, 1, 1000000, batch.filesPerWorker))
        return UsageError(err, "--files-per-worker takes a number from 1 to 1000000, not ", value);
      break;
  }
  return 0;
}

// A worker's limits (--timeout, --max-memory); 0, or the usage error's status.
int TakeLimitOption(int id, const char* value, Options& options, Seen& seen, std::string& err) {
  seen.limitOption = id;
  if (id == kTimeout) {
    if (!ReadSeconds(value, options.settings.timeoutSeconds))
      return UsageError(err, "--timeout takes seconds from 0.001 to 999999999 (0: none), not ", value);
    return 0;
  }
  if (!ReadCount(value, options.settings.maxMemoryMiB) || options.settings.maxMemoryMiB > (1ull << 30))
    return UsageError(err, "--max-memory takes MiB (0: no limit), not ", value);
  seen.maxMemoryGiven = true;
  return 0;
}

// What the run does instead of inspecting one model: --help wins over
// everything; two others are a usage error, never a silent choice.
int TakeAction(int id, Action action, Options& options, Seen& seen, std::string& err) {
  if (options.action == Action::kHelp) return 0;
  if (action != Action::kHelp && seen.actionOption != 0 && seen.actionOption != id) {
    const std::string both = std::string("--") + OptionName(seen.actionOption) + " and --" + OptionName(id);
    return UsageError(err, both.c_str(), " exclude each other");
  }
  if (action != Action::kHelp) seen.actionOption = id;
  options.action = action;
  return 0;
}

// A picture option (--previews, --preview, --preview-size); 0, or the
// usage error's status.
int TakePictureOption(int id, const char* value, Options& options, Seen& seen, std::string& err) {
  switch (id) {
    case kPreviews:
      // A folder that is not there is made when the run writes pictures
      // (--batch), as -o makes its file; the page only reads from it.
      if (IsFolder(value) && access(value, W_OK | X_OK) != 0)
        return UsageError(err, "--previews needs a folder this user may write pictures into, not ", value);
      options.settings.previewDir = value;
      seen.previewsGiven = true;
      return 0;
    case kPreview: return TakeFileName(id, value, options.previewFile, err);
    default:
      if (!ReadCountIn(value, kMinPreviewSize, kMaxPreviewSize, options.settings.previewSize))
        return UsageError(err, "--preview-size takes pixels from 16 to 4096, not ", value);
      seen.previewSizeGiven = true;
      return 0;
  }
}

// An option of the import (--pp, --validate, --confine, --hint); 0, or
// the usage error's status.
int TakeImportOption(int id, const char* value, Options& options, Seen& seen, std::string& err) {
  RecordSettings& settings = options.settings;
  switch (id) {
    case kPostProcess:
      if (!PresetFlags(value, settings.importFlags))
        return UsageError(err, "--pp takes default, none, fast, quality or max, not ", value);
      settings.preset = value;
      return 0;
    case kValidate: seen.validate = true; return 0;
    case kConfine:
      if (!IsFolder(value)) return UsageError(err, "--confine needs a folder, not ", value);
      settings.confineDir = value;
      return 0;
    default:
      if (*value == '\0') return UsageError(err, "--hint needs a file extension", "");
      settings.hint = value;
      return 0;
  }
}

// What a run writes (--format, --log, --no-log); 0, or the usage error's
// status.
int TakeReportOption(int id, const char* value, Options& options, Seen& seen, std::string& err) {
  switch (id) {
    case kFormat:
      if (!SetFormat(value, options)) return UsageError(err, "--format takes text, json, summary or csv, not ", value);
      seen.formatGiven = true;
      return 0;
    case kLog:
      seen.logGiven = true;
      return TakeFileName(id, value, options.logPath, err);
    default:
      seen.noLog = true;
      return 0;
  }
}

// What an action's option asks for.
Action ActionOf(int id) {
  switch (id) {
    case kHelp: return Action::kHelp;
    case kVersion: return Action::kVersion;
    case kSchema: return Action::kSchema;
    case kListFormats: return Action::kListFormats;
    case kBatch: return Action::kBatch;
    case kCachePrune: return Action::kCachePrune;
    case kCacheMerge: return Action::kCacheMerge;
    case kDuplicates: return Action::kDuplicates;
    case kCheck: return Action::kCheck;
    default: return Action::kMerge;
  }
}

// An option that names a file the run writes or reads (-o, --cache,
// --html-report, --rules, --junit, --sarif, --expect); 0, or the usage
// error's status.
int TakeFileOption(int id, const char* value, Options& options, Seen& seen, std::string& err) {
  switch (id) {
    case kOutput:
      seen.outputGiven = true;
      return TakeFileName(id, value, options.batch.outputFile, err);
    case kCache:
      seen.cacheGiven = true;
      return TakeFileName(id, value, options.batch.cacheFile, err);
    case kHtmlReport: return TakeFileName(id, value, options.htmlReport, err);
    case kRules: return TakeFileName(id, value, options.rulesFile, err);
    case kJunit: return TakeFileName(id, value, options.junitFile, err);
    case kSarif: return TakeFileName(id, value, options.sarifFile, err);
    default:
      seen.expectOption = id;
      return TakeFileName(id, value, options.mergeExpect, err);
  }
}

// The options that are neither an action's nor a file's; 0, or the usage
// error's status.
int TakeOtherOption(int id, const char* value, Options& options, Seen& seen, std::string& err) {
  switch (id) {
    case kSarifLevel:
      if (std::strcmp(value, "note") != 0 && std::strcmp(value, "warning") != 0 && std::strcmp(value, "error") != 0)
        return UsageError(err, "--sarif-level takes note, warning or error, not ", value);
      options.sarifLevel = value;
      seen.sarifLevelGiven = true;
      return 0;
    case kNoTiming: options.settings.timing = false; return 0;
    case kNoTopology: options.settings.topology = false; return 0;
    case kNoHugePages: return 0;  // for the launcher, which reads it from the arguments
    case kResume:
      seen.batchOption = id;
      if (*value == '\0')
        seen.resumeFromOutput = true;
      else
        options.batch.resumeFiles.push_back(value);
      return 0;
    case kTimeout:
    case kMaxMemory: return TakeLimitOption(id, value, options, seen, err);
    case kRoot:
    case kNulSeparated:
      seen.listOption = id;
      return TakeBatchOption(id, value, options, err);
    case kExpectShards:
      seen.expectOption = id;
      if (!ReadCountIn(value, 1, 1000000, options.mergeExpectShards))
        return UsageError(err, "--expect-shards takes a shard count from 1 to 1000000, not ", value);
      return 0;
    default:
      seen.batchOption = id;
      return TakeBatchOption(id, value, options, err);
  }
}

// One option and its value; 0, or the usage error's status.
int TakeOption(int id, const char* value, Options& options, Seen& seen, std::string& err) {
  switch (id) {
    case kHelp:
    case kVersion:
    case kSchema:
    case kListFormats:
    case kBatch:
    case kCachePrune:
    case kCacheMerge:
    case kMerge:
    case kDuplicates:
    case kCheck: return TakeAction(id, ActionOf(id), options, seen, err);
    case kOutput:
    case kCache:
    case kHtmlReport:
    case kRules:
    case kJunit:
    case kSarif:
    case kExpect: return TakeFileOption(id, value, options, seen, err);
    case kPreviews:
    case kPreview:
    case kPreviewSize: return TakePictureOption(id, value, options, seen, err);
    case kFormat:
    case kLog:
    case kNoLog: return TakeReportOption(id, value, options, seen, err);
    case kPostProcess:
    case kValidate:
    case kConfine:
    case kHint: return TakeImportOption(id, value, options, seen, err);
    default: return TakeOtherOption(id, value, options, seen, err);
  }
}

// One scan of the options with getopt_long's `mode` ("+": stop at the
// first argument that is not an option; "": permute, as GNU tools do).
// `resumeTakesWord`: a bare --resume may take the next word as its file.
int ScanOptions(int argc, char** argv, const char* mode, bool resumeTakesWord, Options& options, Seen& seen,
                std::string& err) {
  options = Options{};
  PresetFlags(options.settings.preset.c_str(), options.settings.importFlags);
  seen = Seen{};
  opterr = 0;  // the messages are ours
  optind = 0;  // a fresh scan, also when called again
  // ":": a missing value is told apart from an unknown option.
  const std::string shortOptions = std::string(mode) + ":hj:o:0";
  for (int id; (id = getopt_long(argc, argv, shortOptions.c_str(), kLongOptions, nullptr)) != -1;) {
    if (id == '?') return UsageError(err, "unknown option ", OptionText(argc, argv));
    if (id == ':') return UsageError(err, "a value is missing after ", OptionText(argc, argv));
    // --resume FILE as well as --resume=FILE; bare, before an option or at
    // the end, it resumes from --output.
    const char* value = optarg;
    if (id == kResume && value == nullptr) {
      const bool takes = resumeTakesWord && optind < argc && (argv[optind][0] != '-' || argv[optind][1] == '\0');
      seen.resumeTookWord = seen.resumeTookWord || takes;
      value = takes ? argv[optind++] : "";
    }
    if (const int status = TakeOption(id, value, options, seen, err)) return status;
  }
  return 0;
}

}  // namespace

// A value refused is quoted when it is empty ("not \"\""), so that the line
// does not read as cut short.
int UsageError(std::string& err, const char* text, const char* detail) {
  const std::string_view said(text);
  const bool emptyValue = *detail == '\0' && said.size() >= 4 && said.substr(said.size() - 4) == "not ";
  err += "model-inspect: " + std::string(text) + (emptyValue ? "\"\"" : TerminalText(detail)) + "; see model-inspect --help\n";
  return kExitUsage;
}

// The option's name for messages: its long name, or "-0".
const char* OptionName(int id) {
  for (const option& entry : kLongOptions) {
    if (entry.name != nullptr && entry.val == id) return entry.name;
  }
  return "0";
}

namespace {

// The whole command line into `options`; 0, or kExitUsage. What it says
// (a usage error's line, or the words ignored after the model) is
// appended to `err`.
int ReadCommandLine(int argc, char** argv, Options& options, std::string& err) {
  Seen seen;
  // A single-file run's options end at the model, and what follows it is
  // left alone; a batch run is scanned again with options among its paths.
  if (const int status = ScanOptions(argc, argv, "+", true, options, seen, err)) return status;
  if (MixesOperands(options.action)) {
    if (const int status = ScanOptions(argc, argv, "", true, options, seen, err)) return status;
    // With --output, a bare --resume resumes from it, wherever -o stands:
    // the word after it is a path.
    if (seen.resumeTookWord && !options.batch.outputFile.empty()) {
      if (const int status = ScanOptions(argc, argv, "", false, options, seen, err)) return status;
    }
  }
  if (const int status = CheckCombination(options, seen, err)) return status;
  return TakeOperands(argc, argv, optind, options, err);
}

}  // namespace

int ParseOptions(int argc, char** argv, Options& options, FILE* err) {
  std::string said;
  const int status = ReadCommandLine(argc, argv, options, said);
  std::fputs(said.c_str(), err);
  return status;
}

std::vector<std::string> NamedFiles(const Options& options) {
  const BatchOptions& batch = options.batch;
  std::vector<std::string> files{options.model,     options.logPath,   options.previewFile, options.htmlReport,
                                 options.rulesFile, batch.filesFrom,   batch.outputFile,    batch.cacheFile,
                                 options.settings.previewDir};
  files.push_back(options.mergeExpect);
  for (const std::vector<std::string>* list : {&options.mergeInputs, &options.htmlInputs, &batch.paths, &batch.resumeFiles})
    files.insert(files.end(), list->begin(), list->end());
  return files;
}
