// The record run: one model into one JSON record.
#pragma once

#include <cstdio>
#include <string>

#include "record/record.h"
#include "settings.h"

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
