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
  std::vector<ReportedFile> files;
};

bool ReportsAsked(const Reports& reports);
// Adds the record's file.
void AddToReports(Reports& reports, const Json& record);
// The parts of a record (see RecordParts) AddToReports reads.
RecordParts ReportParts();
// Writes each report asked for whole (through a temporary file beside it,
// renamed into place), the files by path; false, with one line on `err`,
// when one cannot be.
bool WriteReports(const Reports& reports, FILE* err);

// The JUnit and SARIF texts themselves.
std::string JunitText(const std::vector<ReportedFile>& files);
std::string SarifText(const std::vector<ReportedFile>& files);
