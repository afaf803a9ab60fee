// The scene report: material, embedded texture and mesh sections.
#pragma once

#include <cstdio>

struct aiScene;

// Material section: count line, then one block per material, to `out`.
void ReportMaterials(const aiScene* scene, FILE* out = stdout);

// Embedded texture section: count line, then one line per texture, to `out`.
void ReportEmbeddedTextures(const aiScene* scene, FILE* out = stdout);

// Mesh section: walks the node tree; node lines, transforms and mesh
// summaries go to `out`, the mesh count and every referenced mesh's vertex
// and face listing to `log` (none when `log` is null). Returns the errno of the first failed write to
// `log`, 0 when none failed; console write failures stay in `out`'s error flag.
int ReportMeshes(const aiScene* scene, FILE* log, FILE* out = stdout);
