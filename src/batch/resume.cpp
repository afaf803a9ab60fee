// Earlier runs' records: the paths a resumed run skips, and the --output
// file that a run appends to, mended when a killed run left half a line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "batch.h"

namespace {

bool IsRecord(const Json& record) {
  return record.is_object() && record.value("schema_version", 0) == kRecordSchemaVersion &&
         record.contains("tool") && record["tool"].is_object() &&
         record["tool"].value("name", "") == "model-inspect" && !RecordedPath(record).empty();
}

// Reads `in`, NDJSON records, line by line into `paths` (when not null).
// `whole` gets the bytes up to the end of the last whole line. A last line
// without its line end that begins as a record does is what a killed run
// leaves: it is passed over with a note. Any other line that is no record
// of this tool refuses the file with one line, ending in `refusal`.
bool ScanRecords(FILE* in, const std::string& file, const char* refusal, bool noteCut,
                 std::unordered_map<std::string, std::string>* paths, long long& whole, FILE* err) {
  char* line = nullptr;
  size_t capacity = 0;
  whole = 0;
  bool ok = true;
  unsigned long number = 0;
  for (ssize_t length; ok && (length = getline(&line, &capacity, in)) >= 0;) {
    ++number;
    const bool ended = line[length - 1] == '\n';
    const Json record = Json::parse(line, line + length - (ended ? 1 : 0), nullptr, false);
    if (IsRecord(record)) {
      if (paths != nullptr) (*paths)[RecordedPath(record)] = record.value("status", "");
      if (ended) whole += length;
    } else if (!ended && IsRecordStart(std::string(line, static_cast<size_t>(length)))) {
      if (noteCut)
        std::fprintf(err, "model-inspect: '%s' ends in an unfinished line (a run stopped while writing it)\n",
                   file.c_str());
    } else {
      std::fprintf(err, "model-inspect: line %lu of '%s' is no record of this tool (schema version %d); %s\n",
                   number, file.c_str(), kRecordSchemaVersion, refusal);
      ok = false;
    }
  }
  if (ok && std::ferror(in) != 0) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
    ok = false;
  }
  std::free(line);
  return ok;
}

// The bytes of a CSV output up to the end of its last whole row, or -1
// when it does not start with this tool's header. A line break inside a
// quoted field is part of the field, not the row's end.
long long WholeCsvBytes(FILE* in) {
  const std::string header = CsvHeader();
  std::string start(header.size(), '\0');
  if (std::fread(start.data(), 1, start.size(), in) != start.size() || start != header) return -1;
  long long whole = static_cast<long long>(header.size()), at = whole;
  bool quoted = false;  // a doubled quote toggles twice: still in the field
  for (int c; (c = std::fgetc(in)) != EOF;) {
    ++at;
    if (c == '"') quoted = !quoted;
    if (c == '\n' && !quoted) whole = at;
  }
  return whole;
}

// How much of the existing regular file `file`, open as `fd`, to keep; -1
// after one line on `err` when it holds something else than this tool's
// output in `format`. It is read through a descriptor of its own: the
// output is open for writing only.
long long KeptBytes(int fd, const std::string& file, OutputFormat format, FILE* err) {
  const int readFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  FILE* in = readFd < 0 ? nullptr : fdopen(readFd, "r");
  if (in == nullptr) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
    if (readFd >= 0) close(readFd);
    return -1;
  }
  struct stat opened, reading;
  if (fstat(fd, &opened) != 0 || fstat(readFd, &reading) != 0 || opened.st_dev != reading.st_dev ||
      opened.st_ino != reading.st_ino) {
    std::fprintf(err, "model-inspect: '%s' was replaced while it was being opened\n", file.c_str());
    std::fclose(in);
    return -1;
  }
  long long whole = -1;
  if (format == OutputFormat::kCsv) {
    whole = WholeCsvBytes(in);
    if (whole < 0)
      std::fprintf(err, "model-inspect: '%s' does not start with this tool's CSV header; refusing to append to it\n",
                   file.c_str());
  } else if (!ScanRecords(in, file, "refusing to append to it", false, nullptr, whole, err)) {
    whole = -1;
  }
  std::fclose(in);
  return whole;
}

}  // namespace

bool ReadRecordedPaths(const std::string& file, std::unordered_map<std::string, std::string>& paths, FILE* err) {
  FILE* in = std::fopen(file.c_str(), "re");
  if (in == nullptr) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  long long whole = 0;
  const bool ok = ScanRecords(in, file, "refusing to resume from it", true, &paths, whole, err);
  std::fclose(in);
  return ok;
}

FILE* OpenOutputFile(const std::string& file, OutputFormat format, bool& empty, FILE* err) {
  // Write only: a pipe or FIFO (-o /dev/stdout) that this run held open
  // for reading would never tell it that its reader left.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::fprintf(err, "model-inspect: cannot open '%s': %s\n", file.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // Under the lock the run's records are written under: another run
  // appending now is not taken for a cut line.
  if (S_ISREG(st.st_mode)) flock(fd, LOCK_EX);
  if (S_ISREG(st.st_mode) && fstat(fd, &st) != 0) st.st_size = 0;
  empty = !S_ISREG(st.st_mode) || st.st_size == 0;
  if (!empty) {
    const long long kept = KeptBytes(fd, file, format, err);
    if (kept < 0) {
      close(fd);
      return nullptr;
    }
    if (kept < st.st_size) {
      if (ftruncate(fd, static_cast<off_t>(kept)) != 0) {
        std::fprintf(err, "model-inspect: cannot cut the unfinished line from '%s': %s\n", file.c_str(),
                     std::strerror(errno));
        close(fd);
        return nullptr;
      }
      std::fprintf(err, "model-inspect: removed the unfinished last line of '%s'\n", file.c_str());
    }
    empty = kept == 0;
  }
  if (S_ISREG(st.st_mode)) flock(fd, LOCK_UN);
  FILE* out = fdopen(fd, "a");
  if (out == nullptr) close(fd);
  return out;
}
