// The tool's program (model-inspect-run, started by the model-inspect
// launcher): options, one run, the exit status.
#include <assimp/version.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "batch/batch.h"
#include "crash_line.h"
#include "cache/cache.h"
#include "content/duplicates.h"
#include "merge/merge.h"
#include "page/page.h"
#include "launcher/huge_pages.h"
#include "inspect.h"
#include "options.h"
#include "preview/preview.h"
#include "record_run.h"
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

// One model: the text report, or its record with --format json.
int InspectOne(const Options& options) {
  if (!options.previewFile.empty() &&
      (SameFile(options.previewFile, options.model) || SameFile(options.previewFile, options.logPath) ||
       !MayReplace(options.previewFile, kPngSignature))) {
    std::fprintf(stderr, "model-inspect: '%s' is not a picture; refusing to write the preview over it\n",
                 options.previewFile.c_str());
    return kExitUsage;
  }
  // The record run's worker says a crash in its record.
  if (options.format == OutputFormat::kJson) return Finished(RecordModel(options));
  SayCrashes(options.model.c_str());
  return Finished(InspectModel(options));
}

// The run the options ask for; its exit status.
int Run(const Options& options) {
  switch (options.action) {
    case Action::kInspect: return InspectOne(options);
    case Action::kBatch: return RunBatch(options, stdout, stderr);
    case Action::kCachePrune: return PruneCache(options, stdout, stderr);
    case Action::kCacheMerge: return MergeCaches(options, stdout, stderr);
    case Action::kHtmlReport: return RunHtmlReport(options, stderr);
    case Action::kMerge: return RunMerge(options, stdout, stderr);
    case Action::kDuplicates: return RunDuplicates(options, stdout, stderr);
    case Action::kCheck: return RunCheck(options, stdout, stderr);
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
  Options options;
  if (const int status = ParseOptions(argc, argv, options, stderr)) return status;
  return Run(options);
}
