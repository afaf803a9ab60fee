// The topology room's own: the faces that take part laid out flat, their
// geometry, and the welding of exactly equal positions.
#pragma once

#include <cstdint>
#include <vector>

#include "topology/topology.h"

struct aiMesh;

namespace topology_internal {

constexpr uint32_t kNone = 0xffffffffu;

// The faces that take part, as MeasureTopology numbers them (0, 1, ...),
// and their corners, numbered one after another over the faces.
struct FlatFaces {
  const uint32_t* corners = nullptr;    // each corner's vertex index
  const uint32_t* start = nullptr;      // faces of mixed sizes: where each begins, and the end
  const uint32_t* cornerFace = nullptr; // faces of mixed sizes: each corner's face
  uint32_t uniform = 0;                 // every face's size when all have one; else 0
  uint32_t count = 0;                   // faces
  uint32_t cornerCount = 0;
  uint32_t vertices = 0;                // the mesh's

  uint32_t Begin(uint32_t f) const { return uniform != 0 ? f * uniform : start[f]; }
  uint32_t End(uint32_t f) const { return uniform != 0 ? (f + 1) * uniform : start[f + 1]; }
  uint32_t FaceOf(uint32_t c) const { return uniform != 0 ? c / uniform : cornerFace[c]; }
  // The corner after `c` around its face.
  uint32_t Next(uint32_t c) const {
    const uint32_t f = FaceOf(c);
    return c + 1 == End(f) ? Begin(f) : c + 1;
  }
};

// Counts the mesh's faces, points and lines into `out` and lays out the
// faces that take part in `scratch`; false when their corners are more
// than 32 bits count.
bool FlattenFaces(const aiMesh& mesh, TopologyScratch& scratch, MeshTopology& out, FlatFaces& faces);

// The faces' area (each polygon as the fan of triangles from its first
// corner), their signed volume (the sum of the tetrahedra each fan
// triangle makes with the origin), and which faces have zero area.
struct Surface {
  double area = 0, volume = 0;
};
Surface MeasureSurface(const aiMesh& mesh, const FlatFaces& faces, std::vector<uint8_t>& zeroArea);

// Each vertex's welded vertex in `welded`: the first of those at exactly
// its position (-0 and +0 one; a position with a NaN none's but its own);
// the number of distinct positions.
uint32_t WeldPositions(const aiMesh& mesh, std::vector<uint32_t>& welded, std::vector<uint32_t>& slots);

// One view's figures of `faces`, the vertex of each index being `ids`'
// (null: the index itself), of `vertices` vertices in all.
void MeasureView(const FlatFaces& faces, const uint32_t* ids, uint64_t vertices, const Surface& surface,
                 TopologyScratch& scratch, TopologyView& out);

}  // namespace topology_internal
