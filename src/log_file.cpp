// The log file: opened without truncating, checked, locked and emptied;
// closed with the reason of its first failed write.
#include "log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crash_line.h"
#include "paths.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the log through a second descriptor of the same file, closed at
// once. This works around ext4's auto_da_alloc heuristic: truncating a file
// to zero sets EXT4_STATE_DA_ALLOC_CLOSE on the inode, and the next release
// of an open file of it (ext4_release_file) then allocates and starts
// writing out all its delayed data, there and then; through the log's own
// descriptor that would be the whole listing, at the end of every run.
// Released here, with nothing written yet, it costs nothing, and the new log
// goes to disk on the kernel's usual schedule, or not at all when the next
// run empties it first. Falls back to truncating through `fd` when the path
// no longer names the same file. Only regular files with content are
// truncated: devices such as /dev/null cannot be and need not be.
bool EmptyLogFile(const char* logPath, int fd, const struct stat& logStat) {
  if (!S_ISREG(logStat.st_mode) || logStat.st_size == 0) return true;
  // Non-blocking, so that a path swapped for a FIFO cannot stall the open.
  const int other = open(logPath, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (other >= 0) {
    struct stat otherStat;
    const bool emptied =
        fstat(other, &otherStat) == 0 && SameFile(otherStat, logStat) && ftruncate(other, 0) == 0;
    close(other);
    if (emptied) return true;
  }
  return ftruncate(fd, 0) == 0;
}

// Holds the log until it is closed, so that runs in one directory take
// turns and the log is always one whole run's listing. Only a regular file
// is locked: a device or FIFO keeps no listing to mix up, and /dev/null is
// everybody's. A file system without locks leaves the run unlocked. The
// wait is said on `notices` as it begins, not after: it may be long.
void LockLogFile(const char* logPath, int fd, const struct stat& logStat, FILE* notices) {
  if (!S_ISREG(logStat.st_mode)) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
  std::fprintf(notices, "model-inspect: waiting for another run to finish with '%s'\n",
               TerminalText(logPath).c_str());
  std::fflush(notices);
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// True when the log must not take this run's listing, with the line that
// says why in `why`.
bool RefuseLogFile(const char* logPath, const char* modelPath, const struct stat& logStat, FILE* out,
                   std::string& why) {
  struct stat other;
  // A model read from standard input is whatever file that is.
  const int modelFound = std::strcmp(modelPath, "-") == 0 ? fstat(STDIN_FILENO, &other)
                                                          : stat(modelPath, &other);
  if (modelFound == 0 && SameFile(logStat, other)) {
    why = "'" + TerminalText(modelPath) + "' is the log file; refusing to overwrite it";
    return true;
  }
  // The report and the listing would land on top of each other.
  const int outFd = fileno(out);
  if (S_ISREG(logStat.st_mode) && outFd >= 0 && fstat(outFd, &other) == 0 &&
      SameFile(logStat, other)) {
    why = "standard output is the log file '" + TerminalText(logPath) + "'; refusing to write both into it";
    return true;
  }
  return false;
}

// The line of a failure `what` ("cannot open", ...) of the log, for the
// system's `reason` (EIO when there is none).
std::string LogError(const char* what, const char* logPath, int reason) {
  return std::string(what) + " log file '" + TerminalText(logPath) + "': " + std::strerror(reason != 0 ? reason : EIO);
}

// Opens the log for writing without truncating first, so that a model file
// that is the log file itself is refused while it is still intact. The open
// does not block, so a FIFO without a reader fails at once instead of
// stalling the run. Null, with the line in `why`, when it cannot.
FILE* OpenLogFile(const char* logPath, const char* modelPath, FILE* out, FILE* notices, std::string& why) {
  const int fd = open(logPath, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat logStat;
  if (fd < 0 || fstat(fd, &logStat) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    why = LogError("cannot open", logPath, errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  if (RefuseLogFile(logPath, modelPath, logStat, out, why)) {
    close(fd);
    return nullptr;
  }
  LockLogFile(logPath, fd, logStat, notices);
  if (!EmptyLogFile(logPath, fd, logStat)) {
    why = LogError("cannot truncate", logPath, errno);
    close(fd);
    return nullptr;
  }
  FILE* log = fdopen(fd, "w");
  if (log == nullptr) {
    why = LogError("cannot open", logPath, errno);
    close(fd);
  }
  return log;
}

// The reason reported is the first failed write's, else the close's.
bool CloseLogFile(FILE* log, const char* logPath, int writeError, std::string& why) {
  const bool failed = writeError != 0 || std::ferror(log) != 0;
  errno = 0;
  const bool closeFailed = std::fclose(log) != 0;
  if (!failed && !closeFailed) return true;
  why = LogError("error writing", logPath, writeError != 0 ? writeError : errno);
  return false;
}

}  // namespace

bool OpenRunLog(const std::string& logPath, const std::string& modelPath, FILE* out, FILE* notices, FILE*& log,
                std::string& why) {
  log = logPath.empty() ? nullptr : OpenLogFile(logPath.c_str(), modelPath.c_str(), out, notices, why);
  if (log != nullptr) SetCrashLog(fileno(log));
  return logPath.empty() || log != nullptr;
}

bool CloseRunLog(FILE* log, const std::string& logPath, int writeError, std::string& why) {
  SetCrashLog(-1);
  return log == nullptr || CloseLogFile(log, logPath.c_str(), writeError, why);
}
