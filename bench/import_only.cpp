// The floor for timing the tool: the same import with the same flags, no report.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <cstdio>

#include "inspect.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(argv[1], kImportFlags);
  if (scene == nullptr) {
    std::fprintf(stderr, "%s\n", importer.GetErrorString());
    return 1;
  }
  return 0;
}
