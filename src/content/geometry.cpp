// The geometry fingerprint: faces as positions on a grid, each hashed, the
// hashes summed so that their order does not matter.
#include "content/geometry.h"

#include <assimp/scene.h>
#include <endian.h>
// Inlined: a face is hashed in a few nanoseconds, a call's worth.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "content/hash.h"

namespace {

constexpr double kCells = 65536.0;
constexpr uint64_t kNoCell = ~0ull;  // a position that is not finite

// The faces so far: the sums of their hashes' two halves, so that their
// order does not matter, and their number.
struct FaceSums {
  uint64_t low = 0, high = 0, count = 0;
};

struct Grid {
  aiVector3D min;
  double scale;  // cells a unit
};

// The grid cell of a position, three 17-bit coordinates in one number
// (each rounded half up); kNoCell when the position is not finite.
uint64_t Cell(const Grid& grid, const aiVector3D& p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return kNoCell;
  const auto axis = [&grid](float value, float from) {
    const double cell = (static_cast<double>(value) - from) * grid.scale;
    return static_cast<uint64_t>(std::clamp(cell, 0.0, kCells) + 0.5);
  };
  return axis(p.x, grid.min.x) << 34 | axis(p.y, grid.min.y) << 17 | axis(p.z, grid.min.z);
}

// Where the face's corners begin: at the least cell, winding kept; of
// equal least cells, the rotation whose sequence is least.
size_t LeastRotation(const uint64_t* cells, size_t n) {
  if (n == 3) {  // the common case, without a division
    // Distinct corners (nearly always): the least cell decides.
    if (cells[0] != cells[1] && cells[1] != cells[2] && cells[0] != cells[2])
      return cells[0] < cells[1] ? (cells[0] < cells[2] ? 0 : 2) : (cells[1] < cells[2] ? 1 : 2);
    const uint64_t r[3][3] = {{cells[0], cells[1], cells[2]}, {cells[1], cells[2], cells[0]}, {cells[2], cells[0], cells[1]}};
    const auto before = [](const uint64_t* x, const uint64_t* y) {
      return x[0] != y[0] ? x[0] < y[0] : x[1] != y[1] ? x[1] < y[1] : x[2] < y[2];
    };
    size_t best = before(r[1], r[0]) ? 1 : 0;
    if (before(r[2], r[best])) best = 2;
    return best;
  }
  size_t best = 0;
  for (size_t start = 1; start < n; ++start) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t a = cells[(start + i) % n], b = cells[(best + i) % n];
      if (a != b) {
        if (a < b) best = start;
        break;
      }
    }
  }
  return best;
}

// Adds a face: its corner count and its cells from the least rotation,
// as little-endian words, hashed (a polygon of more than three corners,
// its cells' hash in the first place).
void AddFace(const uint64_t* cells, size_t n, std::vector<uint64_t>& polygon, FaceSums& sums) {
  const size_t best = LeastRotation(cells, n);
  uint64_t words[4] = {htole64(n), 0, 0, 0};
  if (n <= 3) {
    for (size_t i = 0; i < n; ++i) words[i + 1] = htole64(cells[(best + i) % n]);
  } else {
    polygon.resize(n);
    for (size_t i = 0; i < n; ++i) polygon[i] = htole64(cells[(best + i) % n]);
    words[1] = htole64(XXH3_64bits(polygon.data(), n * sizeof(uint64_t)));
  }
  const XXH128_hash_t hash = XXH3_128bits(words, sizeof words);
  sums.low += hash.low64;
  sums.high += hash.high64;
  ++sums.count;
}

// `cells` (kept from mesh to mesh, so its memory is had once) gets each
// vertex's cell: a vertex is shared by a few faces.
void AddMesh(const aiMesh& mesh, const aiMatrix4x4& world, const Grid& grid, std::vector<uint64_t>& cells,
             FaceSums& sums) {
  if (mesh.mVertices == nullptr || mesh.mFaces == nullptr) return;
  cells.resize(mesh.mNumVertices);
  if (world.IsIdentity()) {
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) cells[v] = Cell(grid, mesh.mVertices[v]);
  } else {
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) cells[v] = Cell(grid, world * mesh.mVertices[v]);
  }
  const auto cellOf = [&](unsigned v) { return v >= mesh.mNumVertices ? kNoCell : cells[v]; };
  std::vector<uint64_t> corners, polygon;
  uint64_t small[3];  // a point's, line's or triangle's corners
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    const unsigned n = face.mNumIndices;
    if (face.mIndices == nullptr || n == 0) continue;
    if (n > 3) corners.resize(n);
    uint64_t* at = n > 3 ? corners.data() : small;
    unsigned whole = 0;
    while (whole < n && (at[whole] = cellOf(face.mIndices[whole])) != kNoCell) ++whole;
    if (whole == n) AddFace(at, n, polygon, sums);
  }
}

}  // namespace

std::string GeometryFingerprint(const aiScene& scene, const aiVector3D& min, const aiVector3D& max) {
  if (scene.mRootNode == nullptr || scene.mMeshes == nullptr) return {};
  const double side = std::max({static_cast<double>(max.x) - min.x, static_cast<double>(max.y) - min.y,
                                static_cast<double>(max.z) - min.z});
  if (!std::isfinite(side) || side < 0) return {};
  const Grid grid{min, side > 0 ? kCells / side : 0.0};
  FaceSums sums;
  std::vector<uint64_t> cells;
  // Every node, depth first, without recursion: no tree is too deep.
  struct Pending {
    const aiNode* node;
    aiMatrix4x4 parentWorld;
  };
  std::vector<Pending> pending{{scene.mRootNode, aiMatrix4x4()}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const aiMatrix4x4 world = next.parentWorld * next.node->mTransformation;
    for (unsigned i = 0; next.node->mMeshes != nullptr && i < next.node->mNumMeshes; ++i) {
      const unsigned m = next.node->mMeshes[i];
      if (m < scene.mNumMeshes && scene.mMeshes[m] != nullptr) AddMesh(*scene.mMeshes[m], world, grid, cells, sums);
    }
    for (unsigned c = 0; next.node->mChildren != nullptr && c < next.node->mNumChildren; ++c)
      if (next.node->mChildren[c] != nullptr) pending.push_back({next.node->mChildren[c], world});
  }
  if (sums.count == 0) return {};
  char text[96];
  const int size = std::snprintf(text, sizeof text, "geometry 1 side %.5e faces %" PRIu64 " sums %016" PRIx64
                                 "%016" PRIx64 "\n", side, sums.count, sums.high, sums.low);
  return ContentHash(text, static_cast<size_t>(size));
}
