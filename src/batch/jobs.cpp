// What becomes of each file given to a worker: its record handed to every
// consumer, or, when the worker gave none whole, a record that says why, or
// the file confirmed in a fresh worker.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "batch/run.h"
#include "paths.h"
#include "rules/rules.h"

namespace {

// A warm worker whose resident memory has grown past this is retired.
constexpr unsigned long long kWorkerResidentBound = 256ull << 20;
// ... looked at after every this many files: a file that needs much memory
// leaves much resident, and a run of small ones adds little.
constexpr unsigned kResidentCheckEvery = 8;

bool IsStopSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

// The record of a file that no worker gave one for. Its files are not
// read to hash them: the parent must not wait on a file that was too large
// to inspect, or that crashed or hung its worker.
Json FailureRecord(const Batch& batch, const Job& job, const char* status, const std::string& error, double seconds) {
  return FailureRecordOf(batch.options.settings, job.path, job.key, job.sizeBytes, status, error, seconds);
}

// The line with its newline, in one allocation of its size (line + "\n"
// would double it to append one byte).
std::string Terminated(const std::string& line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  return text;
}

void Finish(Batch& batch, size_t index, const Json& record) {
  Deliver(batch, index, TextMember(Member(record, "input"), "path", ""), TextMember(record, "status", "crashed"), DumpRecord(record),
          &record, Source::kHere);
}

// What became of a worker that gave no whole record, as a record; null
// when the file is unfinished (the run was stopping, or a stop signal
// from outside ended the worker) and so has no record at all.
Json FailureOf(Batch& batch, const Job& job, int waitStatus, bool timedOut, double seconds) {
  const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  if (batch.stopSignal != 0) return nullptr;
  const WorkerEnd end = WorkerEndOf(batch.options.settings, waitStatus, timedOut);
  if (std::strcmp(end.status, "timeout") != 0 && IsStopSignal(signal)) {
    ++batch.stoppedFromOutside;
    return nullptr;
  }
  return FailureRecord(batch, job, end.status, end.error, seconds);
}

// Whether a file's result in `worker` stands: a failure in a worker that
// had inspected other files first may be theirs, not the file's (but a
// file that could not be opened was never given to the library).
bool Stands(const Batch& batch, const Worker& worker, const std::string& status) {
  return status == "ok" || status == "unreadable" || worker.filesDone == 0 || batch.stopSignal != 0;
}

void ForgetJob(Worker& worker) {
  worker.job.reset();
  worker.line.clear();
  worker.errors.clear();
}

// The job goes to a fresh worker; its result here is not its record.
void Confirm(Batch& batch, Worker& worker) {
  batch.toConfirm.push_back(std::move(*worker.job));
  ++batch.tally.confirmed;
  ForgetJob(worker);
}

// What the worker wrote on standard error during the job, as a warning.
void AddWorkerErrors(const Worker& worker, Json& record) {
  if (!worker.errors.empty())
    record["warnings"].push_back(
        Warning("WORKER_STDERR", "warning", "the worker wrote on standard error: " + worker.errors));
}

// The job's record: as the worker wrote it where nothing is to be added,
// else with what the worker wrote on standard error and, when its time ran
// out after the record (`lateSignal`), of that.
void FinishJob(Batch& batch, Worker& worker, const std::string& status, int lateSignal) {
  // What the worker gave whole and alone is the file's; the rest is the
  // moment's. A CSV row is made of the record read; one that cannot be
  // read is said to be so.
  const bool whole = lateSignal == 0 && worker.errors.empty(), csv = batch.options.format == OutputFormat::kCsv;
  Json record = whole && !csv ? Json() : Json::parse(worker.line, nullptr, false);
  if (whole && (!csv || record.is_object())) {
    Deliver(batch, worker.job->index, worker.job->path, status, std::move(worker.line), csv ? &record : nullptr,
            Source::kWorker, worker.job->key, worker.startedNs);
    ForgetJob(worker);
    return;
  }
  if (!record.is_object())
    record = FailureRecord(batch, *worker.job, "crashed",
                           "the worker's record could not be read", Seconds(Clock::now() - worker.start));
  if (lateSignal != 0)
    record["warnings"].push_back(Warning("WORKER_CRASHED_AFTER_RECORD", "warning",
                                         "the worker's time ran out (" + SignalName(lateSignal) +
                                             ") freeing the scene after its record was complete"));
  AddWorkerErrors(worker, record);
  Finish(batch, worker.job->index, record);
  ForgetJob(worker);
}

// The error of a timeout: "no record within S s".
std::string TimeLimitText(double seconds) {
  std::string limit = std::to_string(seconds);
  limit.erase(limit.find_last_not_of('0') + 1);
  if (limit.back() == '.') limit.pop_back();
  return "no record within " + limit + " s";
}

}  // namespace

Json FailureRecordOf(const RecordSettings& settings, const std::string& path, const std::string& key,
                     long long sizeBytes, const char* status, const std::string& error, double seconds) {
  RecordInput input = RecordInputOf(settings, path, key);
  input.sizeBytes = sizeBytes;
  input.error = error;
  input.hashContent = false;
  Json record = BuildRecord(nullptr, input);
  record["status"] = status;
  if (settings.timing) record["seconds"] = {{"import", seconds}, {"total", seconds}};
  return record;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void Deliver(Batch& batch, size_t index, const std::string& path, const std::string& status, std::string line,
             const Json* record, Source source, const std::string& key, int64_t startedNs) {
  CountRecord(batch.tally, status, path, source == Source::kCache);
  const bool csv = batch.options.format == OutputFormat::kCsv, paged = batch.page.temporary.file != nullptr,
             ruled = batch.options.checks.rules != nullptr, reported = ReportsAsked(batch.reports);
  Json parsed;
  if ((csv || paged || ruled || reported) && record == nullptr) {
    parsed = Json::parse(line, nullptr, false);
    record = &parsed;
  }
  // The rules are the run's, not the file's: the cache keeps the record
  // without them.
  std::string kept;
  if ((ruled || reported) && record->is_object()) {
    Json marked;
    const RuleVerdict verdict =
        CheckMarkReport(batch.options.checks.rules, *record, nullptr, RecordedPath(*record), batch.reports, marked);
    if (!verdict.broken.empty()) batch.tally.brokeRules.push_back(BrokenRuleNames(verdict.broken) + ": " + path);
    if (verdict.marked) {
      kept = std::move(line);
      line = DumpRecord(marked);
      parsed = std::move(marked);
      record = &parsed;
    }
  }
  batch.output.finished[index] = csv ? CsvRow(*record) : Terminated(line);
  if (!batch.options.settings.previewDir.empty() && RecordLineHasWarning(line, "PREVIEW_NOT_WRITTEN"))
    ++batch.tally.picturesNotWritten;
  if (paged) AddPageRow(batch.page, *record);
  if (source == Source::kWorker) OfferToCache(batch.cache, path, key, status, kept.empty() ? std::move(line) : std::move(kept), startedNs);
}

void FinishFailure(Batch& batch, const Job& job, const char* status, const std::string& error, double seconds) {
  const Json record = FailureRecord(batch, job, status, error, seconds);
  Finish(batch, job.index, record);
}

WorkerEnd WorkerEndOf(const RecordSettings& settings, int waitStatus, bool timedOut) {
  const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  // The worker's own time limit ends it with SIGALRM or SIGXCPU.
  if (timedOut || (settings.timeoutSeconds > 0 && (signal == SIGALRM || signal == SIGXCPU)))
    return {"timeout", TimeLimitText(settings.timeoutSeconds)};
  if (signal != 0) return {"crashed", "killed by " + SignalName(signal)};
  if (std::string limit = MemoryLimitText(settings); WEXITSTATUS(waitStatus) == kWorkerOutOfMemory && !limit.empty())
    return {"memory_limit", std::move(limit)};
  return {"crashed", "the worker ended with status " + std::to_string(WEXITSTATUS(waitStatus)) + " and no record"};
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

void CollectWorker(Batch& batch, Worker& worker, int waitStatus, bool timedOut) {
  if (!worker.job) return;
  const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  // Whole, but the scene was not freed: a worker that dies freeing it may
  // have read freed memory into the record, whose values are then no data.
  // A warm worker's death may be an earlier file's doing: a fresh one
  // inspects the file again; a fresh one's death is the file's.
  // A worker whose time ran out freeing the scene keeps its record.
  const bool outOfTime = timedOut || signal == SIGALRM || signal == SIGXCPU;
  const bool crashedAfter = !worker.line.empty() && signal != 0 && !IsStopSignal(signal) && !outOfTime;
  if (!worker.line.empty() && !crashedAfter) {
    FinishJob(batch, worker, TextMember(Json::parse(worker.line, nullptr, false), "status", "crashed"),
              outOfTime ? signal : 0);
    return;
  }
  if (crashedAfter && Stands(batch, worker, "")) {
    Json record = FailureRecord(batch, *worker.job, "crashed",
                                "killed by " + SignalName(signal) +
                                    " after writing its record, whose values are therefore not kept",
                                Seconds(Clock::now() - worker.start));
    AddWorkerErrors(worker, record);
    Finish(batch, worker.job->index, record);
    ForgetJob(worker);
    return;
  }
  if (!Stands(batch, worker, "") && !IsStopSignal(signal)) {
    Confirm(batch, worker);
    return;
  }
  Json record = FailureOf(batch, *worker.job, waitStatus, timedOut, Seconds(Clock::now() - worker.start));
  if (!record.is_null()) {
    AddWorkerErrors(worker, record);
    Finish(batch, worker.job->index, record);
  }
  ForgetJob(worker);
}

void ReadReplies(Batch& batch, Worker& worker) {
  for (std::string line; worker.job && NextLine(worker, line);) {
    if (worker.line.empty()) {
      worker.line = std::move(line);
      continue;
    }
    std::string status;
    bool retire = false;
    ReadStatusLine(line, status, retire);
    if (Stands(batch, worker, status))
      FinishJob(batch, worker, status, 0);
    else
      Confirm(batch, worker);
    ++worker.filesDone;
    if (retire || worker.filesDone >= batch.options.batch.filesPerWorker ||
        (worker.filesDone % kResidentCheckEvery == 0 && ResidentBytes(worker.pid) > kWorkerResidentBound))
      Retire(worker);
  }
}
