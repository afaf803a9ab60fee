// Batch progress on standard error: a line rewritten in place, a summary.
#include <cstdio>

#include "batch/batch.h"
#include "paths.h"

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

std::string Counts(const Tally& tally) {
  std::string text;
  for (const auto& [name, count] : tally.byStatus)
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  if (tally.caching)
    text += "; " + std::to_string(tally.cached) + " cached, " + std::to_string(tally.done - tally.cached) + " inspected";
  if (tally.picturesNotWritten != 0) text += "; " + std::to_string(tally.picturesNotWritten) + " pictures not written";
  if (!tally.brokeRules.empty()) text += "; " + std::to_string(tally.brokeRules.size()) + " with rules broken";
  return text;
}

}  // namespace

void PrintProgress(const Tally& tally, long long total, double seconds, FILE* err) {
  const double rate = seconds > 0 ? tally.done / seconds : 0;
  std::string left = "?";
  if (total >= 0 && rate > 0) left = std::to_string(static_cast<long long>(static_cast<double>(total - tally.done) / rate + 0.5)) + " s";
  const std::string of = total >= 0 ? std::to_string(total) : "?";
  // "\r" and erase to the end of the line: the line is rewritten in place.
  std::fprintf(err, "\r\033[K%u/%s  %s  %.1f files/s  %s left", tally.done, of.c_str(), Counts(tally).c_str(),
               rate, left.c_str());
  std::fflush(err);
}

void PrintSummary(const Tally& tally, const Tally& resumed, const std::vector<std::string>& resumeFiles, double seconds,
                  bool progressShown, FILE* err) {
  if (progressShown) std::fputs("\r\033[K", err);
  std::fprintf(err, "model-inspect: %u files in %.1f s%s%s", tally.done, seconds, tally.done != 0 ? ": " : "",
               Counts(tally).c_str());
  if (tally.confirmed != 0) std::fprintf(err, "; %u inspected again in a fresh worker", tally.confirmed);
  std::fputc('\n', err);
  // Paths, and statuses read back from records, may hold anything.
  for (const std::string& line : tally.notOk) std::fprintf(err, "  %s\n", TerminalText(line).c_str());
  for (const std::string& path : tally.brokeRules) std::fprintf(err, "  breaks rules: %s\n", TerminalText(path).c_str());
  if (resumed.done == 0) return;
  std::string files;
  for (const std::string& file : resumeFiles) files += (files.empty() ? "'" : ", '") + file + "'";
  std::fprintf(err, "model-inspect: and %u files recorded in %s: %s\n", resumed.done, TerminalText(files).c_str(),
               TerminalText(Counts(resumed)).c_str());
  for (const std::string& line : resumed.notOk) std::fprintf(err, "  %s\n", TerminalText(line).c_str());
  for (const std::string& path : resumed.brokeRules)
    std::fprintf(err, "  breaks rules: %s\n", TerminalText(path).c_str());
}
