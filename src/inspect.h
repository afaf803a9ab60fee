// The text run: one model file through the import library into the report.
#pragma once

#include <cstdio>

#include "import.h"
#include "log_file.h"

struct ModelFiles;
struct RecordSettings;

// Opens the log, imports the model and writes the report to `out` and the
// listing to the log, as `settings` and `files` say (the model, the log,
// the picture). The tool's own errors go to `err` as one line each.
// Returns true only when the model was imported and every byte of the
// report and the log reached its file (`out` is flushed by the caller).
bool InspectModel(const RecordSettings& settings, const ModelFiles& files, FILE* out = stdout, FILE* err = stderr);
