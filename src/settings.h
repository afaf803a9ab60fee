// The record's settings: what shapes a record besides its files (the
// import's post-processing, confinement and hint, the timings, the
// pictures, the worker's limits), apart from the command line that asks
// for them, and the keys the cache serves records by.
#pragma once

#include <string>

#include "import.h"
#include "record/record.h"

// A picture's side in pixels (--preview-size).
constexpr unsigned kDefaultPreviewSize = 256;
constexpr unsigned kMinPreviewSize = 16;
constexpr unsigned kMaxPreviewSize = 4096;

// The name of the rule InShard splits a collection's keys into shards by,
// which records made with --shard give (input.shard.scheme): --resume and
// --merge refuse to join records split by another.
constexpr const char* kShardScheme = "xxh3-64";

struct RecordSettings {
  std::string preset = "default";       // the --pp choice
  unsigned importFlags = kImportFlags;  // the post-processing steps it names, with --validate
  std::string confineDir;               // the only folder the library may read from; empty: any
  std::string hint;                     // the format of a model on standard input, as an extension
  bool timing = true;                   // the record's "seconds"
  bool topology = true;                 // the meshes' and the scene's "topology"
  unsigned previewSize = kDefaultPreviewSize;
  std::string previewDir;               // --previews: a picture of each input here; empty: none
  bool keysBelowRoot = false;           // keys are measured from --root (input.key_rooting "root")
  unsigned shard = 0, shards = 0;       // --shard K/N as the records name it (input.shard); 0: none
  double timeoutSeconds = 300;          // a worker's time for one file; 0: none
  unsigned long long maxMemoryMiB = 0;  // a worker's address space; 0: no limit
};

// The files of a run on one model: the model, and what is written of it.
struct ModelFiles {
  std::string model;        // the model's path; "-" reads it from standard input
  std::string key;          // batch mode: the file's key within its collection; empty: none
  std::string logPath;      // the vertex and face listing; empty: none
  std::string previewFile;  // the picture of the scene; empty: none
};

// The import `settings` ask for of `model`.
ImportRequest ImportRequestOf(const RecordSettings& settings, const std::string& model);
// What the record of `model`, keyed `key`, starts from (its path, the
// post-processing, the confinement, the limits, the shard).
RecordInput RecordInputOf(const RecordSettings& settings, const std::string& model, const std::string& key);
// The run's shard as its records give it (input.shard): {"scheme", "index",
// "count"}; null without --shard.
Json ShardMemberOf(const RecordSettings& settings);

// The settings that shape a record, besides the files its import read and
// its limits, as one text: the post-processing, the confinement, the
// timings, the keys' rooting, the previews' folder and size. The cache
// serves a record only to a run with the same text: a setting that changes
// what a record says belongs here.
std::string RecordShapeKey(const RecordSettings& settings);
// The limits a record was made under (--max-memory), as one text; empty
// for none. A record is served only under the same limits.
std::string RecordLimitsKey(const RecordSettings& settings);
