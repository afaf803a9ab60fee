// Rules over records already made: nothing is imported again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "rules/reports.h"
#include "rules/rules.h"

namespace {

// A file without a name in the folder for temporary files, that holds the
// records until every one is checked: a line that refuses the run leaves
// nothing written. Null, with `error`, when there is none to be had.
FILE* OpenSpool(std::string& folder, int& error) {
  const char* tmpdir = std::getenv("TMPDIR");
  folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = folder + "/model-inspect-check.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  FILE* spool = fd >= 0 ? fdopen(fd, "w+") : nullptr;
  error = spool == nullptr ? errno : 0;
  if (spool == nullptr && fd >= 0) close(fd);
  return spool;
}

// Copies the spool to `out`; the first error, 0 when all went.
int CopySpool(FILE* spool, FILE* out, bool& readFailed) {
  errno = 0;
  if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
    readFailed = true;
    return errno != 0 ? errno : EIO;
  }
  static char block[1 << 16];
  for (size_t got; (got = std::fread(block, 1, sizeof block, spool)) != 0;)
    if (std::fwrite(block, 1, got, out) != got) return errno != 0 ? errno : EIO;
  readFailed = std::ferror(spool) != 0;
  if (readFailed) return errno != 0 ? errno : EIO;
  return std::fflush(out) != 0 || std::ferror(out) != 0 ? (errno != 0 ? errno : EIO) : 0;
}

}  // namespace

int RunCheck(const Options& options, FILE* out, FILE* err) {
  Reports reports{options.junitFile, options.sarifFile, {}};
  unsigned long long records = 0;
  std::vector<std::string> broke;
  // Only what the rules and the reports read is made of each record; a
  // record that breaks them has its warnings spliced into its bytes.
  const RecordParts parts =
      ReportsAsked(reports) ? BothParts(RuleParts(options.rules), ReportParts()) : RuleParts(options.rules);
  std::string folder;
  int error = 0;
  FILE* spool = OpenSpool(folder, error);
  if (spool == nullptr) {
    std::fprintf(err, "model-inspect: cannot make a temporary file in '%s': %s\n", folder.c_str(), std::strerror(error));
    return kExitUsage;
  }
  std::vector<std::string> broken;
  std::string fault, checkedLine;
  for (const std::string& name : options.mergeInputs) {
    unsigned long line = 0;
    bool refused = false;
    const bool read = ScanRecordFile(
        name, "refusing to check it", CutLine::kNote, parts,
        [&](const Json& record, std::string_view bytes) {
          ++line;
          if (refused) return;
          if (!CheckRules(options.rules, record, broken, fault)) {
            std::fprintf(err, "model-inspect: line %lu of '%s' is no record of this tool (schema version %d): %s; "
                         "refusing to check it\n", line, name == "-" ? "standard input" : name.c_str(),
                         kRecordSchemaVersion, fault.c_str());
            refused = true;
            return;
          }
          ++records;
          if (!broken.empty()) broke.push_back(TextMember(Member(record, "input"), "path", ""));
          // A record that keeps the rules, and said of none it broke, goes on as it was.
          const bool same = broken.empty() && !BreaksRules(record);
          if (!same) checkedLine = LineWithBrokenRules(bytes, record, broken);
          const std::string_view written = same ? bytes : std::string_view(checkedLine);
          if ((std::fwrite(written.data(), 1, written.size(), spool) != written.size() ||
               std::fputc('\n', spool) == EOF) && error == 0)
            error = errno != 0 ? errno : EIO;
          if (!ReportsAsked(reports)) return;
          if (same) {
            AddToReports(reports, record);
          } else {
            Json checked = record;
            SetBrokenRules(checked, broken);
            AddToReports(reports, checked);
          }
        },
        err);
    if (!read || refused) {
      std::fclose(spool);
      return kExitUsage;
    }
  }
  bool spoolFailed = error != 0 || std::ferror(spool) != 0;
  error = spoolFailed ? (error != 0 ? error : EIO) : CopySpool(spool, out, spoolFailed);
  std::fclose(spool);
  if (error != 0) {
    if (spoolFailed)
      std::fprintf(err, "model-inspect: error writing a temporary file in '%s': %s\n", folder.c_str(), std::strerror(error));
    else
      std::fprintf(err, "model-inspect: error writing standard output: %s\n", std::strerror(error));
    return kExitUsage;
  }
  std::fprintf(err, "model-inspect: %llu records checked; %zu with rules broken\n", records, broke.size());
  for (const std::string& path : broke) std::fprintf(err, "  breaks rules: %s\n", path.c_str());
  if (!WriteReports(reports, err)) return kExitUsage;
  return broke.empty() ? 0 : 1;
}
