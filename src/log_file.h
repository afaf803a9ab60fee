// The log file: opened with the run's checks and lock, closed with its errors.
#pragma once

#include <cstdio>
#include <string>

// Name of the listing's file in the current working directory.
constexpr const char* kLogFileName = "assimp_log.txt";

// Opens the log at `logPath` for this run: refuses one that is the model
// or standard output (`out`), waits for another run that holds it (saying
// so on `notices` as the wait begins: it may be long), then empties it;
// the stream holds the lock until CloseRunLog. An empty `logPath` is no
// log (`log` null). False, with the line that says why in `why`, only when
// a log was asked for and could not be opened.
bool OpenRunLog(const std::string& logPath, const std::string& modelPath, FILE* out, FILE* notices, FILE*& log,
                std::string& why);
// Closes the run's log, if it has one, giving up its lock. `writeError` is
// the errno of the first failed write to it, 0 when none failed. False,
// with the line in `why`.
bool CloseRunLog(FILE* log, const std::string& logPath, int writeError, std::string& why);
