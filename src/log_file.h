// The log file: opened with the run's checks and lock, closed with its errors.
#pragma once

#include <cstdio>
#include <string>

// Name of the listing's file in the current working directory.
constexpr const char* kLogFileName = "assimp_log.txt";

// Opens the log at `logPath` for this run: refuses one that is the model
// or standard output (`out`), waits for another run that holds it, then
// empties it. Returns null after one line on `err`. The stream holds the
// lock until CloseLogFile.
FILE* OpenLogFile(const char* logPath, const char* modelPath, FILE* out, FILE* err);

// Closes the log, giving up its lock. `writeError` is the errno of the first
// failed write to it, 0 when none failed. False after one line on `err`.
bool CloseLogFile(FILE* log, const char* logPath, int writeError, FILE* err);

// The same for a run whose listing may go nowhere: an empty `logPath` is
// no log (`log` null). False only when a log was asked for and could not
// be opened.
bool OpenRunLog(const std::string& logPath, const std::string& modelPath, FILE* out, FILE* err,
                FILE*& log);
// Closes the run's log, if it has one.
bool CloseRunLog(FILE* log, const std::string& logPath, int writeError, FILE* err);
