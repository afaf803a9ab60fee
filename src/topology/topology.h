// A mesh's topology and surface figures: edges, boundaries, manifoldness,
// orientation, components, degenerate and duplicate faces, area and
// volume, by index and with exactly equal positions welded. Plain values
// of the library's mesh; the record words them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct aiMesh;

// The figures of one view of a mesh's connectivity (vertices by index, or
// with exactly equal positions made one).
struct TopologyView {
  unsigned long long verticesUsed = 0;    // referenced by a face that takes part
  unsigned long long verticesUnused = 0;  // of the view's vertices, the others
  unsigned long long edges = 0;           // undirected, each once
  unsigned long long boundaryEdges = 0;   // used by one face
  unsigned long long nonManifoldEdges = 0;     // used by more than two faces
  unsigned long long nonManifoldVertices = 0;  // whose faces make more than one fan
  unsigned long long components = 0;           // faces joined by shared edges
  bool closed = false;                 // faces, edges, and no boundary or non-manifold edge
  bool consistentlyOriented = false;   // faces, and every edge of two faces used once each way
  long long eulerCharacteristic = 0;   // vertices used - edges + faces
  std::optional<long long> genus;      // closed, oriented, manifold: components - chi / 2
  unsigned long long degenerateFaces = 0;  // zero area or a repeated vertex
  unsigned long long duplicateFaces = 0;   // the vertex set of an earlier face
  std::optional<double> volume;            // signed; closed and oriented only
};

struct MeshTopology {
  unsigned long long faces = 0;   // of three or more indices
  unsigned long long points = 0;  // of one index
  unsigned long long lines = 0;   // of two
  double area = 0;                // in the mesh's own coordinates
  TopologyView byIndex, welded;
};

// The buffers MeasureTopology works in, kept from one mesh to the next so
// that a scene of many meshes allocates them once.
struct TopologyScratch {
  std::vector<uint32_t> corners;      // each face's vertex indices, one after another
  std::vector<uint32_t> faceStart;    // where each face's corners begin (faces of mixed sizes)
  std::vector<uint32_t> cornerFace;   // each corner's face (faces of mixed sizes)
  std::vector<uint32_t> welded;       // each vertex's welded vertex
  std::vector<uint32_t> slots;        // the welding's hash table (let go once welded)
  std::vector<uint32_t> perVertex;    // edge buckets' ends, then each vertex's first fan
  std::vector<uint64_t> halfEdges;    // by their lower vertex, then the faces' keys
  std::vector<uint32_t> cornerFans;   // union-find of corners around their vertex
  std::vector<uint32_t> faceParts;    // union-find of faces across edges
  std::vector<uint8_t> zeroArea;      // per face that takes part
  std::vector<uint32_t> setA, setB;   // two faces' vertex sets, compared
  std::vector<uint32_t> kept;         // faces of distinct sets among those whose hashes agree
};

// The figures of `mesh`. Faces of three or more indices take part, but
// those with an index outside the mesh (counted in `faces`, and in no
// other figure); points and lines are counted apart. False when the mesh
// has more corners than 32-bit counters hold (`out` as it was).
bool MeasureTopology(const aiMesh& mesh, TopologyScratch& scratch, MeshTopology& out);

// The area of `mesh`'s faces that take part, their positions mapped by
// the 3 x 3 matrix `linear` (row major), as a node's transform places
// them: a map that is not a rotation and uniform scale changes each
// face's area by its own factor.
double PlacedArea(const aiMesh& mesh, const float (&linear)[3][3]);
