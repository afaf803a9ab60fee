// Record files joined into one: the outputs of shards, of runs that were
// stopped and resumed, of nodes of a cluster.
#pragma once

#include <cstdio>

#include "options.h"

// --merge: reads the record files `options.mergeInputs` and writes one
// NDJSON file (-o, else standard output) with every file's record once, in
// the byte order of its key (of its path, in a record without one). A file recorded more than once keeps an ok
// record over any other, else the later one (a later file named, else a
// later line), and the count of such files goes to `err`. Sorted in runs
// of bounded size merged from temporary files in passes the descriptors
// allow, so memory does not grow with the records. A line that is not one
// of this tool's records, or cut short, or a record not comparable with
// the first (another tool, library, post-processing or key rooting)
// refuses the whole merge with one line: nothing is written, status 2.
// With `options.mergeExpect` or `mergeExpectShards`, a file expected and
// missing, or recorded and not expected, is one line a kind of fault and
// status 1, nothing written. The exit status.
int RunMerge(const Options& options, FILE* out, FILE* err);
