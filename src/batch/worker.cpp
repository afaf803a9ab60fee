// A batch worker: the record run on one file in a child process, under
// limits of its own, its record down a pipe to the parent.
#include <assimp/Importer.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <new>

#include "batch.h"
#include "record_run.h"

namespace {

// A worker whose parent is gone ends itself this many seconds past the time limit.
constexpr unsigned kBackstopSeconds = 2;

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The limits a worker lives under: no core dumps, the memory cap, and a
// time limit of its own a little past the parent's, for when the parent is
// gone or stopped (CPU time for a loop, an alarm for a wait).
void LimitWorker(const BatchOptions& options) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (options.maxMemoryMiB != 0) {
    const rlim_t bytes = static_cast<rlim_t>(options.maxMemoryMiB) << 20;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (options.timeoutSeconds > 0) {
    const rlim_t seconds = static_cast<rlim_t>(std::ceil(options.timeoutSeconds)) + kBackstopSeconds;
    const rlimit cpu{seconds, seconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    alarm(static_cast<unsigned>(seconds));
  }
}

}  // namespace

std::string MemoryLimitText(const BatchOptions& options) {
  return "the import needed more than " + std::to_string(options.maxMemoryMiB) + " MiB";
}

// The child: the record run on one file, its record down `fd`. It never
// returns into the parent's code, and dies with the parent.
[[noreturn]] void RunWorker(const Options& options, const std::string& path, int fd, int errFd, pid_t parent) {
  // A process group of its own: the terminal's Ctrl-C is the parent's alone.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(kWorkerFailed);  // the parent died before the line above
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing the library prints may reach the records or the progress line.
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(devNull, STDOUT_FILENO) < 0 ||
      dup2(errFd, STDERR_FILENO) < 0)
    _exit(kWorkerFailed);
  LimitWorker(options.batch);
  Options own = options;
  own.model = path == "-" ? "./-" : path;  // a file named "-", not standard input
  own.logPath.clear();
  try {
    // Never freed: the process ends instead, so that a library that crashes
    // while it frees a scene cannot take the record with it.
    auto* importer = new Assimp::Importer;
    int logError = 0;
    Json record = ImportAndRecord(own, *importer, nullptr, logError);
    record["input"]["path"] = path;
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

