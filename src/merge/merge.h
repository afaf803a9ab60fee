// Record files joined into one: the outputs of shards, of runs that were
// stopped and resumed, of nodes of a cluster.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// What a merge is given: the command line's part that concerns it.
struct MergeSettings {
  std::vector<std::string> inputs;  // the record files ("-": standard input)
  std::string expect;               // --expect: the list the runs were given ("-": standard input); empty: none
  std::string root;                 // --root: what the list's keys are measured from; empty: none
  bool nulSeparated = false;        // -0: the list is NUL-separated
  unsigned expectShards = 0;        // --expect-shards: the runs' shard count; 0: none
  std::string output;               // -o: the merged file; empty: standard output
};

// --merge: reads the record files `settings.inputs` and writes one
// NDJSON file (`settings.output`, else standard output) with every file's record once, in
// the byte order of its key (of its path, in a record without one). A file recorded more than once keeps an ok
// record over any other, else the later one (a later file named, else a
// later line), and the count of such files goes to `err`. Sorted in runs
// of bounded size merged from temporary files in passes the descriptors
// allow, so memory does not grow with the records. A line that is not one
// of this tool's records, or cut short, or a record not comparable with
// the first (another tool, library, post-processing or key rooting)
// refuses the whole merge with one line: nothing is written, status 2.
// With `settings.expect` or `expectShards`, a file expected and missing,
// or recorded and not expected, is one line a kind of fault and status 1,
// nothing written; under `expectShards`, a record whose shard does not say
// its scheme cannot be compared, and refuses the merge (status 2), as do a
// list and a record file both on standard input. The exit status.
int RunMerge(const MergeSettings& settings, FILE* out, FILE* err);
