// Batch mode's worker pool: what the batch decides (which file goes to
// which worker, when to confirm a failure in a fresh one, when to stop);
// the processes themselves are workers.cpp's, what becomes of each job
// jobs.cpp's. One poll watches the workers' pipes, the list of paths and
// the stop signals, which come through a signalfd in that same poll: a
// signal cannot fall between a look at the state and the wait, and nothing
// waits on anything else. Records are written in input order as soon as
// their turn comes.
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
#include <filesystem>
#include <map>

#include "batch/run.h"
#include "paths.h"

namespace {

// Records held for an earlier file before the walk waits.
constexpr size_t kHeldRecords = 1024;
// Files taken from the walk that wait for a worker before the walk waits.
constexpr size_t kQueuedJobs = 256;
// Starting a worker with none running is tried this often, 100 ms apart.
constexpr unsigned kStartAttempts = 50;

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

// The record --resume has of a file: by its key, or, from a run that kept
// no keys, by its path.
const ResumedRecord* Recorded(const Batch& batch, const std::string& key, const std::string& path) {
  const ResumedRecords& recorded = batch.recorded;
  if (const auto at = recorded.status.find(key); at != recorded.status.end()) return &at->second;
  const auto at = path.empty() ? recorded.statusByPath.end() : recorded.statusByPath.find(path);
  return at == recorded.statusByPath.end() ? nullptr : &at->second;
}

// Whether --resume inspects again a file whose record has `status`: an
// unreadable one always (the machine's fault, not the file's), and those
// --retry names.
bool InspectedAgain(const BatchOptions& batch, const std::string& status) {
  return status == "unreadable" || std::find(batch.retry.begin(), batch.retry.end(), status) != batch.retry.end();
}

// Whether the run inspects the file: it is in the run's shard, and no run
// resumed has a record of it that stands (unreadable, or of a status
// --retry names, does not).
bool Wanted(const Batch& batch, const std::string& key, const std::string& path) {
  const BatchOptions& options = batch.options.batch;
  if (!InShard(key, options.shard, options.shards)) return false;
  const ResumedRecord* earlier = Recorded(batch, key, path);
  return earlier == nullptr || InspectedAgain(options, earlier->status);
}

// An input this run does not inspect: what a run resumed recorded of it
// counts with this run's files when it is in the run's shard.
void CountResumed(Batch& batch, const Input& input) {
  const BatchOptions& options = batch.options.batch;
  const ResumedRecord* earlier = Recorded(batch, input.key, input.path);
  if (earlier == nullptr || !InShard(input.key, options.shard, options.shards)) return;
  CountRecord(batch.resumed, earlier->status, input.path);
  if (!earlier->brokenRules.empty()) batch.resumed.brokeRules.push_back(earlier->brokenRules + ": " + input.path);
  if (ReportsAsked(batch.reports)) AddToReports(batch.reports, earlier->reported);
}

// Delivers the record of `job` from the cache when it has one; a lookup
// that breaks the cache says so first.
bool DeliveredFromCache(Batch& batch, const Job& job) {
  std::string line, status, broke;
  const bool served = ServeFromCache(batch.cache, job.path, job.key, line, status, broke);
  if (!broke.empty()) std::fprintf(batch.err, "model-inspect: %s\n", broke.c_str());
  if (served) Deliver(batch, job.index, job.path, status, std::move(line), nullptr, Source::kCache);
  return served;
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
    if (kind == InputKind::kEnd || kind == InputKind::kOutsideRoot || kind == InputKind::kKeyClash) {
      if (kind == InputKind::kOutsideRoot) batch.outsideRoot = input.path;
      if (kind == InputKind::kKeyClash) batch.keyClash = input;
      batch.inputsLeft = false;
      return false;
    }
    if (Wanted(batch, input.key, input.path)) {
      if (!KeyedApartFromResumed(batch.recorded, input.path, input.key)) break;
      batch.otherRoot = input;
      batch.inputsLeft = false;
      return false;
    }
    CountResumed(batch, input);
  }
  Job job{batch.nextIndex++, std::move(input.path), std::move(input.key), -1};
  if (input.kind == InputKind::kUnreadable) {
    FinishFailure(batch, job, "unreadable", input.error, 0);
    return true;
  }
  struct stat st;
  job.sizeBytes = stat(job.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  if (options.maxFileSizeMiB != 0 && job.sizeBytes > static_cast<long long>(options.maxFileSizeMiB << 20)) {
    FinishFailure(batch, job, "skipped", "larger than " + std::to_string(options.maxFileSizeMiB) + " MiB", 0);
    return true;
  }
  if (DeliveredFromCache(batch, job)) return true;
  batch.waiting.push_back(std::move(job));
  return true;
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
      if (!StartWorker(batch.workers, batch.options.settings, batch.err)) return NoteStartFailure(batch);
      Give(batch.workers.back(), std::move(batch.toConfirm.front()));
      batch.toConfirm.pop_front();
      batch.startFailures = 0;
      continue;
    }
    if (!batch.waiting.empty()) {
      Worker* idle = IdleWorker(batch);
      if (idle == nullptr && batch.workers.size() < batch.jobs) {
        if (!StartWorker(batch.workers, batch.options.settings, batch.err)) return NoteStartFailure(batch);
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
    if (batch.inputsLeft && batch.waiting.size() < kQueuedJobs && batch.output.finished.size() < kHeldRecords &&
        TakeInput(batch)) {
      WriteFinished(batch.output, false);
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
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(batch.options.settings.timeoutSeconds));
  return (worker.recordStarted ? worker.heard : worker.start) + limit;
}

// The poll's descriptors: the signals, the list while the walk waits for
// it and a worker could take a file, the output while records wait for it
// to take them, every worker's two pipes.
std::vector<pollfd> PollSet(const Batch& batch, int signalFd) {
  std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
  const bool room = batch.toConfirm.empty() && batch.waiting.size() < kQueuedJobs && batch.output.finished.size() < kHeldRecords;
  fds.push_back({batch.listWaiting && room ? batch.inputs.list.fd : -1, POLLIN, 0});
  fds.push_back({PendingBytes(batch.output) != 0 && !batch.output.isRegular ? fileno(batch.output.out) : -1, POLLOUT, 0});
  for (const Worker& worker : batch.workers) {
    fds.push_back({worker.fd, POLLIN, 0});
    fds.push_back({worker.errFd, POLLIN, 0});
  }
  return fds;
}

// Reads what each worker said, and collects the workers that ended or whose
// time is up.
void CollectEnded(Batch& batch, const std::vector<pollfd>& fds, bool timed) {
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

// Waits until a worker has something to say, its time is up, a stop signal
// comes, the list has more, or `tick` has passed; then deals with it.
void WaitForWorkers(Batch& batch, int signalFd, Clock::duration tick) {
  const bool timed = batch.options.settings.timeoutSeconds > 0;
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
  if (fds[2].revents != 0) WriteFinished(batch.output, false);
  CollectEnded(batch, fds, timed);
}

// The files the run writes are apart from each other: the records, the
// cache and the page; false, with the line that says which two are one in
// `why`, when two are.
bool OutputsApart(const BatchRun& options, std::string& why) {
  const std::pair<const char*, const std::string*> outputs[] = {{"--output", &options.batch.outputFile},
                                                                {"--cache", &options.batch.cacheFile},
                                                                {"--html-report", &options.htmlReport}};
  for (size_t i = 0; i < std::size(outputs); ++i) {
    for (size_t j = i + 1; j < std::size(outputs); ++j) {
      if (outputs[i].second->empty() || outputs[j].second->empty() ||
          !SameFile(*outputs[i].second, *outputs[j].second))
        continue;
      why = std::string(outputs[i].first) + " and " + outputs[j].first + " name one file, '" +
            TerminalText(*outputs[j].second) + "'";
      return false;
    }
  }
  return true;
}

// The --previews folder, made when it is not there (with its parents), as
// -o makes its file; false, with the system's reason in `why`, when it
// cannot be.
bool MakePreviewsFolder(const std::string& folder, std::string& why) {
  std::error_code error;
  if (IsFolder(folder) || std::filesystem::create_directories(folder, error) || IsFolder(folder)) return true;
  why = error.message();
  return false;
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

// Why the run stopped before its end (an input not below --root, inputs
// keyed alike, a run resumed keyed apart, the output failed), as the one
// line says it; empty when it did not.
std::string WhyStopped(const Batch& batch) {
  if (!batch.outsideRoot.empty())
    return "'" + TerminalText(batch.outsideRoot) + "' is not below --root '" + TerminalText(batch.options.batch.root) +
           "'; the run stopped there";
  if (!batch.keyClash.path.empty())
    return KeyClashText(batch.inputs.clashWith, batch.keyClash.path, batch.keyClash.key) + "; the run stopped there";
  if (!batch.otherRoot.path.empty())
    return "the run resumed recorded '" + TerminalText(batch.otherRoot.path) + "' under another key than this run's '" +
           TerminalText(batch.otherRoot.key) + "': the two runs named the collection's root apart (name it as that "
           "run did: the same folder, or the same --root); the run stopped there";
  if (batch.output.error == 0) return "";
  const std::string& file = batch.options.batch.outputFile;
  return "error writing " + (file.empty() ? "standard output" : "'" + TerminalText(file) + "'") + ": " +
         std::strerror(batch.output.error);
}

// The lines after the summary and the exit status.
int EndOfRun(Batch& batch, double seconds, ProgressStyle progress) {
  const bool inPlace = progress == ProgressStyle::kInPlace;
  if (std::string why = WhyStopped(batch); !why.empty()) {
    if (inPlace) std::fputs("\r\033[K", batch.err);
    std::fprintf(batch.err, "model-inspect: %s\n", why.c_str());
    return kExitUsage;
  }
  PrintSummary(batch.tally, batch.resumed, batch.options.batch.resumeFiles, seconds,
               SummaryStyle{inPlace, batch.options.batch.quiet}, batch.err);
  const size_t unwritten = UnwrittenRecords(batch.output);
  if (unwritten != 0)
    std::fprintf(batch.err, "model-inspect: %zu of those records were not written: the output had not taken them "
                 "when the run was stopped; --resume inspects them\n", unwritten);
  if (batch.stopSignal != 0) return 128 + batch.stopSignal;
  if (batch.pageFailed || batch.reportsFailed) return kExitUsage;
  bool failed = (batch.options.batch.failOnError && (!batch.tally.notOk.empty() || !batch.resumed.notOk.empty())) ||
                (batch.options.batch.failOnUnreadable && Counted(batch.tally, "unreadable") != 0) ||
                (batch.options.batch.failOnRule && (!batch.tally.brokeRules.empty() || !batch.resumed.brokeRules.empty()));
  if (batch.stoppedFromOutside != 0) {
    const bool one = batch.stoppedFromOutside == 1;
    std::fprintf(batch.err, "model-inspect: %u %s no record: a stop signal from outside ended %s; --resume inspects "
                 "%s\n", batch.stoppedFromOutside, one ? "file has" : "files have", one ? "its worker" : "their workers",
                 one ? "it" : "them");
    failed = true;
  }
  if (batch.startFailures >= kStartAttempts) {
    const std::string& path = batch.toConfirm.empty() ? batch.waiting.front().path : batch.toConfirm.front().path;
    std::fprintf(batch.err, "model-inspect: cannot start a worker for '%s': %s; --resume inspects it and the rest\n",
                 TerminalText(path).c_str(), std::strerror(batch.startError));
    failed = true;
  }
  return failed ? 1 : 0;
}

// Opens what the run reads and writes but the cache; false, with one line
// appended to `said`, when one cannot be. `said` also takes the notes of
// the opening (an unfinished line cut from -o, a cut record passed over in
// a file resumed), for RunBatch to print.
bool OpenRun(Batch& batch, std::string& said) {
  const BatchRun& options = batch.options;
  if (batch.jobs == 0) return false;
  std::string why;
  if (!OutputsApart(options, why) || !ReportsMayBeWritten(batch.reports, options.namedFiles, said) ||
      (!options.batch.cacheFile.empty() && !MayBeCache(options.batch.cacheFile, why)) ||
      // The inputs first: a root that refuses them leaves no output behind.
      !StartInputs(options.batch, batch.inputs, why)) {
    if (!why.empty()) said += "model-inspect: " + why + "\n";
    return false;
  }
  batch.reports.root = batch.inputs.root.lexical;
  if (!OpenOutput(options.batch.outputFile, options.format, batch.output, said) ||
      !ReadResumedRecords(options.batch.resumeFiles, options.checks.rules, ReportsAsked(batch.reports),
                          ShardMemberOf(options.settings), batch.recorded, said) ||
      (!options.htmlReport.empty() && !StartPage(batch.page, options.htmlReport, said))) {
    CloseOutput(batch.output);
    CloseInputs(batch.inputs);
    return false;
  }
  return true;
}

// Begins the output (a new CSV's header) and opens the cache; a cache set
// aside, or one the run goes on without, is said in `said`.
void StartRun(Batch& batch, std::string& said) {
  const BatchRun& options = batch.options;
  StartOutput(batch.output, options.format);
  batch.page.sources.push_back(options.batch.outputFile.empty() ? "standard output" : options.batch.outputFile);
  if (options.batch.cacheFile.empty()) return;
  std::string notice, why;
  const bool opened = OpenCache(options.batch.cacheFile, options.settings, batch.cache, notice, why);
  if (!notice.empty()) said += "model-inspect: " + notice + "\n";
  if (!opened) said += "model-inspect: " + why + "\n";
  batch.tally.caching = true;
}

// Gives out work and takes in records until there is none left, the output
// fails or a stop signal comes, with the progress in the style asked.
void Work(Batch& batch, int signalFd, ProgressStyle progress, Clock::time_point start) {
  const InputFilter wanted = [&batch](const std::string& key) { return Wanted(batch, key, ""); };
  const bool showProgress = progress != ProgressStyle::kNone;
  const Clock::duration tick = std::chrono::milliseconds(showProgress ? 250 : 60000);
  // Plain lines pile up: one in ten seconds is enough to see a run move.
  const Clock::duration every = progress == ProgressStyle::kLines ? std::chrono::seconds(10) : tick;
  Clock::time_point shown = start - every;  // the first chance shows it
  while (batch.output.error == 0) {
    // Records written first: the room they leave lets the walk go on.
    WriteFinished(batch.output, false);
    StartWorkers(batch);
    WriteFinished(batch.output, false);
    // While the workers inspect their next files.
    if (std::string why; !KeepOffered(batch.cache, why)) {
      // A line of its own, not on the end of the progress line.
      std::fprintf(batch.err, "%smodel-inspect: %s\n", batch.output.progressShown ? "\r\033[K" : "", why.c_str());
      batch.output.progressShown = false;
    }
    if (batch.stopSignal != 0 || batch.output.error != 0 || batch.startFailures >= kStartAttempts ||
        (batch.workers.empty() && batch.waiting.empty() && batch.toConfirm.empty() && !batch.inputsLeft))
      return;
    const bool counting = showProgress && !CountStep(batch.count, wanted, 4096);
    WaitForWorkers(batch, signalFd, counting ? Clock::duration::zero() : tick);
    if (showProgress && Clock::now() - shown >= every) {
      shown = Clock::now();
      PrintProgress(batch.tally, Total(batch), Seconds(shown - start), progress, batch.err);
      batch.output.progressShown = progress == ProgressStyle::kInPlace;
    }
  }
}

}  // namespace

int RunBatch(const BatchRun& options, FILE* out, FILE* err) {
  const Clock::time_point start = Clock::now();
  if (std::string why; !options.settings.previewDir.empty() && !MakePreviewsFolder(options.settings.previewDir, why)) {
    std::fprintf(err, "model-inspect: cannot make the --previews folder '%s': %s\n",
                 TerminalText(options.settings.previewDir).c_str(), why.c_str());
    return kExitUsage;
  }
  Batch batch(options, out, err);
  std::string said;
  batch.jobs = JobCount(options.batch, said);
  const bool opened = OpenRun(batch, said);
  std::fputs(said.c_str(), err);
  if (!opened) return kExitUsage;
  said.clear();
  StartRun(batch, said);  // a new CSV's header goes out after the opening's notes
  std::fputs(said.c_str(), err);
  sigset_t oldMask;
  const int signalFd = OpenSignalFd(oldMask);
  const ProgressStyle progress = ChooseProgress(options.batch, err);
  if (progress != ProgressStyle::kNone) StartCount(options.batch, batch.count);
  Work(batch, signalFd, progress, start);
  KillWorkers(batch.workers);
  DrainOutput(batch.output, signalFd, batch.stopSignal);
  if (std::string why; !CloseCache(batch.cache, why)) std::fprintf(err, "model-inspect: %s\n", why.c_str());
  said.clear();
  if (batch.page.temporary.file != nullptr &&
      !FinishPage(batch.page, options.settings.previewDir, batch.stopSignal != 0 ? SignalName(batch.stopSignal) : "", said) &&
      batch.output.error == 0)
    batch.pageFailed = true;
  if (ReportsAsked(batch.reports) && batch.output.error == 0 && !WriteReports(batch.reports, said)) batch.reportsFailed = true;
  std::fputs(said.c_str(), err);
  CloseInputs(batch.inputs);
  CloseCount(batch.count);
  close(signalFd);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  CloseOutput(batch.output);
  return EndOfRun(batch, Seconds(Clock::now() - start), progress);
}

