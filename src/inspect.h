// The import run: one model file through the import library into the report.
#pragma once

#include <assimp/postprocess.h>

#include <cstdio>

// Name of the report file written into the current working directory.
constexpr const char* kLogFileName = "assimp_log.txt";

// Post-processing applied to every import: tangent space, joined identical
// vertices, triangulation, sorting by primitive type (0x800B).
constexpr unsigned kImportFlags = aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices |
                                 aiProcess_Triangulate | aiProcess_SortByPType;
static_assert(kImportFlags == 0x800B, "the report's import flags are fixed");

// Opens the log file, imports the model at `path` and writes the report to
// `out` and to the log. The tool's own errors go to `err` as one line each.
// Returns true only when the model was imported and every byte of the report
// and the log reached its file (`out` is flushed by the caller).
bool InspectModel(const char* path, FILE* out = stdout, FILE* err = stderr);
