// The records' way out: -o opened (and mended where a killed run left half
// a line), then every record in input order, whole, without ever blocking
// on a slow reader.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "batch/batch.h"
#include "paths.h"

namespace {

// Bytes of whole records held for an output that does not take them now (a
// slow reader): past this, finished records wait in their place, and with
// them the walk.
constexpr size_t kHeldOutputBytes = 16u << 20;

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
// after one line appended to `said` when it holds something else than this tool's
// output in `format`, or cannot be read. `unended`: what is kept ends in a
// whole record that lacks only its line end. It is read through a
// descriptor of its own: the output is open for writing only.
long long KeptBytes(int fd, const std::string& file, OutputFormat format, bool& unended, std::string& said) {
  const int readFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  FILE* in = readFd < 0 ? nullptr : fdopen(readFd, "r");
  if (in == nullptr) {
    said += "model-inspect: cannot read '" + TerminalText(file) + "': " + std::strerror(errno) + "\n";
    if (readFd >= 0) close(readFd);
    return -1;
  }
  struct stat opened, reading;
  if (fstat(fd, &opened) != 0 || fstat(readFd, &reading) != 0 || opened.st_dev != reading.st_dev ||
      opened.st_ino != reading.st_ino) {
    said += "model-inspect: '" + TerminalText(file) + "' was replaced while it was being opened\n";
    std::fclose(in);
    return -1;
  }
  long long whole = -1;
  if (format == OutputFormat::kCsv) {
    whole = WholeCsvBytes(in);
    if (whole < 0)
      said += "model-inspect: '" + TerminalText(file) + "' does not start with this tool's CSV header; refusing to append to it\n";
    if (whole >= 0 && std::ferror(in) != 0) {
      said += "model-inspect: cannot read '" + TerminalText(file) + "': " + std::strerror(errno) + "\n";
      whole = -1;
    }
  } else if (!ScanRecords(in, file, "refusing to append to it", CutLine::kPassOver, Json::object(), nullptr, whole,
                          said)) {
    whole = -1;  // passing a cut last line over says nothing: what it said is the refusal
  }
  char last = '\n';
  errno = 0;
  if (whole > 0 && pread(readFd, &last, 1, static_cast<off_t>(whole - 1)) != 1) {
    said += "model-inspect: cannot read '" + TerminalText(file) + "': " + std::strerror(errno != 0 ? errno : EIO) + "\n";
    whole = -1;
  }
  unended = last != '\n';
  std::fclose(in);
  return whole;
}

// One run at a time: the lock is held until the run ends, and goes with
// its process however it ends. A second run on the file (a requeued job
// whose first run still goes on) would write its records twice: it is
// refused, with one line appended to `said`.
bool LockForTheRun(int fd, const std::string& file, std::string& said) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK)
    said += "model-inspect: '" + TerminalText(file) + "' is being written by another run; refusing to write to it too\n";
  else
    said += "model-inspect: cannot lock '" + TerminalText(file) + "': " + std::strerror(errno) + "\n";
  return false;
}

// An output that holds records already ends with a whole one: a last line
// a killed run left unfinished is cut away, and a last record without its
// line end gets one. `empty`: nothing is kept. False after one line appended to `said`.
bool EndWhole(int fd, const std::string& file, OutputFormat format, long long size, bool& empty, std::string& said) {
  bool unended = false;
  const long long kept = KeptBytes(fd, file, format, unended, said);
  if (kept < 0) return false;
  if (kept < size) {
    if (ftruncate(fd, static_cast<off_t>(kept)) != 0) {
      said += "model-inspect: cannot cut the unfinished line from '" + TerminalText(file) + "': " + std::strerror(errno) +
              "\n";
      return false;
    }
    said += "model-inspect: removed the unfinished last line of '" + TerminalText(file) + "'\n";
  }
  if (unended && write(fd, "\n", 1) != 1) {
    said += "model-inspect: cannot end the last record of '" + TerminalText(file) + "' with a line end: " +
            std::strerror(errno) + "\n";
    return false;
  }
  empty = kept == 0;
  return true;
}

FILE* OpenOutputFile(const std::string& file, OutputFormat format, bool& empty, std::string& said) {
  // Write only: a pipe or FIFO (-o /dev/stdout) that this run held open
  // for reading would never tell it that its reader left.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    said += "model-inspect: cannot open '" + TerminalText(file) + "': " + std::strerror(errno) + "\n";
    if (fd >= 0) close(fd);
    return nullptr;
  }
  if (S_ISREG(st.st_mode) && !LockForTheRun(fd, file, said)) {
    close(fd);
    return nullptr;
  }
  if (S_ISREG(st.st_mode) && fstat(fd, &st) != 0) st.st_size = 0;
  empty = !S_ISREG(st.st_mode) || st.st_size == 0;
  if (!empty && !EndWhole(fd, file, format, st.st_size, empty, said)) {
    close(fd);
    return nullptr;
  }
  FILE* out = fdopen(fd, "a");
  if (out == nullptr) close(fd);
  return out;
}

// Writes as much of the pending records as the output takes now: a regular
// file all of them (one write a batch of whole records), a pipe, terminal
// or socket what poll says it has room for, PIPE_BUF bytes at a time, so
// that the run never blocks on a slow reader and goes on reading its
// workers and its stop signals meanwhile.
void WritePending(RecordOutput& output) {
  const int fd = fileno(output.out);
  while (PendingBytes(output) != 0 && output.error == 0) {
    if (!output.isRegular) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, 0) <= 0) return;
    }
    if (output.progressShown && output.isTerminal) {  // no record on the end of the progress line
      std::fputs("\r\033[K", output.err);
      std::fflush(output.err);
      output.progressShown = false;
    }
    const size_t size = output.isRegular ? PendingBytes(output) : std::min<size_t>(PendingBytes(output), PIPE_BUF);
    const ssize_t wrote = write(fd, output.pending.data() + output.pendingAt, size);
    const int error = errno;
    if (wrote < 0 && (error == EINTR || error == EAGAIN)) continue;
    if (wrote <= 0) {
      output.error = wrote < 0 ? error : EIO;
      return;
    }
    // Written from the front without moving the rest: a record of 64 KB
    // goes out to a pipe in 16 writes.
    output.pendingAt += static_cast<size_t>(wrote);
    if (output.pendingAt == output.pending.size()) {
      output.pending.clear();
      output.pendingAt = 0;
    }
  }
}

}  // namespace

bool OpenOutput(const std::string& file, OutputFormat format, RecordOutput& output, std::string& said) {
  if (!file.empty()) {
    output.own = OpenOutputFile(file, format, output.isNew, said);
    if (output.own == nullptr) return false;
    output.out = output.own;
  }
  output.isTerminal = isatty(fileno(output.out)) != 0;
  struct stat st;
  output.isRegular = fstat(fileno(output.out), &st) == 0 && S_ISREG(st.st_mode);
  return true;
}

void StartOutput(RecordOutput& output, OutputFormat format) {
  if (format == OutputFormat::kCsv && output.isNew &&
      (std::fputs(CsvHeader().c_str(), output.out) < 0 || std::fflush(output.out) != 0))
    output.error = errno != 0 ? errno : EIO;
}

void WriteFinished(RecordOutput& output, bool all) {
  // What is written goes once it is most of the buffer: moved seldom.
  if (output.pendingAt > output.pending.size() / 2) {
    output.pending.erase(0, output.pendingAt);
    output.pendingAt = 0;
  }
  while (!output.finished.empty() && output.error == 0 && PendingBytes(output) < kHeldOutputBytes) {
    auto first = output.finished.begin();
    if (first->first != output.nextToWrite && !all) break;
    output.pending += first->second;
    output.nextToWrite = first->first + 1;
    output.finished.erase(first);
  }
  WritePending(output);
}

void DrainOutput(RecordOutput& output, int signalFd, int& stopSignal) {
  for (;;) {
    WriteFinished(output, true);
    if (output.error != 0 || stopSignal != 0 || (output.finished.empty() && PendingBytes(output) == 0))
      return;
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {fileno(output.out), POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    signalfd_siginfo info;
    if (fds[0].revents != 0 && read(signalFd, &info, sizeof info) == sizeof info)
      stopSignal = static_cast<int>(info.ssi_signo);
  }
}

size_t UnwrittenRecords(const RecordOutput& output) {
  return output.finished.size() +
         static_cast<size_t>(std::count(output.pending.begin() + static_cast<long>(output.pendingAt), output.pending.end(), '\n'));
}

size_t PendingBytes(const RecordOutput& output) { return output.pending.size() - output.pendingAt; }

void CloseOutput(RecordOutput& output) {
  if (output.own != nullptr && std::fclose(output.own) != 0 && output.error == 0) output.error = errno;
  output.own = nullptr;
}
