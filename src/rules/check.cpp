// Rules over records already made: nothing is imported again.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "exit_status.h"
#include "paths.h"
#include "rules/reports.h"
#include "rules/rules.h"

namespace {

// The records are written in blocks of this size.
constexpr size_t kBlock = 1 << 20;

// Where the records go until every one is checked, so that a line that
// refuses the run leaves nothing written: straight to standard output when
// it is a regular file, cut back to where it stood on a refusal; else a
// file without a name in the folder for temporary files, copied out at
// the end.
struct Sink {
  FILE* file = nullptr;
  bool spooled = false;
  off_t start = 0;     // where standard output stood
  std::string folder;  // the spool's
};

// Standard output as a regular file, when it is one and none of the
// inputs, written at its end (appended to, or new): what it held before
// stays whatever happens. False, with the line that says so in `said`,
// when it is an input.
bool DirectSink(const CheckRequest& request, FILE* out, Sink& sink, bool& direct, std::string& said) {
  struct stat st;
  direct = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
  if (!direct) return true;
  for (const std::string& name : request.inputs) {
    struct stat input;
    if (name != "-" && stat(name.c_str(), &input) == 0 && input.st_dev == st.st_dev && input.st_ino == st.st_ino) {
      said = "model-inspect: standard output is '" + TerminalText(name) + "', which --check reads\n";
      return false;
    }
  }
  const int flags = fcntl(fileno(out), F_GETFL);
  sink.start = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(fileno(out), 0, SEEK_CUR);
  // Opened to be written over (1<>FILE): what it held is kept only by a spool.
  direct = sink.start == st.st_size;
  if (!direct) return true;
  sink.file = out;
  // An end on out of memory cuts it back too.
  CutBackAtUncaughtEnd(fileno(out), sink.start);
  return true;
}

// A spool; false, with the line that says why in `said`, when there is
// none to be had.
bool Spool(Sink& sink, std::string& said) {
  sink.folder = SpillFolder();
  sink.file = OpenSpill();
  sink.spooled = true;
  if (sink.file != nullptr) return true;
  said = "model-inspect: cannot make a temporary file in '" + TerminalText(sink.folder) + "' (TMPDIR): " +
         std::strerror(errno) + "\n";
  return false;
}

bool OpenSink(const CheckRequest& request, FILE* out, Sink& sink, std::string& said) {
  bool direct = false;
  if (!DirectSink(request, out, sink, direct, said)) return false;
  return direct || Spool(sink, said);
}

// Nothing written after all: the spool dropped, or standard output cut
// back (what its buffer holds dropped unwritten).
void DropSink(Sink& sink) {
  if (sink.spooled) {
    std::fclose(sink.file);
    return;
  }
  __fpurge(sink.file);
  if (ftruncate(fileno(sink.file), sink.start) == 0) lseek(fileno(sink.file), sink.start, SEEK_SET);
}

// Copies the spool to `out`; the first error, 0 when all went, with
// `spoolFailed` when it was reading the spool that failed.
int CopySpool(FILE* spool, FILE* out, bool& spoolFailed) {
  errno = 0;
  if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
    spoolFailed = true;
    return errno != 0 ? errno : EIO;
  }
  std::string block(kBlock, '\0');
  for (size_t got; (got = std::fread(block.data(), 1, block.size(), spool)) != 0;)
    if (std::fwrite(block.data(), 1, got, out) != got) return errno != 0 ? errno : EIO;
  spoolFailed = std::ferror(spool) != 0;
  if (spoolFailed) return errno != 0 ? errno : EIO;
  return 0;
}

// Puts the records in place on `out`; false with the line that says why
// in `said`.
bool CloseSink(Sink& sink, int error, FILE* out, std::string& said) {
  bool spoolFailed = sink.spooled && (error != 0 || std::ferror(sink.file) != 0);
  if (sink.spooled) {
    if (!spoolFailed) error = CopySpool(sink.file, out, spoolFailed);
    else if (error == 0) error = EIO;
    std::fclose(sink.file);
  }
  if (error == 0 && (std::fflush(out) != 0 || std::ferror(out) != 0)) error = errno != 0 ? errno : EIO;
  if (error == 0) return true;  // every record is out; the caller says when the check is done
  if (!sink.spooled) DropSink(sink);  // no half-written file
  if (spoolFailed)
    said = "model-inspect: error writing a temporary file in '" + TerminalText(sink.folder) + "': " + std::strerror(error) + "\n";
  else
    said = std::string("model-inspect: error writing standard output: ") + std::strerror(error) + "\n";
  return false;
}

// What --check has of the records so far, and room kept from one to the next.
struct Checked {
  unsigned long long records = 0;
  std::vector<std::string> broke;  // "NAMES: PATH", the rules that files break and their paths
  int error = 0;                   // the first in writing them
  std::string pending;             // records not yet handed to the sink, written in large blocks
  std::string fault, line;
};

// Hands the pending records to the sink.
void WritePending(Sink& sink, Checked& checked) {
  errno = 0;
  if (std::fwrite(checked.pending.data(), 1, checked.pending.size(), sink.file) != checked.pending.size() &&
      checked.error == 0)
    checked.error = errno != 0 ? errno : EIO;
  checked.pending.clear();
}

// Appends the record's line as it goes out to the pending records: as it
// came, unless the verdict marked it; then with its RULE_BROKEN warnings
// spliced in (`read`: what the rules read of it, for a line the reader has
// no document of).
void PendLine(const RuleVerdict& verdict, const simdjson::dom::element* document, const Json& read,
              std::string_view bytes, Checked& checked) {
  if (!verdict.marked) {
    checked.pending.append(bytes);
  } else if (document != nullptr) {
    DocumentLineWithBrokenRules(bytes, *document, verdict.broken, checked.pending);
  } else {
    LineWithBrokenRules(bytes, read, verdict.broken, checked.line);
    checked.pending += checked.line;
  }
  checked.pending += '\n';
}

// Checks one record, reports it and writes it to the sink; false, with
// `checked.fault`, when a member a rule reads is missing or of another
// type. `record` holds what the reports read when they are asked for; a
// line the reader has no document of (only the JSON library reads it) is
// read again, what the rules and the reports read of it (`readParts`)
// made values of.
bool CheckRecord(const Rules& rules, const RecordParts& readParts, const Json& record,
                 const simdjson::dom::element* document, std::string_view bytes, Reports& reports, Sink& sink,
                 Checked& checked) {
  const Json read = document != nullptr ? Json() : ParseRecordLine(bytes, readParts);
  std::string path = document != nullptr ? RecordedDocumentPath(*document) : RecordedPath(record);
  Json marked;
  const RuleVerdict verdict = CheckMarkReport(&rules, document != nullptr ? record : read, document, path, reports, marked);
  if (!verdict.fault.empty()) {
    checked.fault = verdict.fault;
    return false;
  }
  PendLine(verdict, document, read, bytes, checked);
  ++checked.records;
  if (!verdict.broken.empty()) checked.broke.push_back(BrokenRuleNames(verdict.broken) + ": " + path);
  if (checked.pending.size() >= kBlock) WritePending(sink, checked);
  return true;
}

// What --check reads and writes with, from one file to the next.
struct CheckRun {
  const Rules& rules;
  const RecordParts& parts;      // what the reader makes values of
  const RecordParts& readParts;  // what a line without a document is read again for
  Reports& reports;
  Sink& sink;
  Checked& checked;
};

// Checks the records of the file `name` ("-": standard input); false,
// with the lines that say why in `said`, when it refuses them.
bool CheckFile(CheckRun& run, const std::string& name, std::string& said) {
  unsigned long line = 0;
  bool refused = false;
  const bool lean = !ReportsAsked(run.reports);
  const bool read = ReadRecordDocuments(
      name, "refusing to check it", CutLine::kNote, run.parts, lean,
      [&](const Json& record, const simdjson::dom::element* document, std::string_view bytes) {
        ++line;
        if (refused ||
            CheckRecord(run.rules, run.readParts, record, document, bytes, run.reports, run.sink, run.checked))
          return;
        said += "model-inspect: line " + std::to_string(line) + " of '" +
                (name == "-" ? "standard input" : TerminalText(name)) + "' is no record of this tool (schema version " +
                std::to_string(kRecordSchemaVersion) + "): " + TerminalText(run.checked.fault) + "; refusing to check it\n";
        refused = true;
      },
      said);
  return read && !refused;
}

// What --check says at its end: how many records, and which files break rules.
std::string Summary(const Checked& checked) {
  std::string said = "model-inspect: " + CountText(checked.records, "record", "records") + " checked; " +
                     std::to_string(checked.broke.size()) + " with rules broken\n";
  for (const std::string& broke : checked.broke) said += "  breaks " + TerminalText(broke) + "\n";
  return said;
}

// Checks every file's records into the sink, and puts them in place on
// `out`; false, with the lines that say why in `said`, when they are
// refused or cannot be written (nothing written then).
bool CheckAll(const CheckRequest& request, CheckRun& run, FILE* out, std::string& said) {
  for (const std::string& name : request.inputs) {
    if (!CheckFile(run, name, said)) {
      DropSink(run.sink);
      return false;
    }
  }
  WritePending(run.sink, run.checked);
  return CloseSink(run.sink, run.checked.error, out, said);
}

}  // namespace

int RunCheck(const CheckRequest& request, FILE* out, FILE* err) {
  Reports reports = request.checks.reports;
  std::string said;
  if (!ReportsMayBeWritten(reports, request.namedFiles, said)) {
    std::fputs(said.c_str(), err);
    return kExitUsage;
  }
  // The rules read each record where the reader parsed it; only what the
  // reports read is made values of. A record that breaks rules has its
  // warnings spliced into its bytes.
  const RecordParts ruleParts = RuleParts(*request.checks.rules);
  const RecordParts parts = ReportsAsked(reports) ? BothParts(ruleParts, ReportParts()) : RecordParts::object();
  const RecordParts readParts = BothParts(ruleParts, parts);
  Sink sink;
  Checked checked;
  CheckRun run{*request.checks.rules, parts, readParts, reports, sink, checked};
  const bool written = OpenSink(request, out, sink, said) && CheckAll(request, run, out, said);
  std::fputs(said.c_str(), err);
  if (!written) return kExitUsage;
  // What is said and the reports are made before the check counts as done:
  // out of memory in them still cuts standard output back to what it held,
  // with its one line and no other.
  said = Summary(checked);
  std::string failed;
  const bool reported = WriteReports(reports, failed);
  said.insert(0, failed);
  CutBackAtUncaughtEnd(-1, 0);  // every record is out
  std::fputs(said.c_str(), err);  // one write for them all: standard error is unbuffered
  if (!reported) return kExitUsage;
  return checked.broke.empty() ? 0 : 1;
}
