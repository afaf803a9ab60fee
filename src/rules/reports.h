// What a run found, in the two formats CI systems show: JUnit XML (a test
// case a file) and SARIF 2.1.0 (a result a warning or broken rule).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "record/record.h"

// One file as the reports tell it.
struct ReportedFile {
  std::string path;     // as valid UTF-8
  std::string key;      // its key in the collection, as bytes (its path when it has none)
  std::string status;   // "ok", "import_error", ...
  std::string error;    // the status's error text, when not ok
  double seconds = 0;
  struct Finding {
    std::string code, severity, message;
  };
  std::vector<Finding> findings;  // every warning, broken rules among them
};

// The reports asked for, and the files so far.
struct Reports {
  std::string junitFile, sarifFile;  // empty: not asked for
  std::string sarifLevel = "note";   // the least level of a SARIF result: "note", "warning" or "error"
  std::string root;  // the absolute folder keys are below (--root), for SARIF; empty: not known
  std::vector<ReportedFile> files;
};

struct Rules;
// What records are checked against and reported in: --rules (read; null:
// none), and the reports asked for.
struct RecordChecks {
  const Rules* rules = nullptr;
  Reports reports;
};

bool ReportsAsked(const Reports& reports);
// Whether each report asked for may be written where it is asked: not at
// one of `others` (the files the run reads or writes besides), and
// nothing there, an empty file or a report of its kind this tool wrote
// (MayReplace); false after one line appended to `said`. Before anything
// is read.
bool ReportsMayBeWritten(const Reports& reports, const std::vector<std::string>& others, std::string& said);
// Adds the record's file.
void AddToReports(Reports& reports, const Json& record);
// The parts of a record (see RecordParts) AddToReports reads.
RecordParts ReportParts();
// Writes each report asked for whole (through a temporary file beside it,
// renamed into place), the files by path; false, with one line for each
// that cannot be appended to `said`.
bool WriteReports(const Reports& reports, std::string& said);

// The JUnit and SARIF texts themselves.
std::string JunitText(const std::vector<ReportedFile>& files);
// SARIF results below `leastLevel` are left out; each result is located at
// its file's key: a relative URI on the base kSarifRootBase (the
// collection's root, given as `root` when not empty) or an absolute file:
// URI.
std::string SarifText(const std::vector<ReportedFile>& files, const std::string& leastLevel = "note",
                      const std::string& root = "");
constexpr const char* kSarifRootBase = "%SRCROOT%";
