// Rules over records already made: nothing is imported again.
#include <cerrno>
#include <cstring>

#include "options.h"
#include "paths.h"
#include "rules/reports.h"
#include "rules/rules.h"

int RunCheck(const Options& options, FILE* out, FILE* err) {
  Reports reports{options.junitFile, options.sarifFile, options.sarifLevel, "", {}};
  if (!ReportsMayBeWritten(reports, NamedFiles(options), err)) return kExitUsage;
  unsigned long long records = 0;
  std::vector<std::string> broke;
  // Only what the rules and the reports read is made of each record; a
  // record written anew is read whole.
  const RecordParts parts =
      ReportsAsked(reports) ? BothParts(RuleParts(options.rules), ReportParts()) : RuleParts(options.rules);
  for (const std::string& name : options.mergeInputs) {
    const bool read = ScanRecordFile(
        name, "refusing to check it", CutLine::kNote, parts,
        [&](const Json& record, std::string_view line) {
          ++records;
          const std::vector<std::string> broken = BrokenRules(options.rules, record);
          if (!broken.empty()) broke.push_back(TextMember(Member(record, "input"), "path", ""));
          // A record that keeps the rules, and said of none it broke, goes on as it was.
          if (broken.empty() && !BreaksRules(record)) {
            std::fwrite(line.data(), 1, line.size(), out);
            std::fputc('\n', out);
            if (ReportsAsked(reports)) AddToReports(reports, record);
            return;
          }
          Json checked = ParseRecordLine(line, nullptr);
          SetBrokenRules(checked, broken);
          std::fputs(DumpRecord(checked).c_str(), out);
          std::fputc('\n', out);
          if (ReportsAsked(reports)) AddToReports(reports, checked);
        },
        err);
    if (!read) return kExitUsage;
  }
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    std::fprintf(err, "model-inspect: error writing standard output: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  std::fprintf(err, "model-inspect: %llu records checked; %zu with rules broken\n", records, broke.size());
  for (const std::string& path : broke) std::fprintf(err, "  breaks rules: %s\n", TerminalText(path).c_str());
  if (!WriteReports(reports, err)) return kExitUsage;
  return broke.empty() ? 0 : 1;
}
