// Command-line options, parsed with getopt_long: options first, then the model.
#include "options.h"

#include <getopt.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "log_file.h"
#include "paths.h"
#include "sanitized.h"

namespace {

static_assert(kMinPreviewSize == 16 && kMaxPreviewSize == 4096, "the messages say so");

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
};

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
    {nullptr, 0, nullptr, 0},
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
};

constexpr const char* kHintAlone = "--hint names the format of a model read from standard input (-) only";

// A value refused is quoted when it is empty ("not \"\""), so that the line
// does not read as cut short.
int UsageError(FILE* err, const char* text, const char* detail) {
  const std::string_view said(text);
  const bool emptyValue = *detail == '\0' && said.size() >= 4 && said.substr(said.size() - 4) == "not ";
  std::fprintf(err, "model-inspect: %s%s; see model-inspect --help\n", text, emptyValue ? "\"\"" : TerminalText(detail).c_str());
  return kExitUsage;
}

// The option as the user wrote it, for messages: getopt leaves it just
// before `optind`, or at it when a value was missing at the end.
const char* OptionText(int argc, char** argv) {
  const int at = optind - 1;
  return at >= 0 && at < argc ? argv[at] : "";
}

// The option's name for messages: its long name, or "-0".
const char* OptionName(int id) {
  for (const option& entry : kLongOptions) {
    if (entry.name != nullptr && entry.val == id) return entry.name;
  }
  return "0";
}

// The file name an option takes: not empty.
int TakeFileName(int id, const char* value, std::string& name, FILE* err) {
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

// Seconds from a millisecond to 1e9, or 0 for none; no sign.
bool ReadSeconds(const char* text, double& value) {
  if ((*text < '0' || *text > '9') && *text != '.') return false;
  char* end = nullptr;
  value = std::strtod(text, &end);
  return *end == '\0' && (value == 0 || (value >= 0.001 && value < 1e9));
}

// "K/N" with 1 <= K <= N.
bool ReadShard(const char* text, BatchOptions& batch) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  const std::string k(text, slash);
  unsigned long long shard = 0, shards = 0;
  if (!ReadCount(k.c_str(), shard) || !ReadCount(slash + 1, shards)) return false;
  if (shard < 1 || shard > shards || shards > 1000000) return false;
  batch.shard = static_cast<unsigned>(shard);
  batch.shards = static_cast<unsigned>(shards);
  batch.sharded = true;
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

int TakeBatchOption(int id, const char* value, BatchOptions& batch, FILE* err) {
  unsigned long long count = 0;
  switch (id) {
    case kFilesFrom: return TakeFileName(id, value, batch.filesFrom, err);
    case kRoot:
      // An unset variable would otherwise silently key every file apart.
      if (*value == '\0') return UsageError(err, "--root needs a folder, not ", "");
      batch.root = value;
      break;
    case kNulSeparated: batch.nulSeparated = true; break;
    case kJobs:
      if (!ReadCount(value, count) || count == 0 || count > 4096)
        return UsageError(err, "--jobs takes a number of workers from 1 to 4096, not ", value);
      batch.jobs = static_cast<unsigned>(count);
      break;
    case kTimeout:
      if (!ReadSeconds(value, batch.timeoutSeconds))
        return UsageError(err, "--timeout takes seconds from 0.001 to 999999999 (0: none), not ", value);
      break;
    case kMaxMemory:
      if (!ReadCount(value, batch.maxMemoryMiB) || batch.maxMemoryMiB > (1ull << 30))
        return UsageError(err, "--max-memory takes MiB (0: no limit), not ", value);
      batch.maxMemoryGiven = true;
      break;
    case kMaxFileSize:
      if (!ReadCount(value, batch.maxFileSizeMiB) || batch.maxFileSizeMiB > (1ull << 30))
        return UsageError(err, "--max-file-size takes MiB, not ", value);
      break;
    case kShard:
      if (!ReadShard(value, batch)) return UsageError(err, "--shard takes K/N with 1 <= K <= N <= 1000000, not ", value);
      break;
    case kFailOn:
      if (std::strcmp(value, "error") != 0 && std::strcmp(value, "rule") != 0 && std::strcmp(value, "never") != 0 &&
          std::strcmp(value, "unreadable") != 0)
        return UsageError(err, "--fail-on takes error, rule, unreadable or never, not ", value);
      batch.failOnError = std::strcmp(value, "error") == 0 || std::strcmp(value, "rule") == 0;
      batch.failOnRule = std::strcmp(value, "rule") == 0;
      batch.failOnUnreadable = std::strcmp(value, "unreadable") == 0;
      break;
    case kRetry:
      if (!ReadRetry(value, batch.retry))
        return UsageError(err, "--retry takes statuses among timeout, crashed, memory_limit, unreadable, import_error "
                          "and skipped, joined by commas, not ", value);
      break;
    case kProgress: batch.progress = true; break;
    case kFilesPerWorker:
      if (!ReadCount(value, count) || count == 0 || count > 1000000)
        return UsageError(err, "--files-per-worker takes a number from 1 to 1000000, not ", value);
      batch.filesPerWorker = static_cast<unsigned>(count);
      break;
  }
  return 0;
}

// What the run does instead of inspecting one model: --help wins over
// everything; two others are a usage error, never a silent choice.
int TakeAction(int id, Action action, Options& options, Seen& seen, FILE* err) {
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
int TakePictureOption(int id, const char* value, Options& options, Seen& seen, FILE* err) {
  switch (id) {
    case kPreviews:
      // A folder that is not there is made when the run writes pictures
      // (--batch), as -o makes its file; the page only reads from it.
      if (IsFolder(value) && access(value, W_OK | X_OK) != 0)
        return UsageError(err, "--previews needs a folder this user may write pictures into, not ", value);
      options.batch.previewDir = value;
      seen.previewsGiven = true;
      return 0;
    case kPreview: return TakeFileName(id, value, options.previewFile, err);
    default: {
      unsigned long long size = 0;
      if (!ReadCount(value, size) || size < kMinPreviewSize || size > kMaxPreviewSize)
        return UsageError(err, "--preview-size takes pixels from 16 to 4096, not ", value);
      options.previewSize = static_cast<unsigned>(size);
      seen.previewSizeGiven = true;
      return 0;
    }
  }
}

// An option of the import (--pp, --validate, --confine, --hint); 0, or
// the usage error's status.
int TakeImportOption(int id, const char* value, Options& options, Seen& seen, FILE* err) {
  switch (id) {
    case kPostProcess:
      if (!PresetFlags(value, options.importFlags))
        return UsageError(err, "--pp takes default, none, fast, quality or max, not ", value);
      options.preset = value;
      return 0;
    case kValidate: seen.validate = true; return 0;
    case kConfine:
      if (!IsFolder(value)) return UsageError(err, "--confine needs a folder, not ", value);
      options.confineDir = value;
      return 0;
    default:
      if (*value == '\0') return UsageError(err, "--hint needs a file extension", "");
      options.hint = value;
      return 0;
  }
}

// What a run writes (--format, --log, --no-log); 0, or the usage error's
// status.
int TakeReportOption(int id, const char* value, Options& options, Seen& seen, FILE* err) {
  switch (id) {
    case kFormat:
      if (!SetFormat(value, options)) return UsageError(err, "--format takes text, json or csv, not ", value);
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

// One option and its value; 0, or the usage error's status.
int TakeOption(int id, const char* value, Options& options, Seen& seen, FILE* err) {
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
      seen.outputGiven = true;
      return TakeFileName(id, value, options.batch.outputFile, err);
    case kCache:
      seen.cacheGiven = true;
      return TakeFileName(id, value, options.batch.cacheFile, err);
    case kHtmlReport: return TakeFileName(id, value, options.htmlReport, err);
    case kRules: return TakeFileName(id, value, options.rulesFile, err);
    case kJunit: return TakeFileName(id, value, options.junitFile, err);
    case kSarif: return TakeFileName(id, value, options.sarifFile, err);
    case kSarifLevel:
      if (std::strcmp(value, "note") != 0 && std::strcmp(value, "warning") != 0 && std::strcmp(value, "error") != 0)
        return UsageError(err, "--sarif-level takes note, warning or error, not ", value);
      options.sarifLevel = value;
      seen.sarifLevelGiven = true;
      break;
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
    case kNoTiming: options.timing = false; break;
    case kNoHugePages: break;  // for the launcher, which reads it from the arguments
    case kResume:
      seen.batchOption = id;
      if (*value == '\0')
        seen.resumeFromOutput = true;
      else
        options.batch.resumeFiles.push_back(value);
      break;
    case kTimeout:
    case kMaxMemory:
      seen.limitOption = id;
      return TakeBatchOption(id, value, options.batch, err);
    case kRoot:
    case kNulSeparated:
      seen.listOption = id;
      return TakeBatchOption(id, value, options.batch, err);
    case kExpect:
      seen.expectOption = id;
      return TakeFileName(id, value, options.mergeExpect, err);
    case kExpectShards: {
      seen.expectOption = id;
      unsigned long long count = 0;
      if (!ReadCount(value, count) || count == 0 || count > 1000000)
        return UsageError(err, "--expect-shards takes a shard count from 1 to 1000000, not ", value);
      options.mergeExpectShards = static_cast<unsigned>(count);
      break;
    }
    default:
      seen.batchOption = id;
      return TakeBatchOption(id, value, options.batch, err);
  }
  return 0;
}

// The --previews folder: one the page reads from must be there; one a batch
// run writes into is made when it is not (with its parents), as -o makes
// its file. 0, or the usage error's status.
int PreviewsFolder(const std::string& folder, bool batch, FILE* err) {
  if (IsFolder(folder)) return 0;
  std::error_code error;
  if (!batch || std::filesystem::exists(folder, error))
    return UsageError(err, "--previews needs a folder, not ", folder.c_str());
  if (std::filesystem::create_directories(folder, error) || IsFolder(folder)) return 0;
  std::fprintf(err, "model-inspect: cannot make the --previews folder '%s': %s\n", TerminalText(folder).c_str(),
               error.message().c_str());
  return kExitUsage;
}

// The combinations that only the whole command line shows to be wrong.
int CheckCombination(Options& options, const Seen& seen, FILE* err) {
  const bool batch = options.action == Action::kBatch;
  if (seen.noLog && seen.logGiven) return UsageError(err, "--log and --no-log exclude each other", "");
  if (seen.batchOption != 0 && !batch) {
    const std::string name = (seen.batchOption == kNulSeparated ? "-" : "--") + std::string(OptionName(seen.batchOption));
    return UsageError(err, name.c_str(), " works with --batch only");
  }
  if (seen.expectOption != 0 && options.action != Action::kMerge) {
    const std::string name = std::string("--") + OptionName(seen.expectOption);
    return UsageError(err, name.c_str(), " works with --merge only");
  }
  // A list given to --merge --expect is keyed as the batch keys it.
  if (seen.listOption != 0 && !batch && (options.action != Action::kMerge || options.mergeExpect.empty())) {
    const std::string name = (seen.listOption == kNulSeparated ? "-" : "--") + std::string(OptionName(seen.listOption));
    return UsageError(err, name.c_str(), " works with --batch, or --merge --expect LIST");
  }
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
  if (batch && !options.previewFile.empty())
    return UsageError(err, "--preview names one model's picture; with --batch, --previews DIR", "");
  if (seen.previewSizeGiven && options.previewFile.empty() && options.batch.previewDir.empty() &&
      options.action != Action::kHtmlReport)
    return UsageError(err, "--preview-size works with --preview or --previews only", "");
  if (batch && seen.logGiven) return UsageError(err, "--log does not work with --batch", "");
  if (batch && !options.hint.empty()) return UsageError(err, kHintAlone, "");
  if (batch && options.format == OutputFormat::kText && seen.formatGiven)
    return UsageError(err, "--batch writes json or csv, not ", "text");
  if (!batch && options.format == OutputFormat::kCsv)
    return UsageError(err, "--format csv works with --batch only", "");
  if ((batch || options.action == Action::kDuplicates) && !seen.formatGiven) options.format = OutputFormat::kJson;
  if (seen.resumeFromOutput && options.batch.outputFile.empty())
    return UsageError(err, "--resume without a FILE resumes from the --output file, and there is none", "");
  if (seen.resumeFromOutput) options.batch.resumeFiles.push_back(options.batch.outputFile);
  if (!options.batch.retry.empty() && options.batch.resumeFiles.empty())
    return UsageError(err, "--retry inspects again files a run resumed has records of: it needs --resume", "");
  if (seen.validate) options.importFlags |= kValidateFlag;
  const bool json = options.action == Action::kInspect && options.format == OutputFormat::kJson;
  if (options.action == Action::kCheck && options.rulesFile.empty())
    return UsageError(err, "--check needs --rules FILE", "");
  if ((!options.junitFile.empty() || !options.sarifFile.empty()) && !batch && !json &&
      options.action != Action::kCheck)
    return UsageError(err, "--junit and --sarif work with --batch, --check or --format json only", "");
  if (seen.sarifLevelGiven && options.sarifFile.empty()) return UsageError(err, "--sarif-level needs --sarif FILE", "");
  if (!options.rulesFile.empty()) {
    if (!batch && !json && options.action != Action::kCheck)
      return UsageError(err, "--rules works with --batch, --check or --format json only", "");
    std::string error;
    if (!ReadRules(options.rulesFile, options.rules, error)) {
      std::fprintf(err, "model-inspect: %s\n", error.c_str());
      return kExitUsage;
    }
    if (NoRules(options.rules))
      std::fprintf(err, "model-inspect: warning: '%s' holds no rules; nothing is checked\n", TerminalText(options.rulesFile).c_str());
  }
  if (!seen.logGiven && !seen.noLog && options.format == OutputFormat::kText)
    options.logPath = kLogFileName;
  if (seen.limitOption != 0 && !batch && !json) {
    const std::string name = std::string("--") + OptionName(seen.limitOption);
    return UsageError(err, name.c_str(), " works with --batch or --format json only");
  }
  // Workers have a memory limit unless told otherwise: a file that runs one
  // out of memory costs its own record, not the machine.
  if ((batch || json) && !options.batch.maxMemoryGiven)
    options.batch.maxMemoryMiB = DefaultMaxMemoryMiB(options.batch.jobs);
  return seen.previewsGiven ? PreviewsFolder(options.batch.previewDir, batch, err) : 0;
}

// One scan of the options with getopt_long's `mode` ("+": stop at the
// first argument that is not an option; "": permute, as GNU tools do).
// `resumeTakesWord`: a bare --resume may take the next word as its file.
int ScanOptions(int argc, char** argv, const char* mode, bool resumeTakesWord, Options& options, Seen& seen,
                FILE* err) {
  options = Options{};
  PresetFlags(options.preset.c_str(), options.importFlags);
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

int ParseOptions(int argc, char** argv, Options& options, FILE* err) {
  Seen seen;
  // A single-file run's options end at the model, and what follows it is
  // left alone; a batch run is scanned again with options among its paths.
  if (const int status = ScanOptions(argc, argv, "+", true, options, seen, err)) return status;
  if (options.action == Action::kBatch || options.action == Action::kMerge || options.action == Action::kCacheMerge ||
      options.action == Action::kDuplicates || options.action == Action::kCheck) {
    if (const int status = ScanOptions(argc, argv, "", true, options, seen, err)) return status;
    // With --output, a bare --resume resumes from it, wherever -o stands:
    // the word after it is a path.
    if (seen.resumeTookWord && !options.batch.outputFile.empty()) {
      if (const int status = ScanOptions(argc, argv, "", false, options, seen, err)) return status;
    }
  }
  if (const int status = CheckCombination(options, seen, err)) return status;
  if (options.action == Action::kBatch) {
    options.batch.paths.assign(argv + optind, argv + argc);
    if (options.batch.paths.empty() && options.batch.filesFrom.empty()) {
      std::fputs("model-inspect: --batch needs files or folders to inspect, or --files-from LIST\n", err);
      std::fputs(kBatchUsageLine, err);
      return kExitUsage;
    }
    return 0;
  }
  if (options.action == Action::kHtmlReport) {
    options.htmlInputs.assign(argv + optind, argv + argc);
    return 0;
  }
  if (options.action == Action::kMerge) {
    options.mergeInputs.assign(argv + optind, argv + argc);
    if (options.mergeInputs.empty()) return UsageError(err, "--merge needs the record files to merge", "");
    return 0;
  }
  if (options.action == Action::kCheck) {
    options.mergeInputs.assign(argv + optind, argv + argc);
    if (options.mergeInputs.empty()) return UsageError(err, "--check needs the record files to check", "");
    return 0;
  }
  if (options.action == Action::kDuplicates) {
    options.mergeInputs.assign(argv + optind, argv + argc);
    if (options.mergeInputs.empty()) return UsageError(err, "--duplicates needs the record files to read", "");
    return 0;
  }
  if (options.action == Action::kCacheMerge) {
    options.mergeInputs.assign(argv + optind, argv + argc);
    if (options.mergeInputs.empty()) return UsageError(err, "--cache-merge needs the caches to fold into --cache", "");
    return 0;
  }
  if (options.action != Action::kInspect) return 0;
  if (optind >= argc) {
    std::fputs(kUsageLine, err);
    std::fputs(kBatchUsageLine, err);
    std::fputs("try 'model-inspect --help'\n", err);
    return kExitUsage;
  }
  options.model = argv[optind];
  if (!options.hint.empty() && options.model != "-") return UsageError(err, kHintAlone, "");
  // What follows the model file is not read (options go before it); the
  // run itself is as it always was, and says so in one line.
  if (optind + 1 < argc) {
    std::string ignored;
    for (int i = optind + 1; i < argc; ++i) ignored += (ignored.empty() ? "" : " ") + std::string(argv[i]);
    std::fprintf(err, "model-inspect: ignored after the model file (options go before it): %s\n", ignored.c_str());
  }
  return 0;
}

unsigned UsableCpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus))) : 1;
}

unsigned long long DefaultMaxMemoryMiB(unsigned jobs) {
  if (kSanitized) return 0;
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kMinDefaultMaxMemoryMiB;
  const unsigned long long machineMiB =
      static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize) >> 20;
  const unsigned long long limit = std::max(kMinDefaultMaxMemoryMiB, machineMiB / std::max(UsableCpus(), jobs));
  // A lower limit the run already has (ulimit -v) stays the machine's, as
  // it was: a worker is never given more room than its parent had.
  rlimit own;
  if (getrlimit(RLIMIT_AS, &own) == 0 && own.rlim_cur != RLIM_INFINITY && (own.rlim_cur >> 20) <= limit) return 0;
  return limit;
}

std::string RecordShapeKey(const Options& options) {
  char flags[16];
  std::snprintf(flags, sizeof flags, "%x", options.importFlags);
  return "preset=" + options.preset + " flags=" + flags + " confine=" + options.confineDir + "|" +
         (options.confineDir.empty() ? "" : CanonicalPath(options.confineDir)) +
         " timing=" + (options.timing ? "1" : "0") + " keys=" + (options.batch.root.empty() ? "walk" : "root") +
         (options.batch.previewDir.empty()
              ? ""
              : " previews=" + CanonicalPath(options.batch.previewDir) + ":" + std::to_string(options.previewSize));
}

bool InspectedAgain(const BatchOptions& batch, const std::string& status) {
  return status == "unreadable" || std::find(batch.retry.begin(), batch.retry.end(), status) != batch.retry.end();
}

std::string RecordLimitsKey(const Options& options) {
  return options.batch.maxMemoryMiB == 0 ? "" : "max-memory=" + std::to_string(options.batch.maxMemoryMiB);
}

Json ShardMemberOf(const BatchOptions& batch) {
  if (!batch.sharded) return nullptr;
  return {{"scheme", kShardScheme}, {"index", batch.shard}, {"count", batch.shards}};
}

RecordInput RecordInputOf(const Options& options) {
  RecordInput input;
  input.path = options.model;
  input.key = options.modelKey;
  input.keyBelowRoot = !options.batch.root.empty();
  input.preset = options.preset;
  input.flags = options.importFlags;
  input.confineDir = options.confineDir;
  input.maxMemoryMiB = options.batch.maxMemoryMiB;
  if (const Json shard = ShardMemberOf(options.batch); !shard.is_null()) input.shard = shard.dump();
  return input;
}

std::vector<std::string> NamedFiles(const Options& options) {
  const BatchOptions& batch = options.batch;
  std::vector<std::string> files{options.model,     options.logPath,   options.previewFile, options.htmlReport,
                                 options.rulesFile, batch.filesFrom,   batch.outputFile,    batch.cacheFile,
                                 batch.previewDir};
  files.push_back(options.mergeExpect);
  for (const std::vector<std::string>* list : {&options.mergeInputs, &options.htmlInputs, &batch.paths, &batch.resumeFiles})
    files.insert(files.end(), list->begin(), list->end());
  return files;
}

ImportRequest ImportRequestOf(const Options& options) {
  ImportRequest request;
  request.path = options.model;
  request.flags = options.importFlags;
  request.hint = options.hint;
  request.confineDir = options.confineDir;
  return request;
}
