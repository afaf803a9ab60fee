// The record run: one model into one JSON record.
#pragma once

#include <cstdio>
#include <string>

#include "record/record.h"
#include "settings.h"

struct Rules;
namespace Assimp {
class Importer;
}

// Imports `files.model` as `settings` say into `importer`, with the
// library's warnings captured, and builds its record (keyed `files.key`,
// its picture in `files.previewFile` when that is set). When `log` is not
// null, the vertex and face listing goes there and `logError` gets the
// errno of its first failed write. When `reader` is not null, it gets the
// name of the library's reader that took the file (empty when none did).
// The scene stays with `importer`.
Json ImportAndRecord(const RecordSettings& settings, const ModelFiles& files, Assimp::Importer& importer, FILE* log,
                     int& logError, std::string* reader = nullptr);

// What a single model's record is checked against and reported in.
struct RecordChecks {
  const Rules* rules = nullptr;  // --rules, read; null: none
  std::string junitFile;         // --junit; empty: none
  std::string sarifFile;         // --sarif; empty: none
  std::string sarifLevel = "note";
};

// Prints the model's record as one line on `out`, made in a worker of its
// own (RecordInWorker): one for every outcome; the listing goes to
// files.logPath when it is set. The tool's own errors go to `err` as one
// line each. True when the model was imported and the log is whole (`out`
// is flushed by the caller).
bool RecordModel(const RecordSettings& settings, const ModelFiles& files, const RecordChecks& checks,
                 FILE* out = stdout, FILE* err = stderr);
