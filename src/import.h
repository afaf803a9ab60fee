// The import: one model through the library, from a file or standard input.
#pragma once

#include <assimp/postprocess.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Assimp {
class Importer;
}
struct aiScene;

// Post-processing of the default run: tangent space, joined identical
// vertices, triangulation, sorting by primitive type.
constexpr unsigned kImportFlags = aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices |
                                 aiProcess_Triangulate | aiProcess_SortByPType;
static_assert(kImportFlags == 0x800B, "the report's import flags are fixed");

// The library's data structure validation, added by --validate.
constexpr unsigned kValidateFlag = aiProcess_ValidateDataStructure;

// The flags a --pp name stands for; false for a name that is none.
bool PresetFlags(const char* name, unsigned& flags);

struct ImportRequest {
  std::string path;        // "-": standard input
  unsigned flags = kImportFlags;
  std::string hint;        // the format of standard input, as an extension
  std::string confineDir;  // empty: the library may read any file
  bool noteReads = false;  // note every file the library asks for
};

// A file the library asked for, as it named it, and whether it was there.
// How much of a model's start the record reads for what its header
// declares.
constexpr size_t kModelHeadBytes = 64 * 1024;

struct FileRead {
  std::string path;
  bool found;
};

struct ImportOutcome {
  std::string error;                      // why the import failed; empty when it did not
  std::vector<std::string> refusedPaths;  // files the confinement kept from the library
  long long inputBytes = -1;              // size of the model; -1 when unknown
  std::string inputHash;                  // a model from standard input: its bytes' content hash
  std::string inputHead;                  // and its first kModelHeadBytes bytes
  std::vector<FileRead> filesRead;        // with `noteReads`, in the order asked
};

// Reads the model into `importer`, which owns the scene from then on.
// Returns null on failure, with the reason in `outcome.error`; never throws.
// `outcome` must outlive the import (the confinement notes into it).
const aiScene* ImportModel(Assimp::Importer& importer, const ImportRequest& request,
                           ImportOutcome& outcome);

// The library's `text` (its error, a message it logged) of a model read
// from standard input with `hint`: the file name the library makes up for
// it said as standard input, and a reader not found pointing to --hint.
std::string NameStandardInput(const std::string& text, const std::string& hint);

// The file extensions the installed library reads, lower case, without the
// dot, in the library's order.
std::vector<std::string> ReadableExtensions();

