// Batch mode's worker pool: one child process a file (worker.cpp), forked
// from a parent that imports nothing itself. One poll watches the workers' pipes, the
// stop signals and the list of paths, so nothing waits on anything else;
// records are written in input order as soon as their turn comes.
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "batch.h"
#include "cache.h"
#include "preview.h"
#include "report_page.h"

namespace {

// A warm worker whose resident memory has grown past this is retired.
constexpr unsigned long long kWorkerResidentBound = 256ull << 20;
// ... looked at after every this many files: a file that needs much memory
// leaves much resident, and a run of small ones adds little.
constexpr unsigned kResidentCheckEvery = 8;
// Records held for an earlier file before the walk waits.
constexpr size_t kHeldRecords = 1024;
// Bytes of whole records held for an output that does not take them now (a
// slow reader): past this, finished records wait in their place, and with
// them the walk.
constexpr size_t kHeldOutputBytes = 16u << 20;
// Files taken from the walk that wait for a worker before the walk waits.
constexpr size_t kQueuedJobs = 256;
// Starting a worker with none running is tried this often, 100 ms apart.
constexpr unsigned kStartAttempts = 50;

// The run's state, owned by RunBatch.
struct Batch {
  Batch(const Options& given, FILE* output, FILE* errors) : options(given), out(output), err(errors) {}
  const Options& options;
  FILE* out;
  FILE* err;
  unsigned jobs = 1;
  InputWalk inputs;
  InputCount count;  // with progress shown only
  bool inputsLeft = true;
  bool listWaiting = false;  // the walk waits for the list to be ready
  std::unordered_map<std::string, std::string> recorded;  // --resume: path -> status
  std::vector<Worker> workers;
  std::deque<Job> waiting;     // taken from the walk; no worker was to be had for them yet
  std::deque<Job> toConfirm;   // failed in a warm worker: inspected again in a fresh one
  unsigned startFailures = 0;      // in a row, with no worker running
  int startError = 0;
  std::map<size_t, std::string> finished;  // lines that wait for an earlier one
  size_t nextIndex = 0;                    // of the next input taken
  size_t nextToWrite = 0;
  Tally tally;
  Tally resumed;  // the records --resume has of this run's files
  CacheStore cache;  // --cache; closed when the cache cannot be used
  PageWriter page;   // --html-report; no file when none
  unsigned stoppedFromOutside = 0;  // workers a stop signal ended: no record
  int stopSignal = 0;
  int outputError = 0;  // errno of a failed write to `out`
  bool pageFailed = false;  // the page could not be written (said on stderr)
  bool progressShown = false;  // the progress line stands on the terminal
  bool outIsTerminal = false;
  bool outIsRegular = false;  // a regular file takes a whole record in one write
  bool outIsOwn = false;      // -o: whole records are written under its lock
  std::string pending;        // records whose turn has come, not yet written
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

bool IsStopSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

// The record of a file that no worker gave one for.
Json FailureRecord(const Batch& batch, const std::string& path, long long sizeBytes, const char* status,
                   const std::string& error, double seconds) {
  RecordInput input = RecordInputOf(batch.options);
  input.path = path;
  input.sizeBytes = sizeBytes;
  input.error = error;
  Json record = BuildRecord(nullptr, input);
  record["status"] = status;
  if (batch.options.timing) record["seconds"] = {{"import", seconds}, {"total", seconds}};
  return record;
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

// Where a finished record comes from: whole from a worker (then the cache
// may keep it), served from the cache, or made or amended here.
enum class Source { kWorker, kCache, kHere };

// Hands a finished record to every consumer: the tally, the cache, the
// output in its turn (NDJSON, or a CSV row), the page. `line` is its JSON;
// `record`, when given, the same parsed; else it is parsed here, once, and
// only when the CSV or the page needs it. `startedNs`: when its import began.
void Deliver(Batch& batch, size_t index, const std::string& path, const std::string& status, std::string line,
             const Json* record, Source source, int64_t startedNs = 0) {
  CountRecord(batch.tally, status, path, source == Source::kCache);
  const bool csv = batch.options.format == OutputFormat::kCsv, paged = batch.page.file != nullptr;
  Json parsed;
  if ((csv || paged) && record == nullptr) {
    parsed = Json::parse(line, nullptr, false);
    record = &parsed;
  }
  batch.finished[index] = csv ? CsvRow(*record) : Terminated(line);
  if (!batch.options.batch.previewDir.empty() && RecordLineHas(line, R"("code":"PREVIEW_NOT_WRITTEN")"))
    ++batch.tally.picturesNotWritten;
  if (paged) AddPageRow(batch.page, *record);
  if (source == Source::kWorker) OfferToCache(batch.cache, path, status, std::move(line), startedNs);
}

void Finish(Batch& batch, size_t index, const Json& record) {
  Deliver(batch, index, record["input"].value("path", ""), record.value("status", "crashed"), DumpRecord(record),
          &record, Source::kHere);
}

void FinishFailure(Batch& batch, size_t index, const std::string& path, long long sizeBytes, const char* status,
                   const std::string& error, double seconds) {
  const Json record = FailureRecord(batch, path, sizeBytes, status, error, seconds);
  Finish(batch, index, record);
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string TimeLimitText(double seconds) {
  std::string limit = std::to_string(seconds);
  limit.erase(limit.find_last_not_of('0') + 1);
  if (limit.back() == '.') limit.pop_back();
  return "no record within " + limit + " s";
}

// What became of a worker that gave no whole record, as a record; null
// when the file is unfinished (the run was stopping, or a stop signal
// from outside ended the worker) and so has no record at all.
Json FailureOf(Batch& batch, const Job& job, int waitStatus, bool timedOut, double seconds) {
  const BatchOptions& options = batch.options.batch;
  const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  if (batch.stopSignal != 0) return nullptr;
  // The worker's own time limit ends it with SIGALRM or SIGXCPU.
  if (timedOut || (options.timeoutSeconds > 0 && (signal == SIGALRM || signal == SIGXCPU)))
    return FailureRecord(batch, job.path, job.sizeBytes, "timeout", TimeLimitText(options.timeoutSeconds),
                         seconds);
  if (IsStopSignal(signal)) {
    ++batch.stoppedFromOutside;
    return nullptr;
  }
  if (signal != 0)
    return FailureRecord(batch, job.path, job.sizeBytes, "crashed", "killed by " + SignalName(signal),
                         seconds);
  if (WEXITSTATUS(waitStatus) == kWorkerOutOfMemory && options.maxMemoryMiB != 0)
    return FailureRecord(batch, job.path, job.sizeBytes, "memory_limit", MemoryLimitText(options), seconds);
  return FailureRecord(batch, job.path, job.sizeBytes, "crashed",
                       "the worker ended with status " + std::to_string(WEXITSTATUS(waitStatus)) + " and no record",
                       seconds);
}

// Whether a file's result in `worker` stands: a failure in a worker that
// had inspected other files first may be theirs, not the file's.
bool Stands(const Batch& batch, const Worker& worker, const std::string& status) {
  return status == "ok" || worker.filesDone == 0 || batch.stopSignal != 0;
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
            Source::kWorker, worker.startedNs);
    ForgetJob(worker);
    return;
  }
  if (!record.is_object())
    record = FailureRecord(batch, worker.job->path, worker.job->sizeBytes, "crashed",
                           "the worker's record could not be read", Seconds(Clock::now() - worker.start));
  if (lateSignal != 0)
    record["warnings"].push_back(Warning("WORKER_CRASHED_AFTER_RECORD", "warning",
                                         "the worker's time ran out (" + SignalName(lateSignal) +
                                             ") freeing the scene after its record was complete"));
  AddWorkerErrors(worker, record);
  Finish(batch, worker.job->index, record);
  ForgetJob(worker);
}

// A worker that has ended (or was killed for its time) in the middle of a
// job: the record it gave, one that says what became of the file, or the
// file confirmed in a fresh worker.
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
    FinishJob(batch, worker, Json::parse(worker.line, nullptr, false).value("status", "crashed"),
              outOfTime ? signal : 0);
    return;
  }
  if (crashedAfter && Stands(batch, worker, "")) {
    Json record = FailureRecord(batch, worker.job->path, worker.job->sizeBytes, "crashed",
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

// The lines a worker has said of its job: the record, then, once it has
// freed the scene, the record's status and whether the worker must take
// no other file.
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

// Gives `job` to an idle worker, noting when on the wall clock, as the
// cache keeps file times. A worker that has died since its last job shows
// it when its pipe ends, and the job is confirmed in a fresh one.
void Give(Worker& worker, Job job) {
  Send(worker, std::move(job));
  worker.startedNs = NowNs();
}

Worker* IdleWorker(Batch& batch) {
  for (Worker& worker : batch.workers)
    if (Idle(worker)) return &worker;
  return nullptr;
}

bool Wanted(const Batch& batch, const std::string& path) {
  const BatchOptions& options = batch.options.batch;
  return InShard(path, options.shard, options.shards) && batch.recorded.count(path) == 0;
}

// A record served from the cache names a picture of an ok file, which must
// still be there.
bool PictureKept(const Batch& batch, const std::string& path, const std::string& status) {
  const std::string& folder = batch.options.batch.previewDir;
  if (folder.empty() || status != "ok") return true;
  struct stat st;
  return stat((folder + "/" + PreviewFileName(PathHash(path))).c_str(), &st) == 0;
}

// Takes the next input this run wants from the walk: its record when it
// needs no worker, else it waits for one. False when none is to be had now.
bool TakeInput(Batch& batch) {
  const BatchOptions& options = batch.options.batch;
  Input input;
  for (;;) {
    const InputKind kind = NextInput(batch.inputs, input);
    batch.listWaiting = kind == InputKind::kWait;
    if (kind == InputKind::kWait) return false;
    if (kind == InputKind::kEnd) {
      batch.inputsLeft = false;
      return false;
    }
    if (Wanted(batch, input.path)) break;
    const auto earlier = batch.recorded.find(input.path);
    if (earlier != batch.recorded.end() && InShard(input.path, options.shard, options.shards))
      CountRecord(batch.resumed, earlier->second, input.path);
  }
  const size_t index = batch.nextIndex++;
  if (input.kind == InputKind::kUnreadable) {
    FinishFailure(batch, index, input.path, -1, "unreadable", input.error, 0);
    return true;
  }
  struct stat st;
  const long long sizeBytes = stat(input.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  if (options.maxFileSizeMiB != 0 && sizeBytes > static_cast<long long>(options.maxFileSizeMiB << 20)) {
    FinishFailure(batch, index, input.path, sizeBytes, "skipped",
                  "larger than " + std::to_string(options.maxFileSizeMiB) + " MiB", 0);
    return true;
  }
  std::string line, status;
  if (ServeFromCache(batch.cache, input.path, line, status, batch.err) && PictureKept(batch, input.path, status)) {
    Deliver(batch, index, input.path, status, std::move(line), nullptr, Source::kCache);
    return true;
  }
  batch.waiting.push_back(Job{index, std::move(input.path), sizeBytes});
  return true;
}

// Writes as much of the pending records as the output takes now: a regular
// file all of them (one write a batch of whole records, under -o's lock, so
// that two runs appending to one file never interleave), a pipe, terminal
// or socket what poll says it has room for, PIPE_BUF bytes at a time, so
// that the run never blocks on a slow reader and goes on reading its
// workers and its stop signals meanwhile.
void WritePending(Batch& batch) {
  const int fd = fileno(batch.out);
  while (!batch.pending.empty() && batch.outputError == 0) {
    if (!batch.outIsRegular) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, 0) <= 0) return;
    }
    if (batch.progressShown && batch.outIsTerminal) {  // no record on the end of the progress line
      std::fputs("\r\033[K", batch.err);
      std::fflush(batch.err);
      batch.progressShown = false;
    }
    const size_t size = batch.outIsRegular ? batch.pending.size() : std::min<size_t>(batch.pending.size(), PIPE_BUF);
    if (batch.outIsOwn) flock(fd, LOCK_EX);
    const ssize_t wrote = write(fd, batch.pending.data(), size);
    const int error = errno;
    if (batch.outIsOwn) flock(fd, LOCK_UN);
    if (wrote < 0 && (error == EINTR || error == EAGAIN)) continue;
    if (wrote <= 0) {
      batch.outputError = wrote < 0 ? error : EIO;
      return;
    }
    batch.pending.erase(0, static_cast<size_t>(wrote));
  }
}

// Moves the lines whose turn has come to the pending output and writes what
// the output takes; with `all`, every finished one, in order, past the gaps
// that unfinished files leave.
void WriteFinished(Batch& batch, bool all) {
  while (!batch.finished.empty() && batch.outputError == 0 && batch.pending.size() < kHeldOutputBytes) {
    auto first = batch.finished.begin();
    if (first->first != batch.nextToWrite && !all) break;
    batch.pending += first->second;
    batch.nextToWrite = first->first + 1;
    batch.finished.erase(first);
  }
  WritePending(batch);
}

// Writes every finished record, waiting for the output as long as it
// takes, unless a stop signal comes: what the output has not taken then is
// given up (those files have no record, and --resume inspects them again).
void DrainOutput(Batch& batch, int signalFd) {
  for (;;) {
    WriteFinished(batch, true);
    if (batch.outputError != 0 || batch.stopSignal != 0 || (batch.finished.empty() && batch.pending.empty()))
      return;
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {fileno(batch.out), POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    signalfd_siginfo info;
    if (fds[0].revents != 0 && read(signalFd, &info, sizeof info) == sizeof info)
      batch.stopSignal = static_cast<int>(info.ssi_signo);
  }
}

void NoteStartFailure(Batch& batch) {
  batch.startError = errno;
  if (batch.workers.empty()) ++batch.startFailures;
}

// Gives work to workers while there is work and room: a file to confirm to
// a worker started for it, any other to an idle warm worker or a new one. A
// worker that cannot be started for want of a descriptor or a process waits
// for a running one to end; with none running, it is tried again a little
// later. Records that need no worker are written as their turn comes;
// while too many wait for an earlier file, the walk waits too, so memory
// stays bounded. With nothing left to do, idle workers are retired.
void StartWorkers(Batch& batch) {
  while (batch.stopSignal == 0) {
    if (!batch.toConfirm.empty()) {
      if (batch.workers.size() >= batch.jobs) {
        if (Worker* idle = IdleWorker(batch)) Retire(*idle);  // its place, once it has gone
        return;
      }
      if (!StartWorker(batch.workers, batch.options, batch.err)) return NoteStartFailure(batch);
      Give(batch.workers.back(), std::move(batch.toConfirm.front()));
      batch.toConfirm.pop_front();
      batch.startFailures = 0;
      continue;
    }
    if (!batch.waiting.empty()) {
      Worker* idle = IdleWorker(batch);
      if (idle == nullptr && batch.workers.size() < batch.jobs) {
        if (!StartWorker(batch.workers, batch.options, batch.err)) return NoteStartFailure(batch);
        idle = &batch.workers.back();
      }
      if (idle != nullptr) {
        Give(*idle, std::move(batch.waiting.front()));
        batch.waiting.pop_front();
        batch.startFailures = 0;
        continue;
      }
    }
    // The walk goes on while files wait for a worker: what needs none
    // (a cached record, a skipped file) is not held up behind them.
    if (batch.inputsLeft && batch.waiting.size() < kQueuedJobs && batch.finished.size() < kHeldRecords &&
        TakeInput(batch)) {
      WriteFinished(batch, false);
      continue;
    }
    break;
  }
  if (!batch.inputsLeft && batch.waiting.empty() && batch.toConfirm.empty())
    for (Worker& worker : batch.workers)
      if (Idle(worker)) Retire(worker);
}

// The file's time runs from its start until its record begins to come (the
// worker writes it once the import is done); from then on only while the
// record stalls: time the record waits for a slow reader or a stopped
// parent is not the file's.
Clock::time_point Deadline(const Batch& batch, const Worker& worker) {
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(batch.options.batch.timeoutSeconds));
  return (worker.recordStarted ? worker.heard : worker.start) + limit;
}

// The poll's descriptors: the signals, the list while the walk waits for
// it and a worker could take a file, the output while records wait for it
// to take them, every worker's two pipes.
std::vector<pollfd> PollSet(const Batch& batch, int signalFd) {
  std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
  const bool room = batch.toConfirm.empty() && batch.waiting.size() < kQueuedJobs && batch.finished.size() < kHeldRecords;
  fds.push_back({batch.listWaiting && room ? batch.inputs.list.fd : -1, POLLIN, 0});
  fds.push_back({!batch.pending.empty() && !batch.outIsRegular ? fileno(batch.out) : -1, POLLOUT, 0});
  for (const Worker& worker : batch.workers) {
    fds.push_back({worker.fd, POLLIN, 0});
    fds.push_back({worker.errFd, POLLIN, 0});
  }
  return fds;
}

// Waits until a worker has something to say, its time is up, a stop signal
// comes, the list has more, or `tick` has passed; then deals with it.
void WaitForWorkers(Batch& batch, int signalFd, Clock::duration tick) {
  const bool timed = batch.options.batch.timeoutSeconds > 0;
  Clock::time_point wake = Clock::now() + tick;
  if ((!batch.waiting.empty() || !batch.toConfirm.empty()) && batch.workers.empty())
    wake = std::min(wake, Clock::now() + std::chrono::milliseconds(100));
  for (const Worker& worker : batch.workers) {
    if (timed && worker.job) wake = std::min(wake, Deadline(batch, worker));
    if (!worker.job && worker.requestFd < 0) wake = std::min(wake, worker.retired + kRetiredGrace);
  }
  std::vector<pollfd> fds = PollSet(batch, signalFd);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
  if (poll(fds.data(), fds.size(), tick == Clock::duration::zero() ? 0 : static_cast<int>(std::max<long long>(0, wait + 1))) < 0)
    return;
  if (fds[0].revents != 0) {
    signalfd_siginfo info;
    if (read(signalFd, &info, sizeof info) == sizeof info) batch.stopSignal = static_cast<int>(info.ssi_signo);
  }
  if (fds[1].revents != 0) batch.inputs.list.ready = true;
  if (fds[2].revents != 0) WriteFinished(batch, false);
  std::vector<Worker> running;
  for (size_t i = 0; i < batch.workers.size(); ++i) {
    Worker& worker = batch.workers[i];
    if (fds[2 * i + 4].revents != 0) ReadWorkerErrors(worker);
    const bool ended = fds[2 * i + 3].revents != 0 && ReadWorkerRecord(worker);
    ReadReplies(batch, worker);
    const Clock::time_point now = Clock::now();
    const bool late = !ended && ((worker.job && timed && now >= Deadline(batch, worker)) || Lingers(worker, now));
    if (!ended && !late) {
      running.push_back(std::move(worker));
      continue;
    }
    if (late) kill(worker.pid, SIGKILL);
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (worker.errFd >= 0) ReadWorkerErrors(worker);
    CollectWorker(batch, worker, status, late);
    CloseWorker(worker);
  }
  batch.workers = std::move(running);
}

// The files the run writes are apart from each other: the records, the
// cache and the page; false after one line when two are one.
bool OutputsApart(const Options& options, FILE* err) {
  const std::pair<const char*, const std::string*> outputs[] = {{"--output", &options.batch.outputFile},
                                                                {"--cache", &options.batch.cacheFile},
                                                                {"--html-report", &options.htmlReport}};
  for (size_t i = 0; i < std::size(outputs); ++i) {
    for (size_t j = i + 1; j < std::size(outputs); ++j) {
      if (outputs[i].second->empty() || outputs[j].second->empty() ||
          !SameFile(*outputs[i].second, *outputs[j].second))
        continue;
      std::fprintf(err, "model-inspect: %s and %s name one file, '%s'\n", outputs[i].first, outputs[j].first,
                   outputs[j].second->c_str());
      return false;
    }
  }
  return true;
}

// The stop signals arrive through a descriptor that poll watches; they
// stay blocked all the run, so none falls between a check and the wait.
int OpenSignalFd(sigset_t& old) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &old);
  return signalfd(-1, &stops, SFD_CLOEXEC);
}

// The total for the progress line: exact once the walk is done, counted
// ahead before that, unknown while a streamed list is still open.
long long Total(const Batch& batch) {
  if (!batch.inputsLeft) return static_cast<long long>(batch.nextIndex);
  if (batch.count.done && !batch.count.streamed)
    return std::max(batch.count.total, static_cast<long long>(batch.nextIndex));
  return -1;
}

// Opens --output and reads the records of --resume; false after one line.
bool OpenRecords(Batch& batch, FILE*& ownOutput) {
  const BatchOptions& options = batch.options.batch;
  bool empty = true;
  if (!options.outputFile.empty()) {
    ownOutput = OpenOutputFile(options.outputFile, batch.options.format, empty, batch.err);
    if (ownOutput == nullptr) return false;
    batch.out = ownOutput;
  }
  if (!options.resumeFile.empty() && !ReadRecordedPaths(options.resumeFile, batch.recorded, batch.err))
    return false;
  if (batch.options.format == OutputFormat::kCsv && empty &&
      (std::fputs(CsvHeader().c_str(), batch.out) < 0 || std::fflush(batch.out) != 0))
    batch.outputError = errno != 0 ? errno : EIO;
  return true;
}

// The lines after the summary and the exit status.
int EndOfRun(Batch& batch, double seconds, bool showProgress) {
  if (batch.outputError != 0) {
    if (showProgress) std::fputs("\r\033[K", batch.err);
    const std::string name = batch.options.batch.outputFile.empty() ? "standard output" : "'" + batch.options.batch.outputFile + "'";
    std::fprintf(batch.err, "model-inspect: error writing %s: %s\n", name.c_str(), std::strerror(batch.outputError));
    return kExitUsage;
  }
  PrintSummary(batch.tally, batch.resumed, batch.options.batch.resumeFile, seconds, showProgress, batch.err);
  const size_t unwritten =
      batch.finished.size() + static_cast<size_t>(std::count(batch.pending.begin(), batch.pending.end(), '\n'));
  if (unwritten != 0)
    std::fprintf(batch.err, "model-inspect: %zu of those records were not written: the output had not taken them "
                 "when the run was stopped; --resume inspects them\n", unwritten);
  if (batch.stopSignal != 0) return 128 + batch.stopSignal;
  if (batch.pageFailed) return kExitUsage;
  bool failed = batch.options.batch.failOnError && (!batch.tally.notOk.empty() || !batch.resumed.notOk.empty());
  if (batch.stoppedFromOutside != 0) {
    std::fprintf(batch.err, "model-inspect: %u files have no record: a stop signal from outside ended their "
                 "workers; --resume inspects them\n", batch.stoppedFromOutside);
    failed = true;
  }
  if (batch.startFailures >= kStartAttempts) {
    const std::string& path = batch.toConfirm.empty() ? batch.waiting.front().path : batch.toConfirm.front().path;
    std::fprintf(batch.err, "model-inspect: cannot start a worker for '%s': %s; --resume inspects it and the rest\n",
                 path.c_str(), std::strerror(batch.startError));
    failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace

int RunBatch(const Options& options, FILE* out, FILE* err) {
  const Clock::time_point start = Clock::now();
  Batch batch(options, out, err);
  batch.jobs = JobCount(options.batch, err);
  if (batch.jobs == 0 || !OutputsApart(options, err)) return kExitUsage;
  if (!options.batch.cacheFile.empty() && !MayBeCache(options.batch.cacheFile, err)) return kExitUsage;
  FILE* ownOutput = nullptr;
  if (!OpenRecords(batch, ownOutput) || !StartInputs(options.batch, batch.inputs, err) ||
      (!options.htmlReport.empty() && !StartPage(batch.page, options.htmlReport, err))) {
    if (ownOutput != nullptr) std::fclose(ownOutput);
    return kExitUsage;
  }
  if (!options.batch.cacheFile.empty()) {
    OpenCache(options.batch.cacheFile, options, batch.cache, err);
    batch.tally.caching = true;
  }
  sigset_t oldMask;
  const int signalFd = OpenSignalFd(oldMask);
  const bool showProgress = options.batch.progress || isatty(fileno(err)) != 0;
  batch.outIsTerminal = isatty(fileno(batch.out)) != 0;
  struct stat outStat;
  batch.outIsRegular = fstat(fileno(batch.out), &outStat) == 0 && S_ISREG(outStat.st_mode);
  batch.outIsOwn = ownOutput != nullptr && batch.outIsRegular;
  if (showProgress) StartCount(options.batch, batch.count);
  const InputFilter wanted = [&batch](const std::string& path) { return Wanted(batch, path); };
  const Clock::duration tick = std::chrono::milliseconds(showProgress ? 250 : 60000);
  Clock::time_point shown = start - std::chrono::seconds(1);  // the first chance shows it
  while (batch.outputError == 0) {
    // Records written first: the room they leave lets the walk go on.
    WriteFinished(batch, false);
    StartWorkers(batch);
    WriteFinished(batch, false);
    KeepOffered(batch.cache, err);  // while the workers inspect their next files
    if (batch.stopSignal != 0 || batch.outputError != 0 || batch.startFailures >= kStartAttempts ||
        (batch.workers.empty() && batch.waiting.empty() && batch.toConfirm.empty() && !batch.inputsLeft))
      break;
    const bool counting = showProgress && !CountStep(batch.count, wanted, 4096);
    WaitForWorkers(batch, signalFd, counting ? Clock::duration::zero() : tick);
    if (showProgress && Clock::now() - shown >= std::chrono::milliseconds(250)) {
      shown = Clock::now();
      PrintProgress(batch.tally, Total(batch), Seconds(shown - start), err);
      batch.progressShown = true;
    }
  }
  KillWorkers(batch.workers);
  DrainOutput(batch, signalFd);
  CloseCache(batch.cache, err);
  if (batch.page.file != nullptr &&
      !FinishPage(batch.page, options.batch.previewDir, batch.stopSignal != 0 ? SignalName(batch.stopSignal) : "", err) &&
      batch.outputError == 0)
    batch.pageFailed = true;
  CloseInputs(batch.inputs);
  CloseCount(batch.count);
  close(signalFd);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (ownOutput != nullptr && std::fclose(ownOutput) != 0 && batch.outputError == 0) batch.outputError = errno;
  return EndOfRun(batch, Seconds(Clock::now() - start), showProgress);
}
