// A single model's record (--format json) made in a worker of its own, as
// batch mode makes each file's: a file that crashes or hangs the library,
// or runs it out of memory, gives a record that says so.
#include <assimp/Importer.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "batch/batch.h"
#include "log_file.h"
#include "paths.h"
#include "record_run.h"
#include "rules/reports.h"
#include "rules/rules.h"
#include "summary/summary.h"

namespace {

using Clock = std::chrono::steady_clock;

// The worker: the record run, its record down `fd` as one line, then, once
// the scene is freed, a line with the errno of the listing's first failed
// write (0: none). Never returns.
[[noreturn]] void MakeRecord(const RecordSettings& settings, const ModelFiles& files, FILE* log, int fd,
                             pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(kWorkerFailed);  // the parent died before the line above
  // The worker's end is the parent's to judge: an uncaught exception aborts it.
  std::set_terminate(nullptr);
  // Nothing the library prints may reach the record on standard output.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) _exit(kWorkerFailed);
  LimitWorker(settings);
  try {
    ArmTimeLimit(settings);
    auto* importer = new Assimp::Importer;
    int logError = 0;
    Json record = ImportAndRecord(settings, files, *importer, log, logError);
    MarkMemoryLimit(settings, record);
    if (log != nullptr && std::fflush(log) != 0 && logError == 0) logError = errno;
    DisarmTimeLimit();
    if (!WriteAll(fd, DumpRecord(record) + "\n")) _exit(kWorkerFailed);
    // A library that crashes freeing the scene cannot take the record with it.
    ArmTimeLimit(settings);
    delete importer;
    DisarmTimeLimit();
    if (!WriteAll(fd, std::to_string(logError) + "\n")) _exit(kWorkerFailed);
    _exit(0);
  } catch (const std::bad_alloc&) {
    _exit(kWorkerOutOfMemory);
  } catch (...) {
    _exit(kWorkerFailed);
  }
}

// Reads all the worker says on `fd` until it ends or the time limit
// passes; true when the time ran out.
bool ReadWorker(int fd, double timeoutSeconds, std::string& said) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  char chunk[1 << 16];
  for (;;) {
    int wait = -1;
    if (timeoutSeconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return true;
      wait = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, wait);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;  // the deadline decides, above
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    said.append(chunk, static_cast<size_t>(got));
  }
}

// The model's size for a record made without its worker; -1 when unknown.
long long ModelSize(const std::string& model) {
  struct stat st;
  return model != "-" && stat(model.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// What became of a worker that gave no whole record (or one whose scene it
// could not free), as the record.
Json FailureOf(const RecordSettings& settings, const std::string& model, int waitStatus, bool timedOut,
               bool recordWhole, double seconds) {
  WorkerEnd end = WorkerEndOf(settings, waitStatus, timedOut);
  if (recordWhole && WIFSIGNALED(waitStatus) && std::strcmp(end.status, "crashed") == 0)
    end.error += " after writing its record, whose values are therefore not kept";
  return FailureRecordOf(settings, model, "", ModelSize(model), end.status, end.error, seconds);
}

// The record from what the worker said and how it ended.
Json RecordOf(const RecordSettings& settings, const std::string& model, const std::string& said, int waitStatus, bool timedOut, double seconds,
              int& logError) {
  const size_t recordEnd = said.find('\n');
  const size_t doneEnd = recordEnd == std::string::npos ? std::string::npos : said.find('\n', recordEnd + 1);
  Json record = recordEnd == std::string::npos ? Json() : Json::parse(said.substr(0, recordEnd), nullptr, false);
  if (record.is_object() && doneEnd != std::string::npos && !timedOut) {
    logError = std::atoi(said.c_str() + recordEnd + 1);
    return record;
  }
  // Whole, but its time ran out freeing the scene: the record stands.
  const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  if (record.is_object() && (timedOut || signal == SIGALRM || signal == SIGXCPU)) {
    record["warnings"].push_back(Warning("WORKER_CRASHED_AFTER_RECORD", "warning",
                                         "the worker's time ran out (" + SignalName(timedOut ? SIGKILL : signal) +
                                             ") freeing the scene after its record was complete"));
    return record;
  }
  return FailureOf(settings, model, waitStatus, timedOut, record.is_object(), seconds);
}

}  // namespace

Json RecordInWorker(const RecordSettings& settings, const ModelFiles& files, FILE* log, int& logError,
                    std::string& why) {
  int ends[2];
  std::fflush(stdout);
  std::fflush(stderr);
  if (log != nullptr) std::fflush(log);
  const pid_t parent = getpid();
  const Clock::time_point start = Clock::now();
  const pid_t pid = pipe2(ends, O_CLOEXEC) == 0 ? fork() : -2;
  if (pid == 0) {
    close(ends[0]);
    MakeRecord(settings, files, log, ends[1], parent);
  }
  if (pid < 0) {
    why = std::strerror(errno);
    if (pid == -1) {
      close(ends[0]);
      close(ends[1]);
    }
    return nullptr;
  }
  close(ends[1]);
  std::string said;
  const bool timedOut = ReadWorker(ends[0], settings.timeoutSeconds, said);
  if (timedOut) kill(pid, SIGKILL);
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Json record = RecordOf(settings, files.model, said, status, timedOut, seconds, logError);
  // As the text run does on a crash: no half a listing is left.
  if (log != nullptr && record.value("status", "") != "ok" && record.value("status", "") != "import_error" &&
      ftruncate(fileno(log), 0) != 0 && logError == 0)
    logError = errno;
  return record;
}

bool RecordModel(const RecordSettings& settings, const ModelFiles& files, const RecordChecks& checks,
                 OutputFormat shown, FILE* out, FILE* err) {
  FILE* log = nullptr;
  std::string why;
  if (!OpenRunLog(files.logPath, files.model, out, err, log, why)) {
    std::fprintf(err, "model-inspect: %s\n", why.c_str());
    return false;
  }
  int logError = 0;
  Json record = RecordInWorker(settings, files, log, logError, why);
  if (record.is_null()) {
    std::fprintf(err, "model-inspect: cannot start a worker for '%s': %s\n", TerminalText(files.model).c_str(),
                 why.c_str());
    if (!CloseRunLog(log, files.logPath, 0, why)) std::fprintf(err, "model-inspect: %s\n", why.c_str());
    return false;
  }
  Reports reports = checks.reports;
  // Named alone, the file is keyed by its whole path, as a batch keys it:
  // the reports locate it wherever they are read.
  std::string reportedKey;
  KeyRoot here;
  if (ReportsAsked(reports) && files.model != "-" && StartKeys("", here))
    reportedKey = LexicalAbsolute(files.model, here.workingFolder);
  Json marked;
  if (CheckMarkReport(checks.rules, record, nullptr, RecordedPath(record), reports, marked, reportedKey).marked)
    record = std::move(marked);
  std::string failed;
  const bool reported = !ReportsAsked(reports) || WriteReports(reports, failed);
  std::fputs(failed.c_str(), err);
  const std::string text = shown == OutputFormat::kSummary ? SummaryText(record) : DumpRecord(record) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  const bool logWritten = CloseRunLog(log, files.logPath, logError, why);
  if (!logWritten) std::fprintf(err, "model-inspect: %s\n", why.c_str());
  const bool previewed = files.previewFile.empty() || record.contains("preview") || record["status"] != "ok";
  return record["status"] == "ok" && logWritten && previewed && reported && !BreaksRules(record);
}
