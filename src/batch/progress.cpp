// Batch progress on standard error: a line rewritten in place, a summary.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch/batch.h"
#include "paths.h"

// Statuses are held as a flat list of name and count pairs, searched from the front, so each new
// one is added at the end and Counts prints them in the order they were first met.
void CountRecord(Tally& tally, const std::string& status, const std::string& path, bool cached) {
  ++tally.done;
  if (cached) ++tally.cached;
  if (status != "ok") tally.notOk.push_back(status + ": " + path);
  for (auto& [name, count] : tally.byStatus) {
    if (name == status) {
      ++count;
      return;
    }
  }
  tally.byStatus.emplace_back(status, 1);
}

unsigned Counted(const Tally& tally, const std::string& status) {
  for (const auto& [name, count] : tally.byStatus)
    if (name == status) return count;
  return 0;
}

namespace {

// Three ok files and one crashed, two of the four from the cache, give "ok 3, crashed 1; 2 cached,
// 2 inspected". An empty tally without caching gives an empty string.
std::string Counts(const Tally& tally) {
  std::string text;
  for (const auto& [name, count] : tally.byStatus)
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  // CountRecord raises cached only together with done, which keeps this subtraction from going
  // below zero.
  if (tally.caching)
    text += "; " + std::to_string(tally.cached) + " cached, " + std::to_string(tally.done - tally.cached) + " inspected";
  if (tally.picturesNotWritten != 0) text += "; " + CountText(tally.picturesNotWritten, "picture", "pictures") + " not written";
  if (!tally.brokeRules.empty()) text += "; " + std::to_string(tally.brokeRules.size()) + " with rules broken";
  return text;
}

// The files that were not ok, and those that break rules, a line each.
void PrintPaths(const Tally& tally, FILE* err) {
  for (const std::string& line : tally.notOk) std::fprintf(err, "  %s\n", TerminalText(line).c_str());
  for (const std::string& broke : tally.brokeRules) std::fprintf(err, "  breaks %s\n", TerminalText(broke).c_str());
}

// The terminal's width: as the terminal says, else $COLUMNS, else 80.
size_t TerminalColumns(int fd) {
  winsize size{};
  // The call can succeed and still report zero columns, so that answer also falls through to
  // $COLUMNS.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  char* end = nullptr;
  const unsigned long value = columns != nullptr ? std::strtoul(columns, &end, 10) : 0;
  // The order of the tests matters: end stays null when COLUMNS is unset, and the zero value then
  // stops the test before *end is read. "120" gives 120, while "120x", "0" and "200000" give 80.
  return value != 0 && value <= 100000 && *end == '\0' ? value : 80;
}

}  // namespace

// Quiet wins over everything. A terminal gets the rewritten line even when progress was not asked
// for; a pipe, a file or a "dumb" terminal gets whole lines, and only on request.
ProgressStyle ChooseProgress(const BatchOptions& options, FILE* err) {
  if (options.quiet) return ProgressStyle::kNone;
  const char* term = std::getenv("TERM");
  if (isatty(fileno(err)) != 0 && (term == nullptr || std::strcmp(term, "dumb") != 0)) return ProgressStyle::kInPlace;
  return options.progress ? ProgressStyle::kLines : ProgressStyle::kNone;
}

void PrintProgress(const Tally& tally, long long total, double seconds, ProgressStyle style, FILE* err) {
  const double rate = seconds > 0 ? tally.done / seconds : 0;
  std::string left = "?";
  // A negative total means it is not known. Adding 0.5 rounds to the nearest second: 3 of 10 files
  // in 2 s is 1.5 files/s, and 7 / 1.5 + 0.5 = 5.17 prints as "5 s".
  if (total >= 0 && rate > 0) left = std::to_string(static_cast<long long>(static_cast<double>(total - tally.done) / rate + 0.5)) + " s";
  const std::string of = total >= 0 ? std::to_string(total) : "?";
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%.1f files/s  ", rate);
  std::string line = std::to_string(tally.done) + "/" + of + "  " + Counts(tally) + "  " + numbers + left + " left";
  if (style == ProgressStyle::kLines) {
    std::fprintf(err, "%s\n", line.c_str());
  } else {
    // "\r" and erase to the end of the line: the line is rewritten in place,
    // cut short of the last column so that it never wraps onto a second.
    const size_t room = TerminalColumns(fileno(err)) - 1;
    if (line.size() > room) line.resize(room);
    std::fprintf(err, "\r\033[K%s", line.c_str());
  }
  // The line in place ends without a newline, so a buffered stream could hold it back.
  std::fflush(err);
}

void PrintSummary(const Tally& tally, const Tally& resumed, const std::vector<std::string>& resumeFiles, double seconds,
                  const SummaryStyle& style, FILE* err) {
  // Clears the last progress line, which would otherwise share its row with the summary.
  if (style.progressShown) std::fputs("\r\033[K", err);
  std::fprintf(err, "model-inspect: %s in %.1f s%s%s", CountText(tally.done, "file", "files").c_str(), seconds,
               tally.done != 0 ? ": " : "", Counts(tally).c_str());
  if (tally.confirmed != 0) std::fprintf(err, "; %u inspected again in a fresh worker", tally.confirmed);
  std::fputc('\n', err);
  // Paths, and statuses read back from records, may hold anything.
  if (!style.quiet) PrintPaths(tally, err);
  if (resumed.done == 0) return;
  std::string files;
  for (const std::string& file : resumeFiles) files += (files.empty() ? "'" : ", '") + file + "'";
  std::fprintf(err, "model-inspect: and %s recorded in %s: %s\n", CountText(resumed.done, "file", "files").c_str(),
               TerminalText(files).c_str(), TerminalText(Counts(resumed)).c_str());
  if (!style.quiet) PrintPaths(resumed, err);
}
