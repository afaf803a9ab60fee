// The tool's program (model-inspect-run, started by the model-inspect
// launcher): options, one run, the exit status.
#include <assimp/version.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "batch/batch.h"
#include "crash_line.h"
#include "cache/cache.h"
#include "duplicates/duplicates.h"
#include "merge/merge.h"
#include "page/page.h"
#include "launcher/huge_pages.h"
#include "inspect.h"
#include "options.h"
#include "preview/preview.h"
#include "record_run.h"
#include "rules/reports.h"
#include "paths.h"

namespace {

constexpr int kExitFailure = 1;

void PrintVersion() {
  std::printf("model-inspect %s\n", MODEL_INSPECT_VERSION);
  std::printf("Open Asset Import Library %u.%u.%u\n", aiGetVersionMajor(),
              aiGetVersionMinor(), aiGetVersionPatch());
  std::printf("Huge pages: %s\n", OnHugePages() ? "on" : "off");
}

void PrintFormats() {
  for (const std::string& extension : ReadableExtensions()) std::printf("%s\n", extension.c_str());
}

// Standard output is buffered: a failure may only show at the final flush.
bool FinishStandardOutput() {
  errno = 0;
  const bool flushFailed = std::fflush(stdout) != 0;
  if (!flushFailed && std::ferror(stdout) == 0) return true;
  std::fprintf(stderr, "model-inspect: error writing standard output: %s\n",
               std::strerror(errno != 0 ? errno : EIO));
  return false;
}

// A closed standard descriptor would be given to the next file the tool
// opens, the log, and the report or an error line would land in it. Each
// closed one is opened on /dev/null the wrong way round (read-only for
// output), so that writing to a closed standard output still fails.
bool OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open, so this one is the lowest free.
    if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd) return false;
  }
  return true;
}

// The exit status of what was printed: a failure may only show at the final flush.
int Finished(bool ok) {
  if (!FinishStandardOutput()) return kExitFailure;
  return ok ? 0 : kExitFailure;
}

// The model and what is written of it.
ModelFiles FilesOf(const Options& options) {
  ModelFiles files;
  files.model = options.model;
  files.logPath = options.logPath;
  files.previewFile = options.previewFile;
  return files;
}

// What records are checked against and reported in, as the command line
// says: the rules once read (ReadRunRules), the reports asked for.
RecordChecks ChecksOf(const Options& options) {
  return {options.rulesFile.empty() ? nullptr : &options.rules,
          {options.junitFile, options.sarifFile, options.sarifLevel, "", {}}};
}

// What a batch run is asked for, as the command line says.
BatchRun BatchRunOf(const Options& options) {
  BatchRun run;
  run.settings = options.settings;
  run.batch = options.batch;
  run.format = options.format;
  run.htmlReport = options.htmlReport;
  run.checks = ChecksOf(options);
  run.namedFiles = NamedFiles(options);
  return run;
}

// --rules, read by the run before anything is written: a file that cannot
// be read is one line and status 2; one without rules, a warning.
int ReadRunRules(Options& options) {
  if (options.rulesFile.empty()) return 0;
  std::string error;
  if (!ReadRules(options.rulesFile, options.rules, error)) {
    std::fprintf(stderr, "model-inspect: %s\n", error.c_str());
    return kExitUsage;
  }
  if (NoRules(options.rules))
    std::fprintf(stderr, "model-inspect: warning: '%s' holds no rules; nothing is checked\n",
                 TerminalText(options.rulesFile).c_str());
  return 0;
}

// One model: the text report, or its record with --format json, or the
// record's summary with --format summary.
int InspectOne(const Options& options) {
  if (!options.previewFile.empty() &&
      (SameFile(options.previewFile, options.model) || SameFile(options.previewFile, options.logPath) ||
       !MayReplace(options.previewFile, kPngSignature))) {
    std::fprintf(stderr, "model-inspect: '%s' is not a picture; refusing to write the preview over it\n",
                 TerminalText(options.previewFile).c_str());
    return kExitUsage;
  }
  const RecordChecks checks = ChecksOf(options);
  std::string refused;
  if (!ReportsMayBeWritten(checks.reports, NamedFiles(options), refused)) {
    std::fputs(refused.c_str(), stderr);
    return kExitUsage;
  }
  // The record run's worker says a crash in its record.
  if (options.format == OutputFormat::kJson || options.format == OutputFormat::kSummary) {
    return Finished(RecordModel(options.settings, FilesOf(options), checks, options.format));
  }
  // Shown as a terminal shows names before any crash: the handler may not allocate.
  const std::string shownModel = TerminalText(options.model);
  SayCrashes(shownModel.c_str());
  return Finished(InspectModel(options.settings, FilesOf(options)));
}

// An exception nothing caught, or one thrown where none may pass (the
// JSON library allocates as it frees a value): no temporary file is left.
// Out of memory (a page over more records than the address space holds)
// is one line and status 1; anything else ends as an abort, as it did.
[[noreturn]] void EndOnUncaught() {
  UndoUnfinishedOutputs();
  try {
    if (const std::exception_ptr thrown = std::current_exception()) std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "model-inspect: out of memory (%s); the run stopped there\n", std::strerror(ENOMEM));
    _exit(kExitFailure);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "model-inspect: internal error: %s\n", error.what());
  } catch (...) {
  }
  std::abort();
}

// What --merge is given of the options.
MergeSettings MergeSettingsOf(const Options& options) {
  MergeSettings settings;
  settings.inputs = options.mergeInputs;
  settings.expect = options.mergeExpect;
  settings.root = options.batch.root;
  settings.nulSeparated = options.batch.nulSeparated;
  settings.expectShards = options.mergeExpectShards;
  settings.output = options.batch.outputFile;
  return settings;
}

// The run the options ask for; its exit status.
int Run(const Options& options) {
  switch (options.action) {
    case Action::kInspect: return InspectOne(options);
    case Action::kBatch: return RunBatch(BatchRunOf(options), stdout, stderr);
    case Action::kCachePrune: return PruneCache(options.batch.cacheFile, stdout, stderr);
    case Action::kCacheMerge: return MergeCaches(options.batch.cacheFile, options.mergeInputs, stdout, stderr);
    case Action::kHtmlReport: return RunHtmlReport({options.htmlReport, options.htmlInputs, options.settings.previewDir}, stderr);
    case Action::kMerge: return RunMerge(MergeSettingsOf(options), stdout, stderr);
    case Action::kDuplicates:
      return RunDuplicates(options.mergeInputs, options.format == OutputFormat::kText, stdout, stderr) ? 0 : kExitUsage;
    case Action::kCheck:
      return RunCheck({options.mergeInputs, {&options.rules, ChecksOf(options).reports}, NamedFiles(options)}, stdout,
                      stderr);
    case Action::kHelp: PrintHelp(stdout); break;
    case Action::kVersion: PrintVersion(); break;
    case Action::kSchema: std::fputs(RecordSchema(), stdout); break;
    case Action::kListFormats: PrintFormats(); break;
  }
  return Finished(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenClosedStandardDescriptors()) return kExitFailure;
  // A closed pipe or a file size limit is a write error like any other:
  // reported in one line, and the log is still completed.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::set_terminate(EndOnUncaught);
  Options options;
  if (const int status = ParseOptions(argc, argv, options, stderr)) return status;
  if (const int status = ReadRunRules(options)) return status;
  return Run(options);
}
