// The record run: one model into one JSON record.
#pragma once

#include <cstdio>
#include <string>

#include "record/record.h"

struct Options;
namespace Assimp {
class Importer;
}

// Imports the model as `options` say into `importer`, with the library's
// warnings captured, and builds its record. When `log` is not null, the
// vertex and face listing goes there and `logError` gets the errno of its
// first failed write. When `reader` is not null, it gets the name of the
// library's reader that took the file (empty when none did). The scene
// stays with `importer`.
Json ImportAndRecord(const Options& options, Assimp::Importer& importer, FILE* log, int& logError,
                     std::string* reader = nullptr);

// Prints the model's record as one line on `out`, made in a worker of its
// own (RecordInWorker): one for every outcome; the listing goes to
// options.logPath when it is set. The tool's own errors go to `err` as one
// line each. True when the model was imported and the log is whole (`out`
// is flushed by the caller).
bool RecordModel(const Options& options, FILE* out = stdout, FILE* err = stderr);
