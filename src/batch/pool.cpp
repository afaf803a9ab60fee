// Batch mode's worker pool: one child process a file, forked from a parent
// that imports nothing itself, watched over pipes with poll; records written
// in input order as soon as their turn comes.
#include <assimp/Importer.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "batch.h"
#include "record_run.h"

namespace {

using Clock = std::chrono::steady_clock;

// How a worker ends when it has no record to give.
constexpr int kWorkerOutOfMemory = 3;
constexpr int kWorkerFailed = 4;

struct Worker {
  pid_t pid;
  int fd;  // the read end of the worker's record pipe
  size_t index;
  std::string path;
  long long sizeBytes;
  Clock::time_point start;
  std::string output;
};

// The run's state, owned by RunBatch.
struct Batch {
  Batch(const Options& given, FILE* output, FILE* errors) : options(given), out(output), err(errors) {}
  const Options& options;
  FILE* out;
  FILE* err;
  InputWalk inputs;
  bool inputsLeft = true;
  std::unordered_set<std::string> recorded;  // --resume
  std::vector<Worker> workers;
  std::map<size_t, std::string> finished;  // lines that wait for an earlier one
  size_t nextIndex = 0;                    // of the next input taken
  size_t nextToWrite = 0;
  Tally tally;
  int stopSignal = 0;
  int outputError = 0;  // errno of a failed write to `out`
};

std::string MemoryLimitText(const BatchOptions& options) {
  return "the import needed more than " + std::to_string(options.maxMemoryMiB) + " MiB";
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The child: the record run on one file, its record down the pipe. It
// never returns into the parent's code.
[[noreturn]] void RunWorker(const Options& options, const std::string& path, int fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing the library prints may reach the records on standard output.
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(devNull, STDOUT_FILENO) < 0) _exit(kWorkerFailed);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (options.batch.maxMemoryMiB != 0) {
    const rlim_t bytes = static_cast<rlim_t>(options.batch.maxMemoryMiB) << 20;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  Options own = options;
  own.model = path == "-" ? "./-" : path;  // a file named "-", not standard input
  own.logPath.clear();
  try {
    // Never freed: the process ends instead, so that a library that crashes
    // while it frees a scene cannot take the record with it.
    auto* importer = new Assimp::Importer;
    int logError = 0;
    Json record = ImportAndRecord(own, *importer, nullptr, logError);
    if (options.batch.maxMemoryMiB != 0 && record["status"] == "import_error" &&
        record["error"] == "std::bad_alloc") {
      record["status"] = "memory_limit";
      record["error"] = MemoryLimitText(options.batch);
    }
    _exit(WriteAll(fd, DumpRecord(record) + "\n") ? 0 : kWorkerFailed);
  } catch (const std::bad_alloc&) {
    _exit(kWorkerOutOfMemory);
  } catch (...) {
    _exit(kWorkerFailed);
  }
}

// The record of a file that no worker could give one for.
Json FailureRecord(const Batch& batch, const std::string& path, long long sizeBytes, const char* status,
                   const std::string& error, double seconds) {
  RecordInput input;
  input.path = path;
  input.sizeBytes = sizeBytes;
  input.preset = batch.options.preset;
  input.flags = batch.options.importFlags;
  input.error = error;
  Json record = BuildRecord(nullptr, input);
  record["status"] = status;
  if (batch.options.timing) record["seconds"] = {{"import", seconds}, {"total", seconds}};
  return record;
}

void Finish(Batch& batch, size_t index, const Json& record, const std::string& line) {
  CountRecord(batch.tally, record.value("status", "crashed"), record["input"].value("path", ""));
  batch.finished[index] = batch.options.format == OutputFormat::kCsv ? CsvRow(record) : line;
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// A worker that has ended (or was killed for its time): its record, or one
// that says what became of it, keeping what the parent knows.
void CollectWorker(Batch& batch, const Worker& worker, int waitStatus, bool timedOut) {
  const double seconds = Seconds(Clock::now() - worker.start);
  const bool whole = !worker.output.empty() && worker.output.back() == '\n';
  Json record = whole ? Json::parse(worker.output, nullptr, false) : Json();
  const bool parsed = record.is_object();
  if (timedOut) {
    std::string limit = std::to_string(batch.options.batch.timeoutSeconds);
    limit.erase(limit.find_last_not_of('0') + 1);
    if (limit.back() == '.') limit.pop_back();
    record = FailureRecord(batch, worker.path, worker.sizeBytes, "timeout", "no record within " + limit + " s", seconds);
  } else if (WIFSIGNALED(waitStatus) && parsed) {
    record["warnings"].push_back(Warning("WORKER_CRASHED_AFTER_RECORD", "warning",
                                         "the worker was killed by " + SignalName(WTERMSIG(waitStatus)) +
                                             " after its record was complete"));
  } else if (WIFSIGNALED(waitStatus)) {
    record = FailureRecord(batch, worker.path, worker.sizeBytes, "crashed",
                           "killed by " + SignalName(WTERMSIG(waitStatus)), seconds);
  } else if (WEXITSTATUS(waitStatus) == kWorkerOutOfMemory && batch.options.batch.maxMemoryMiB != 0) {
    record = FailureRecord(batch, worker.path, worker.sizeBytes, "memory_limit",
                           MemoryLimitText(batch.options.batch),
                           seconds);
  } else if (!parsed) {
    record = FailureRecord(batch, worker.path, worker.sizeBytes, "crashed",
                           "the worker ended with status " + std::to_string(WEXITSTATUS(waitStatus)) +
                               " and no record",
                           seconds);
  } else {
    Finish(batch, worker.index, record, worker.output);  // as the worker wrote it
    return;
  }
  Finish(batch, worker.index, record, DumpRecord(record) + "\n");
}

void StartWorker(Batch& batch, size_t index, const std::string& path, long long sizeBytes) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    const Json record = FailureRecord(batch, path, sizeBytes, "crashed", std::string("no pipe: ") + std::strerror(errno), 0);
    Finish(batch, index, record, DumpRecord(record) + "\n");
    return;
  }
  std::fflush(batch.err);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    RunWorker(batch.options, path, ends[1]);
  }
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    const Json record = FailureRecord(batch, path, sizeBytes, "crashed", std::string("no worker: ") + std::strerror(errno), 0);
    Finish(batch, index, record, DumpRecord(record) + "\n");
    return;
  }
  batch.workers.push_back({pid, ends[0], index, path, sizeBytes, Clock::now(), {}});
}

// Takes the next input that this shard has and --resume has not seen, and
// starts its worker (or records it as skipped). False when none is left.
bool TakeInput(Batch& batch) {
  const BatchOptions& options = batch.options.batch;
  std::string path;
  while (NextInput(batch.inputs, path, batch.err)) {
    if (!InShard(path, options.shard, options.shards) || batch.recorded.count(path) != 0) continue;
    const size_t index = batch.nextIndex++;
    struct stat st;
    const long long sizeBytes = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    if (options.maxFileSizeMiB != 0 && sizeBytes > static_cast<long long>(options.maxFileSizeMiB << 20)) {
      const Json record = FailureRecord(batch, path, sizeBytes, "skipped",
                                        "larger than " + std::to_string(options.maxFileSizeMiB) + " MiB", 0);
      Finish(batch, index, record, DumpRecord(record) + "\n");
    } else {
      StartWorker(batch, index, path, sizeBytes);
    }
    return true;
  }
  batch.inputsLeft = false;
  return false;
}

// Writes the lines whose turn has come; with `all`, every finished one, in
// order, past the gaps that stopped workers leave.
void WriteFinished(Batch& batch, bool all) {
  while (!batch.finished.empty() && batch.outputError == 0) {
    auto first = batch.finished.begin();
    if (first->first != batch.nextToWrite && !all) return;
    errno = 0;
    if (std::fputs(first->second.c_str(), batch.out) < 0 || std::fflush(batch.out) != 0)
      batch.outputError = errno != 0 ? errno : EIO;
    batch.nextToWrite = first->first + 1;
    batch.finished.erase(first);
  }
}

void KillWorkers(Batch& batch) {
  for (Worker& worker : batch.workers) {
    kill(worker.pid, SIGKILL);
    waitpid(worker.pid, nullptr, 0);
    close(worker.fd);
  }
  batch.workers.clear();
}

// Waits until a worker has something to say, its time is up, a stop signal
// comes, or `tick` has passed; then deals with what happened.
void WaitForWorkers(Batch& batch, int signalFd, Clock::duration tick) {
  const double timeout = batch.options.batch.timeoutSeconds;
  Clock::time_point wake = Clock::now() + tick;
  std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
  for (const Worker& worker : batch.workers) {
    fds.push_back({worker.fd, POLLIN, 0});
    if (timeout > 0)
      wake = std::min(wake, worker.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout)));
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
  if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait + 1))) < 0 && errno != EINTR) return;
  if (fds[0].revents != 0) {
    signalfd_siginfo info;
    if (read(signalFd, &info, sizeof info) == sizeof info) batch.stopSignal = static_cast<int>(info.ssi_signo);
  }
  std::vector<Worker> running;
  for (size_t i = 0; i < batch.workers.size(); ++i) {
    Worker& worker = batch.workers[i];
    bool ended = false;
    if (fds[i + 1].revents != 0) {
      char chunk[1 << 16];
      const ssize_t got = read(worker.fd, chunk, sizeof chunk);
      if (got > 0) worker.output.append(chunk, static_cast<size_t>(got));
      ended = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
    }
    const bool late = !ended && timeout > 0 && Seconds(Clock::now() - worker.start) >= timeout;
    if (!ended && !late) {
      running.push_back(std::move(worker));
      continue;
    }
    if (late) kill(worker.pid, SIGKILL);
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(worker.fd);
    CollectWorker(batch, worker, status, late);
  }
  batch.workers = std::move(running);
}

unsigned JobCount(const BatchOptions& options) {
  if (options.jobs != 0) return options.jobs;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<unsigned>(cores) : 1;
}

// SIGINT and SIGTERM arrive through a descriptor that poll watches.
int OpenSignalFd(sigset_t& old) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &old);
  return signalfd(-1, &stops, SFD_CLOEXEC);
}

}  // namespace

int RunBatch(const Options& options, FILE* out, FILE* err) {
  const Clock::time_point start = Clock::now();
  Batch batch(options, out, err);
  if (!StartInputs(options.batch, batch.inputs, err)) return kExitUsage;
  if (!options.batch.resumeFile.empty() && !ReadRecordedPaths(options.batch.resumeFile, batch.recorded, err)) {
    CloseInputs(batch.inputs);
    return kExitUsage;
  }
  sigset_t oldMask;
  const int signalFd = OpenSignalFd(oldMask);
  const unsigned jobs = JobCount(options.batch);
  const bool showProgress = options.batch.progress || isatty(fileno(err)) != 0;
  if (options.format == OutputFormat::kCsv &&
      (std::fputs(CsvHeader().c_str(), out) < 0 || std::fflush(out) != 0))
    batch.outputError = errno != 0 ? errno : EIO;
  Clock::time_point shown = start - std::chrono::seconds(1);  // the first chance shows it
  while (batch.outputError == 0) {
    while (batch.stopSignal == 0 && batch.inputsLeft && batch.workers.size() < jobs && TakeInput(batch)) {
    }
    WriteFinished(batch, false);
    if (batch.outputError != 0 || batch.stopSignal != 0 || (batch.workers.empty() && !batch.inputsLeft)) break;
    WaitForWorkers(batch, signalFd, std::chrono::milliseconds(showProgress ? 250 : 60000));
    if (showProgress && Clock::now() - shown >= std::chrono::milliseconds(250)) {
      shown = Clock::now();
      PrintProgress(batch.tally, batch.inputsLeft ? -1 : static_cast<long long>(batch.nextIndex),
                    Seconds(shown - start), err);
    }
  }
  KillWorkers(batch);
  WriteFinished(batch, true);
  CloseInputs(batch.inputs);
  close(signalFd);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (batch.outputError != 0) {
    if (showProgress) std::fputs("\r\033[K", err);
    std::fprintf(err, "model-inspect: error writing standard output: %s\n", std::strerror(batch.outputError));
    return kExitUsage;
  }
  PrintSummary(batch.tally, Seconds(Clock::now() - start), showProgress, err);
  if (batch.stopSignal != 0) return 128 + batch.stopSignal;
  return options.batch.failOnError && !batch.tally.notOk.empty() ? 1 : 0;
}
