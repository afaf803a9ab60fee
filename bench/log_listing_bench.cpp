// The log listing of a 1000 x 1000 grid mesh: the tool's buffered writer
// against the same text written with fprintf, both into /dev/null.
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "report/report.h"

namespace {

// One grid mesh is built in memory and then printed over and over by two competing writers.
// Scene() makes the mesh on its first call and hands the same object to both benchmarks, which
// fetch it before their timed loops, so building it is not in the figures. Each benchmark opens
// and closes its own sink outside the loop as well, and turns the mesh's vertex count into a rate.
constexpr unsigned kSide = 1000;

std::unique_ptr<aiScene> GridScene() {
  auto* mesh = new aiMesh;
  mesh->mName = "grid";
  mesh->mNumVertices = kSide * kSide;
  mesh->mVertices = new aiVector3D[mesh->mNumVertices];
  mesh->mNormals = new aiVector3D[mesh->mNumVertices];
  mesh->mTextureCoords[0] = new aiVector3D[mesh->mNumVertices];
  mesh->mNumUVComponents[0] = 2;
  for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
    // The remainder is the column and the quotient the row. Dividing by kSide - 1 makes the last
    // of each land on 1: i = 1999 is column 999 of row 1, so u = 1 and v = 1/999.
    const float u = float(i % kSide) / (kSide - 1), v = float(i / kSide) / (kSide - 1);
    mesh->mVertices[i] = aiVector3D(u * 100 - 50, 0.25f * std::sin(u * 12), v * 100 - 50);
    mesh->mNormals[i] = aiVector3D(-0.03f * std::cos(u * 12), 0.999f, 0.02f * std::sin(v * 9));
    mesh->mTextureCoords[0][i] = aiVector3D(u, v, 0);
  }
  // Two triangles a cell over 999 x 999 cells make 1,996,002 faces. The loops below must fill
  // exactly that many, since f runs through the array unchecked.
  mesh->mNumFaces = 2 * (kSide - 1) * (kSide - 1);
  mesh->mFaces = new aiFace[mesh->mNumFaces];
  unsigned f = 0;
  for (unsigned y = 0; y + 1 < kSide; ++y) {
    for (unsigned x = 0; x + 1 < kSide; ++x) {
      // For the first cell a = 0, b = 1, c = 1000 and d = 1001, giving 0 1000 1 and 1 1000 1001,
      // which share the diagonal from b to c.
      const unsigned a = y * kSide + x, b = a + 1, c = a + kSide, d = c + 1;
      mesh->mFaces[f].mNumIndices = 3;
      mesh->mFaces[f++].mIndices = new unsigned[3]{a, c, b};
      mesh->mFaces[f].mNumIndices = 3;
      mesh->mFaces[f++].mIndices = new unsigned[3]{b, c, d};
    }
  }
  auto scene = std::make_unique<aiScene>();
  scene->mNumMeshes = 1;
  // The scene's destructor deletes its meshes and node tree, so these arrays must come from new[]
  // and must not be freed elsewhere.
  scene->mMeshes = new aiMesh*[1]{mesh};
  scene->mRootNode = new aiNode("root");
  scene->mRootNode->mNumMeshes = 1;
  scene->mRootNode->mMeshes = new unsigned[1]{0};
  return scene;
}

const aiScene& Scene() {
  static const std::unique_ptr<aiScene> scene = GridScene();
  return *scene;
}

// The listing as plain fprintf calls with the same format strings.
void ListWithFprintf(const aiMesh& mesh, FILE* log) {
  // The count 1 and index 0 are literals, which suits only a scene of one mesh.
  std::fprintf(log, "Has %u meshes\n", 1u);
  std::fprintf(log, "Mesh %u [%s] V=%u F=%u Mat=%u Has:", 0u, mesh.mName.C_Str(),
               mesh.mNumVertices, mesh.mNumFaces, mesh.mMaterialIndex);
  // This ends the line left open after "Has:".
  std::fprintf(log, "Vertices\n");
  for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
    const aiVector3D& p = mesh.mVertices[v];
    // Normals and the first texture channel are read unchecked, so the mesh must have both, as
    // GridScene's does.
    const aiVector3D& n = mesh.mNormals[v];
    const aiVector3D& t = mesh.mTextureCoords[0][v];
    std::fprintf(log, "V=%d\t (%.2lf %.2lf %.2lf)", v, double(p.x), double(p.y), double(p.z));
    std::fprintf(log, "\t N (%.2lf %.2lf %.2lf)", double(n.x), double(n.y), double(n.z));
    std::fprintf(log, " \t\t UV (%.2lf %.2lf %.2lf)", double(t.x), double(t.y), double(t.z));
    std::fprintf(log, "\n");
  }
  std::fprintf(log, "Faces\n");
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    std::fprintf(log, "%d [%d] ", f, face.mNumIndices);
    for (unsigned i = 0; i < face.mNumIndices; ++i) std::fprintf(log, " %d", face.mIndices[i]);
    std::fprintf(log, "\n");
  }
}

void BM_LogListingBufferedWriter(benchmark::State& state) {
  const aiScene& scene = Scene();
  FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) ReportMeshes(&scene, sink, sink);
  std::fclose(sink);
  // The count is for a single iteration; the flag makes the library multiply it by the iterations
  // and divide by the time.
  state.counters["vertices/s"] = benchmark::Counter(
      double(scene.mMeshes[0]->mNumVertices), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LogListingFprintf(benchmark::State& state) {
  const aiScene& scene = Scene();
  FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) ListWithFprintf(*scene.mMeshes[0], sink);
  std::fclose(sink);
  state.counters["vertices/s"] = benchmark::Counter(
      double(scene.mMeshes[0]->mNumVertices), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_LogListingBufferedWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogListingFprintf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
