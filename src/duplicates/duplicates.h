// --duplicates: copies in a collection, files whose records say they hold
// the same bytes, the same set of files, or the same shape.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Reads the record files `files` ("-": standard input; one record a file
// by its key and path, an ok over any other, else the later) and writes
// every group of two or more copies of one kind and hash, the one that
// wastes the most bytes first (the bytes of all its copies but the
// smallest: the model's bytes for "bytes", the set's for the others):
// NDJSON, one group a line, or text when `asText`; in bounded memory, what
// outgrows it spilled in SpillFolder(). A file that is not records, or a
// spill that fails, refuses the whole run with one line on `err`; nothing
// is written then. False after such a line, or one saying that `out`
// could not be written.
bool RunDuplicates(const std::vector<std::string>& files, bool asText, FILE* out, FILE* err);
