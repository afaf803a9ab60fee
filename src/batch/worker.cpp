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

#include "batch/batch.h"
#include "preview/preview.h"
#include "record_run.h"
#include "paths.h"
#include "sanitized.h"

namespace {

// A worker whose parent is gone ends itself this many seconds past the time limit.
constexpr unsigned kBackstopSeconds = 2;

// A file that troubled the library may have left the process worse off, so
// the parent gives its worker no other. (The tangent step's complaints of a
// mesh without normals or texture coordinates are the data's, and are no
// IMPORTER_ERROR.) A file that could not be opened never reached it.
bool Troubled(const Json& record) {
  const std::string status = record.value("status", "");
  if (status == "unreadable") return false;  // the library was not asked
  if (status != "ok") return true;
  for (const Json& warning : record["warnings"]) {
    if (warning.value("code", "") == "IMPORTER_ERROR") return true;
  }
  return false;
}

// One file's record, from `importer`, which keeps the scene; `reader`
// gets the name of the library's reader that took the file.
Json InspectOne(const RecordSettings& settings, const std::string& path, const std::string& key,
                Assimp::Importer& importer, std::string& reader) {
  ModelFiles files;
  files.model = path == "-" ? "./-" : path;  // a file named "-", not standard input
  files.key = key;
  // The picture is named by its input's path, and the record names it so.
  const std::string picture = PreviewFileName(PathHash(path));
  if (!settings.previewDir.empty()) files.previewFile = settings.previewDir + "/" + picture;
  int logError = 0;
  Json record = ImportAndRecord(settings, files, importer, nullptr, logError, &reader);
  record["input"]["path"] = path;
  if (record.contains("preview")) record["preview"] = picture;
  MarkMemoryLimit(settings, record);
  return record;
}

}  // namespace

// The limits a worker lives under: no core dumps and the memory cap (not
// in a build with the address sanitizer, whose shadow memory cannot live
// under an address space limit: its workers would all end at their start).
void LimitWorker(const RecordSettings& settings) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (settings.maxMemoryMiB != 0 && !kSanitized) {
    const rlim_t bytes = static_cast<rlim_t>(settings.maxMemoryMiB) << 20;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
}

// A time limit of the worker's own for one file, a little past the
// parent's, for when the parent is gone or stopped: CPU time for a loop
// (counted from what the worker has used so far), an alarm for a wait.
void ArmTimeLimit(const RecordSettings& settings) {
  if (settings.timeoutSeconds <= 0) return;
  const rlim_t seconds = static_cast<rlim_t>(std::ceil(settings.timeoutSeconds)) + kBackstopSeconds;
  rusage used;
  rlimit cpu;
  if (getrusage(RUSAGE_SELF, &used) == 0 && getrlimit(RLIMIT_CPU, &cpu) == 0) {
    const rlim_t soft = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1 + seconds;
    if (cpu.rlim_max == RLIM_INFINITY || soft < cpu.rlim_max) {
      cpu.rlim_cur = soft;
      setrlimit(RLIMIT_CPU, &cpu);
    }
  }
  alarm(static_cast<unsigned>(seconds));
}

// The file's time is over once its record is made: writing it may wait for
// the parent, which may be waiting for a slow reader or be stopped.
void DisarmTimeLimit() {
  alarm(0);
  rlimit cpu;
  if (getrlimit(RLIMIT_CPU, &cpu) == 0 && cpu.rlim_cur != cpu.rlim_max) {
    cpu.rlim_cur = cpu.rlim_max;
    setrlimit(RLIMIT_CPU, &cpu);
  }
}

void MarkMemoryLimit(const RecordSettings& settings, Json& record) {
  if (record["status"] != "import_error" || record["error"] != "std::bad_alloc") return;
  if (std::string limit = MemoryLimitText(settings); !limit.empty()) {
    record["status"] = "memory_limit";
    record["error"] = std::move(limit);
  }
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

bool ReaderKeepsState(const std::string& reader) {
  // Numbers its unnamed nodes from a counter that lives as long as the
  // process: the second file a process reads gets other names.
  return reader == "Irrlicht Scene Reader";
}

std::string MemoryLimitText(const RecordSettings& settings) {
  if (settings.maxMemoryMiB == 0) return "";
  return "the import needed more than " + std::to_string(settings.maxMemoryMiB) + " MiB";
}

namespace {

// The worker's process, set apart from the parent's: its own process group
// (the terminal's Ctrl-C is the parent's alone), killed with the parent, no
// signal blocked, and nothing the library prints reaching the records or the
// progress line.
void SetUpWorkerProcess(int errFd, pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(kWorkerFailed);  // the parent died before the line above
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(devNull, STDOUT_FILENO) < 0 ||
      dup2(errFd, STDERR_FILENO) < 0)
    _exit(kWorkerFailed);
}

}  // namespace

[[noreturn]] void RunWorker(const RecordSettings& settings, int requestFd, int fd, int errFd, pid_t parent) {
  SetUpWorkerProcess(errFd, parent);
  LimitWorker(settings);
  std::string buffer, path, key;
  try {
    while (ReadRequest(requestFd, buffer, path, key)) {
      ArmTimeLimit(settings);
      // The scene is freed after the record is out, and then a line with the
      // record's status says the worker is ready: a library that crashes while it frees a
      // scene cannot take the record with it.
      auto* importer = new Assimp::Importer;
      std::string reader;
      const Json record = InspectOne(settings, path, key, *importer, reader);
      DisarmTimeLimit();
      if (!WriteAll(fd, DumpRecord(record) + "\n")) _exit(kWorkerFailed);
      ArmTimeLimit(settings);
      delete importer;
      DisarmTimeLimit();
      // A reader that keeps state between files leaves the process unfit
      // for another file of its kind: the worker takes no other.
      const bool retire = Troubled(record) || ReaderKeepsState(reader);
      if (!WriteAll(fd, StatusLine(record.value("status", ""), retire))) _exit(kWorkerFailed);
    }
    _exit(0);
  } catch (const std::bad_alloc&) {
    _exit(kWorkerOutOfMemory);
  } catch (...) {
    _exit(kWorkerFailed);
  }
}
