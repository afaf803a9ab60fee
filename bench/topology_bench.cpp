// The topology of an N x N vertex grid of triangles built in memory (no
// import), at sizes from 0.5M to 10M faces: the time a face should stay
// flat as the mesh grows (linear), with the vertices shared (one view) and
// split three to a face, as a flat-shaded export gives them (both views).
// peak_bytes_a_face: what the figures add to the process's peak, a face
// (run one size alone, --benchmark_filter=Shared/2237, for its own figure).
#include <benchmark/benchmark.h>

#include <assimp/mesh.h>

#include <sys/resource.h>

#include <cmath>
#include <memory>

#include "topology/topology.h"

namespace {

// 2 (n - 1)^2 triangles over n^2 vertices; `split`: each triangle on three
// vertices of its own, at the shared ones' positions.
std::unique_ptr<aiMesh> Grid(unsigned n, bool split) {
  auto mesh = std::make_unique<aiMesh>();
  const unsigned faces = 2 * (n - 1) * (n - 1);
  mesh->mNumVertices = split ? 3 * faces : n * n;
  mesh->mVertices = new aiVector3D[mesh->mNumVertices];
  mesh->mNumFaces = faces;
  mesh->mFaces = new aiFace[faces];
  const auto at = [n](unsigned v) {
    const float x = float(v % n), y = float(v / n);
    return aiVector3D(x, 0.25f * std::sin(x * 0.1f) * std::cos(y * 0.1f), y);
  };
  if (!split)
    for (unsigned v = 0; v < n * n; ++v) mesh->mVertices[v] = at(v);
  unsigned f = 0;
  for (unsigned y = 0; y + 1 < n; ++y)
    for (unsigned x = 0; x + 1 < n; ++x) {
      const unsigned a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      const unsigned tri[2][3] = {{a, c, b}, {b, c, d}};
      for (const auto& t : tri) {
        aiFace& face = mesh->mFaces[f];
        face.mNumIndices = 3;
        face.mIndices = new unsigned[3];
        for (unsigned i = 0; i < 3; ++i) {
          face.mIndices[i] = split ? 3 * f + i : t[i];
          if (split) mesh->mVertices[3 * f + i] = at(t[i]);
        }
        ++f;
      }
    }
  return mesh;
}

// The process's peak resident bytes so far.
double PeakBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

void Measure(benchmark::State& state, bool split) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const std::unique_ptr<aiMesh> mesh = Grid(n, split);
  const double before = PeakBytes();  // the largest mesh so far: run one size alone for its figure
  TopologyScratch scratch;
  MeshTopology topology;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MeasureTopology(*mesh, scratch, topology));
    benchmark::ClobberMemory();
  }
  if (topology.welded.boundaryEdges != 4ull * (n - 1)) state.SkipWithError("not the grid's boundary");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * mesh->mNumFaces);
  state.counters["faces"] = mesh->mNumFaces;
  state.counters["peak_bytes_a_face"] = (PeakBytes() - before) / mesh->mNumFaces;
}

void Shared(benchmark::State& state) { Measure(state, false); }
void Split(benchmark::State& state) { Measure(state, true); }

// 0.5M, 2M, 5M and 10M faces.
BENCHMARK(Shared)->Arg(501)->Arg(1001)->Arg(1582)->Arg(2237)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Split)->Arg(501)->Arg(1001)->Arg(1582)->Arg(2237)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
