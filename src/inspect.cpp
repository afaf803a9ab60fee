// The import run: log file, importer, report sections, and the checks that
// every byte of output reached its file.
#include "inspect.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "report.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the log through a second descriptor of the same file, closed at
// once. On ext4, closing the descriptor that truncated a file to zero makes
// the kernel allocate and write out all the data written through it since,
// there and then; a large log would cost its whole disk write at the end of
// every run. Done this way, that close finds nothing to write, and the new
// log goes to disk on the kernel's usual schedule, or not at all when the
// next run empties it first. Falls back to truncating through `fd` when the
// path no longer names the same file. Only regular files with content are
// truncated: devices such as /dev/null cannot be and need not be.
bool EmptyLogFile(int fd, const struct stat& logStat) {
  if (!S_ISREG(logStat.st_mode) || logStat.st_size == 0) return true;
  // Non-blocking, so that a path swapped for a FIFO cannot stall the open.
  const int other = open(kLogFileName, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (other >= 0) {
    struct stat otherStat;
    const bool emptied =
        fstat(other, &otherStat) == 0 && SameFile(otherStat, logStat) && ftruncate(other, 0) == 0;
    close(other);
    if (emptied) return true;
  }
  return ftruncate(fd, 0) == 0;
}

// Opens the log for writing without truncating first, so that a model file
// that is the log file itself is refused while it is still intact.
FILE* OpenLogFile(const char* modelPath, FILE* err) {
  const int fd = open(kLogFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat logStat;
  if (fd < 0 || fstat(fd, &logStat) != 0) {
    std::fprintf(err, "model-inspect: cannot open log file '%s': %s\n", kLogFileName,
                 std::strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  struct stat modelStat;
  if (stat(modelPath, &modelStat) == 0 && SameFile(logStat, modelStat)) {
    std::fprintf(err, "model-inspect: '%s' is the log file; refusing to overwrite it\n",
                 modelPath);
    close(fd);
    return nullptr;
  }
  if (!EmptyLogFile(fd, logStat)) {
    std::fprintf(err, "model-inspect: cannot truncate log file '%s': %s\n", kLogFileName,
                 std::strerror(errno));
    close(fd);
    return nullptr;
  }
  FILE* log = fdopen(fd, "w");
  if (log == nullptr) {
    std::fprintf(err, "model-inspect: cannot open log file '%s': %s\n", kLogFileName,
                 std::strerror(errno));
    close(fd);
  }
  return log;
}

// Imports and reports; false when the import failed. Anything the library
// throws is reported the way it reports its own failures.
bool ImportAndReport(const char* path, FILE* log, FILE* out) {
  try {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, kImportFlags);
    if (scene == nullptr) {
      std::fprintf(out, "Error [%s] \n", importer.GetErrorString());
      return false;
    }
    ReportMaterials(scene, out);
    ReportEmbeddedTextures(scene, out);
    ReportMeshes(scene, log, out);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(out, "Error [%s] \n", error.what());
  } catch (...) {
    std::fprintf(out, "Error [unknown exception] \n");
  }
  return false;
}

bool CloseLogFile(FILE* log, FILE* err) {
  const bool failed = std::ferror(log) != 0;
  const int savedErrno = errno;
  const bool closeFailed = std::fclose(log) != 0;
  if (!failed && !closeFailed) return true;
  const int reason = closeFailed ? errno : savedErrno;
  std::fprintf(err, "model-inspect: error writing log file '%s': %s\n", kLogFileName,
               std::strerror(reason != 0 ? reason : EIO));
  return false;
}

}  // namespace

bool InspectModel(const char* path, FILE* out, FILE* err) {
  FILE* log = OpenLogFile(path, err);
  if (log == nullptr) return false;
  const bool reported = ImportAndReport(path, log, out);
  const bool logWritten = CloseLogFile(log, err);
  return reported && logWritten;
}
