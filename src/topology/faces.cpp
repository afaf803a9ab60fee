// The faces that take part laid out flat, their area and volume, the
// welding of positions, and the mesh's figures made of them.
#include "topology/faces.h"

#include <assimp/mesh.h>

#include <cmath>
#include <cstring>

namespace topology_internal {
namespace {

// Both FlattenFaces and PlacedArea choose faces through this test, so their areas cover the same
// ones. One index out of range drops the whole face, which lets later code index mVertices by
// corner without checking again.
bool TakesPart(const aiFace& face, unsigned vertices) {
  if (face.mNumIndices < 3 || face.mIndices == nullptr) return false;
  for (unsigned i = 0; i < face.mNumIndices; ++i)
    if (face.mIndices[i] >= vertices) return false;
  return true;
}

// Called before TakesPart, so a face with an index outside the mesh is still counted. A face of no
// indices is counted nowhere.
void CountKind(const aiFace& face, MeshTopology& out) {
  if (face.mNumIndices == 1) ++out.points;
  if (face.mNumIndices == 2) ++out.lines;
  if (face.mNumIndices >= 3) ++out.faces;
}

// Faces of another size than the first: from here on each face's start
// is written down, those before it first.
void BeginMixed(TopologyScratch& scratch, uint32_t faces, uint32_t size) {
  scratch.faceStart.clear();
  // The loop runs to `faces` inclusive: the last entry is where the face about to be appended
  // begins. Two triangles before a quad give 0, 3, 6, and FlattenFaces then adds 10, the quad's
  // end.
  for (uint32_t f = 0; f <= faces; ++f) scratch.faceStart.push_back(f * size);
}

// The inverse of faceStart, so that FaceOf stays a single lookup where faces of mixed sizes rule
// out a division.
void FillCornerFaces(TopologyScratch& scratch, uint32_t faces) {
  scratch.cornerFace.resize(scratch.corners.size());
  for (uint32_t f = 0; f < faces; ++f)
    for (uint32_t c = scratch.faceStart[f]; c < scratch.faceStart[f + 1]; ++c) scratch.cornerFace[c] = f;
}

// The cross product of b - a and c - a, in double.
void Cross(const aiVector3D& a, const aiVector3D& b, const aiVector3D& c, double (&n)[3]) {
  // Each coordinate is widened before the subtraction, so nearby points far from the origin don't
  // lose their difference to float rounding.
  const double u[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
  const double v[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
  n[0] = u[1] * v[2] - u[2] * v[1];
  n[1] = u[2] * v[0] - u[0] * v[2];
  n[2] = u[0] * v[1] - u[1] * v[0];
}

// The signed volume of the tetrahedron of a, b, c and the origin, times 6.
double Tetrahedron6(const aiVector3D& a, const aiVector3D& b, const aiVector3D& c) {
  // The scalar triple product a · (b × c). Its sign follows the winding, so the shares of faces
  // turned opposite ways cancel in the sum.
  const double bc[3] = {double(b.y) * c.z - double(b.z) * c.y, double(b.z) * c.x - double(b.x) * c.z,
                        double(b.x) * c.y - double(b.y) * c.x};
  return double(a.x) * bc[0] + double(a.y) * bc[1] + double(a.z) * bc[2];
}

uint32_t Bits(float value) {
  uint32_t bits;
  // SamePosition holds -0 and +0 equal though their bits differ; equal positions must hash alike
  // or the probe would miss them.
  const float positive = value == 0 ? 0.0f : value;  // -0 is +0
  std::memcpy(&bits, &positive, sizeof bits);
  return bits;
}

uint64_t PositionHash(const aiVector3D& p) {
  uint64_t h = (uint64_t(Bits(p.x)) << 32 | Bits(p.y)) * 0x9E3779B97F4A7C15ull;
  h ^= (h >> 29) + uint64_t(Bits(p.z)) * 0xC2B2AE3D27D4EB4Full;
  // The table's mask keeps only low bits, so the upper half is folded into them.
  return h ^ (h >> 32);
}

bool SamePosition(const aiVector3D& a, const aiVector3D& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

}  // namespace

bool FlattenFaces(const aiMesh& mesh, TopologyScratch& scratch, MeshTopology& out, FlatFaces& faces) {
  scratch.corners.clear();
  scratch.faceStart.clear();
  uint32_t count = 0, uniform = 0;
  bool mixed = false;
  for (unsigned f = 0; mesh.mFaces != nullptr && f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    CountKind(face, out);
    if (!TakesPart(face, mesh.mNumVertices)) continue;
    // Corner numbers stay at or below kNone - 2, so the casts to 32 bits are exact and no corner
    // can be mistaken for the markers kNone and kCounted in view.cpp.
    if (scratch.corners.size() + face.mNumIndices >= kNone) return false;
    if (count == 0) uniform = face.mNumIndices;
    if (!mixed && face.mNumIndices != uniform) {
      mixed = true;
      BeginMixed(scratch, count, uniform);
    }
    scratch.corners.insert(scratch.corners.end(), face.mIndices, face.mIndices + face.mNumIndices);
    // One face's end is the next one's start, so faceStart holds count + 1 entries and End(f) may
    // read f + 1.
    if (mixed) scratch.faceStart.push_back(static_cast<uint32_t>(scratch.corners.size()));
    ++count;
  }
  if (mixed) FillCornerFaces(scratch, count);
  // The pointers are taken only now, since growing the vectors could move their data. They borrow
  // from `scratch` and hold until these buffers change.
  faces.corners = scratch.corners.data();
  faces.start = mixed ? scratch.faceStart.data() : nullptr;
  faces.cornerFace = mixed ? scratch.cornerFace.data() : nullptr;
  faces.uniform = mixed ? 0 : uniform;
  faces.count = count;
  faces.cornerCount = static_cast<uint32_t>(scratch.corners.size());
  faces.vertices = mesh.mNumVertices;
  return true;
}

Surface MeasureSurface(const aiMesh& mesh, const FlatFaces& faces, std::vector<uint8_t>& zeroArea) {
  Surface surface;
  // Filled before the early return because CountFaces reads an entry for each face; without
  // positions no face is marked as zero area.
  zeroArea.assign(faces.count, 0);
  if (mesh.mVertices == nullptr) return surface;
  const aiVector3D* p = mesh.mVertices;
  for (uint32_t f = 0; f < faces.count; ++f) {
    const uint32_t begin = faces.Begin(f), end = faces.End(f);
    const aiVector3D& first = p[faces.corners[begin]];
    double area = 0;
    // A quad 0, 1, 2, 3 gives the triangles (0, 1, 2) and (0, 2, 3).
    for (uint32_t c = begin + 1; c + 1 < end; ++c) {
      const aiVector3D &b = p[faces.corners[c]], &d = p[faces.corners[c + 1]];
      double n[3];
      Cross(first, b, d, n);
      // The cross product's length is twice the triangle's area; the halving is done once, after
      // the loop.
      area += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      surface.volume += Tetrahedron6(first, b, d);
    }
    zeroArea[f] = area == 0 ? 1 : 0;
    surface.area += area;
  }
  surface.area /= 2;
  surface.volume /= 6;
  return surface;
}

uint32_t WeldPositions(const aiMesh& mesh, std::vector<uint32_t>& welded, std::vector<uint32_t>& slots) {
  const uint32_t count = mesh.mVertices != nullptr ? mesh.mNumVertices : 0;
  welded.resize(mesh.mNumVertices);
  // Without positions every vertex stands for itself, and all count as distinct.
  for (uint32_t v = count; v < mesh.mNumVertices; ++v) welded[v] = v;
  // A power of two lets the mask replace a modulo, and at least twice the vertices leaves empty
  // slots, so every probe ends. Nine vertices need 18 and get 32.
  size_t size = 16;
  while (size < 2 * size_t(count)) size *= 2;
  slots.assign(size, kNone);
  uint32_t distinct = mesh.mNumVertices - count;
  for (uint32_t v = 0; v < count; ++v) {
    const aiVector3D& p = mesh.mVertices[v];
    welded[v] = v;
    if (!SamePosition(p, p)) {  // a NaN equals no position
      ++distinct;
      continue;
    }
    size_t slot = PositionHash(p) & (size - 1);
    while (slots[slot] != kNone && !SamePosition(mesh.mVertices[slots[slot]], p)) slot = (slot + 1) & (size - 1);
    if (slots[slot] == kNone) {
      // Vertices come in ascending order, so a slot keeps the lowest index at its position:
      // welded[v] <= v, and that vertex is welded to itself.
      slots[slot] = v;
      ++distinct;
    } else {
      welded[v] = slots[slot];
    }
  }
  return distinct;
}

}  // namespace topology_internal

using namespace topology_internal;

bool MeasureTopology(const aiMesh& mesh, TopologyScratch& scratch, MeshTopology& out) {
  // Figures gather in a local, so `out` is untouched when FlattenFaces fails.
  MeshTopology measured;
  FlatFaces faces;
  if (!FlattenFaces(mesh, scratch, measured, faces)) return false;
  const Surface surface = MeasureSurface(mesh, faces, scratch.zeroArea);
  measured.area = surface.area;
  // Welded first and its table let go: the views' buffers are the peak.
  const uint32_t distinct = WeldPositions(mesh, scratch.welded, scratch.slots);
  // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
  std::vector<uint32_t>().swap(scratch.slots);
  MeasureView(faces, nullptr, mesh.mNumVertices, surface, scratch, measured.byIndex);
  if (distinct == mesh.mNumVertices)  // no two vertices share a position: the views are one
    measured.welded = measured.byIndex;
  else
    MeasureView(faces, scratch.welded.data(), distinct, surface, scratch, measured.welded);
  out = measured;
  return true;
}

double PlacedArea(const aiMesh& mesh, const float (&m)[3][3]) {
  if (mesh.mVertices == nullptr || mesh.mFaces == nullptr) return 0;
  // Only the linear part is needed, since a translation changes no area.
  const auto place = [&m](const aiVector3D& p) {
    return aiVector3D(m[0][0] * p.x + m[0][1] * p.y + m[0][2] * p.z, m[1][0] * p.x + m[1][1] * p.y + m[1][2] * p.z,
                      m[2][0] * p.x + m[2][1] * p.y + m[2][2] * p.z);
  };
  double area = 0;
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    if (!TakesPart(face, mesh.mNumVertices)) continue;
    const aiVector3D first = place(mesh.mVertices[face.mIndices[0]]);
    aiVector3D b = place(mesh.mVertices[face.mIndices[1]]);
    for (unsigned i = 2; i < face.mNumIndices; ++i) {
      const aiVector3D d = place(mesh.mVertices[face.mIndices[i]]);
      double n[3];
      Cross(first, b, d, n);
      area += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // The next triangle of the fan shares this corner, so each is placed once.
      b = d;
    }
  }
  return area / 2;
}
