// Batch mode's worker processes: how they start, hear their requests, say
// their records and end. What the batch does with a file is pool.cpp's;
// what a worker does with one is worker.cpp's. Each worker has three pipes
// (requests, records, standard error); the parent's one poll watches them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>

#include "paths.h"
#include "batch/batch.h"
#include "sanitized.h"

namespace {

// Descriptors the parent keeps for itself (standard streams, signals, the
// list, the output, a folder being read); each worker takes three more, its
// requests, its records and its standard error, and three while it starts.
constexpr rlim_t kReservedFds = 12;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void ClosePipes(int (*ends)[2], int count) {
  for (int i = 0; i < count; ++i) {
    close(ends[i][0]);
    close(ends[i][1]);
  }
}

// Closes every descriptor from `from` up but the `keep` ones (ascending).
void CloseAllBut(unsigned from, const unsigned (&keep)[3]) {
  for (const unsigned fd : keep) {
    if (fd > from) close_range(from, fd - 1, 0);
    from = fd + 1;
  }
  close_range(from, ~0u, 0);
}

// The child's side of a new worker: its own ends of the pipes, then the
// worker's whole life. Nothing else of the parent's stays open in it: the
// other workers' pipes are theirs (a copy of a request pipe here would keep
// that worker from seeing its requests end), and a copy of -o, the cache or
// the page would hold their locks (a flock goes with every copy of its
// descriptor) after the parent is gone, until the worker has died too.
// noexcept: an exception that left the worker would unwind the parent's
// copy of the run in the child (and remove the parent's temporary files).
[[noreturn]] void BecomeWorker(const RecordSettings& settings, int (*ends)[2], pid_t parent) noexcept {
  unsigned keep[3] = {static_cast<unsigned>(ends[0][0]), static_cast<unsigned>(ends[1][1]),
                      static_cast<unsigned>(ends[2][1])};
  std::sort(std::begin(keep), std::end(keep));
  CloseAllBut(STDERR_FILENO + 1, keep);
  // A worker's end is the parent's to judge: an uncaught exception aborts
  // it, as it always did, and removes none of the parent's files.
  std::set_terminate(nullptr);
  RunWorker(settings, ends[0][0], ends[1][1], ends[2][1], parent);
}

// The CPUs this process may run on (at least 1).
unsigned UsableCpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus))) : 1;
}

}  // namespace

bool NextLine(Worker& worker, std::string& line) {
  const size_t end = worker.output.find('\n');
  if (end == std::string::npos) return false;
  if (end + 1 == worker.output.size()) {  // the whole of it: taken, not copied
    line = std::move(worker.output);
    line.pop_back();
    worker.output.clear();
    return true;
  }
  line.assign(worker.output, 0, end);
  worker.output.erase(0, end + 1);
  return true;
}

// The resident memory of a process, in bytes; 0 when it cannot be read.
unsigned long long ResidentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  unsigned long long size = 0, resident = 0;
  const bool read = file != nullptr && std::fscanf(file, "%llu %llu", &size, &resident) == 2;
  if (file != nullptr) std::fclose(file);
  return read ? resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) : 0;
}

// No more requests: the worker ends once it has finished its job.
void Retire(Worker& worker) {
  if (worker.requestFd < 0) return;
  close(worker.requestFd);
  worker.requestFd = -1;
  worker.retired = Clock::now();
}

// A retired worker whose last job is done and that has had its time to end.
bool Lingers(const Worker& worker, Clock::time_point now) {
  return !worker.job && worker.requestFd < 0 && now >= worker.retired + kRetiredGrace;
}

// Starts a worker with nothing to do yet; false, with errno set, when no
// descriptor or process is to be had.
bool StartWorker(std::vector<Worker>& workers, const RecordSettings& settings, FILE* err) {
  int ends[3][2];  // its requests, its records, its standard error
  for (int i = 0; i < 3; ++i) {
    if (pipe2(ends[i], O_CLOEXEC) != 0) {
      const int error = errno;
      ClosePipes(ends, i);
      errno = error;
      return false;
    }
  }
  std::fflush(err);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) BecomeWorker(settings, ends, parent);
  const int error = errno;
  close(ends[0][0]);
  close(ends[1][1]);
  close(ends[2][1]);
  if (pid < 0) {
    close(ends[0][1]);
    close(ends[1][0]);
    close(ends[2][0]);
    errno = error;
    return false;
  }
  setpgid(pid, pid);  // as the child does: whichever runs first
  SetNonBlocking(ends[1][0]);
  SetNonBlocking(ends[2][0]);
  Worker worker;
  worker.pid = pid;
  worker.requestFd = ends[0][1];
  worker.fd = ends[1][0];
  worker.errFd = ends[2][0];
  workers.push_back(std::move(worker));
  return true;
}

void Send(Worker& worker, Job job) {
  worker.job = std::move(job);
  worker.recordStarted = false;
  worker.start = Clock::now();
  if (!WriteAll(worker.requestFd, RequestOf(worker.job->path, worker.job->key))) Retire(worker);
}

// A worker that waits for a file: no job, not retired.
bool Idle(const Worker& worker) { return !worker.job && worker.requestFd >= 0; }

void CloseWorker(Worker& worker) {
  Retire(worker);
  close(worker.fd);
  if (worker.errFd >= 0) close(worker.errFd);
}

void KillWorkers(std::vector<Worker>& workers) {
  for (Worker& worker : workers) {
    kill(worker.pid, SIGKILL);
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    CloseWorker(worker);
  }
  workers.clear();
}

// Reads what a worker's standard error has, keeping the first
// kStderrKept bytes; closes it at its end.
void ReadWorkerErrors(Worker& worker) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(worker.errFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // nothing more for now
    if (got == 0) {
      close(worker.errFd);
      worker.errFd = -1;
      return;
    }
    worker.errors.append(chunk, std::min(static_cast<size_t>(got), kStderrKept - std::min(kStderrKept, worker.errors.size())));
  }
}

// Reads the worker's record pipe; true at its end (the worker has ended).
bool ReadWorkerRecord(Worker& worker) {
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = read(worker.fd, chunk, sizeof chunk);
    if (got > 0) {
      worker.output.append(chunk, static_cast<size_t>(got));
      worker.heard = Clock::now();
      worker.recordStarted = worker.job.has_value();
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || errno != EAGAIN;
  }
}

// Workers at once: as asked, or the CPUs this process may run on; never
// more than the descriptor and process limits leave room for, each cut
// said in a line appended to `said`. 0 after one line there when the
// descriptor limit leaves room for none.
unsigned JobCount(const BatchOptions& options, std::string& said) {
  const unsigned wanted = options.jobs != 0 ? options.jobs : UsableCpus();
  unsigned jobs = wanted;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    if (limit.rlim_cur < kReservedFds + 3) {
      said += "model-inspect: the limit on open files (ulimit -n) is " + std::to_string(limit.rlim_cur) +
              ", which leaves no room for a worker: a run needs at least " + std::to_string(kReservedFds + 3) + "\n";
      return 0;
    }
    const rlim_t room = (limit.rlim_cur - kReservedFds) / 3;
    if (room < jobs) {
      jobs = static_cast<unsigned>(room);
      said += "model-inspect: " + CountText(jobs, "worker", "workers") + " instead of " + std::to_string(wanted) +
              ": the limit on open files (ulimit -n) is " + std::to_string(limit.rlim_cur) + "\n";
    }
  }
  // The process limit counts every process of the user; root is exempt.
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const rlim_t room = limit.rlim_cur > 2 ? limit.rlim_cur - 1 : 1;
    if (room < jobs) {
      const unsigned before = jobs;
      jobs = static_cast<unsigned>(room);
      said += "model-inspect: " + CountText(jobs, "worker", "workers") + " instead of " + std::to_string(before) +
              ": the limit on processes (ulimit -u) is " + std::to_string(limit.rlim_cur) + "\n";
    }
  }
  return jobs;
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
