// One view's figures: half-edges bucketed by their lower vertex (a
// counting sort, linear in the faces), each edge's uses grouped in its
// bucket; union-find over faces (components) and over corners around a
// vertex (fans); the faces bucketed by their least vertex and their
// vertex sets hashed (duplicates).
#include <algorithm>
#include <utility>

#include "topology/faces.h"

namespace topology_internal {
namespace {

constexpr uint32_t kCounted = kNone - 1;  // a vertex already counted as non-manifold

// The faces with each corner's vertex as the view has it.
struct View {
  const FlatFaces& faces;
  const uint32_t* ids;
  uint32_t Id(uint32_t c) const {
    const uint32_t v = faces.corners[c];
    return ids != nullptr ? ids[v] : v;
  }
};

uint32_t Find(std::vector<uint32_t>& parent, uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

void Join(std::vector<uint32_t>& parent, uint32_t a, uint32_t b) {
  a = Find(parent, a);
  b = Find(parent, b);
  if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

void Identity(std::vector<uint32_t>& parent, uint32_t count) {
  parent.resize(count);
  for (uint32_t i = 0; i < count; ++i) parent[i] = i;
}

// Calls `each(corner, next)` for every side of every face.
template <typename Each>
void EachSide(const FlatFaces& faces, Each each) {
  for (uint32_t f = 0; f < faces.count; ++f) {
    const uint32_t begin = faces.Begin(f), end = faces.End(f);
    for (uint32_t c = begin; c < end; ++c) each(c, c + 1 < end ? c + 1 : begin);
  }
}

// Each side between two vertices as a half-edge in the bucket of its
// lower vertex: its upper vertex (bits 33 up), whether it runs from the
// lower (bit 32) and its first corner. perVertex[v] ends v's bucket.
void BucketHalfEdges(const View& view, TopologyScratch& scratch) {
  std::vector<uint32_t>& ends = scratch.perVertex;
  ends.assign(view.faces.vertices, 0);
  size_t total = 0;
  EachSide(view.faces, [&](uint32_t c, uint32_t next) {
    const uint32_t a = view.Id(c), b = view.Id(next);
    if (a != b) ++ends[std::min(a, b)], ++total;
  });
  uint32_t start = 0;
  for (uint32_t& end : ends) start += std::exchange(end, start);
  scratch.halfEdges.resize(total);
  EachSide(view.faces, [&](uint32_t c, uint32_t next) {
    const uint32_t a = view.Id(c), b = view.Id(next);
    if (a == b) return;
    const uint64_t fromLower = a < b ? 1 : 0;
    scratch.halfEdges[ends[std::min(a, b)]++] = uint64_t(std::max(a, b)) << 33 | fromLower << 32 | c;
  });
}

void SortBucket(uint64_t* begin, uint64_t* end) {
  if (end - begin < 2) return;  // also an empty bucket of no half-edges at all (a null begin)
  if (end - begin > 16) return std::sort(begin, end);
  for (uint64_t* i = begin + 1; i < end; ++i)
    for (uint64_t* j = i; j > begin && (*j >> 33) < (*(j - 1) >> 33); --j) std::swap(*j, *(j - 1));
}

// One edge and its `k` uses: its faces joined; an edge of two faces joins
// their corners at each end into one fan, and is oriented when it is used
// once each way.
void CountEdge(const FlatFaces& faces, const uint64_t* uses, size_t k, TopologyScratch& scratch, TopologyView& out,
               bool& oriented) {
  ++out.edges;
  if (k == 1) ++out.boundaryEdges;
  if (k > 2) ++out.nonManifoldEdges;
  const uint32_t c0 = static_cast<uint32_t>(uses[0]);
  for (size_t i = 1; i < k; ++i) Join(scratch.faceParts, faces.FaceOf(c0), faces.FaceOf(static_cast<uint32_t>(uses[i])));
  if (k != 2) return;
  const uint32_t c1 = static_cast<uint32_t>(uses[1]);
  const bool lower0 = (uses[0] >> 32 & 1) != 0, lower1 = (uses[1] >> 32 & 1) != 0;
  if (lower0 == lower1) oriented = false;
  Join(scratch.cornerFans, lower0 ? c0 : faces.Next(c0), lower1 ? c1 : faces.Next(c1));
  Join(scratch.cornerFans, lower0 ? faces.Next(c0) : c0, lower1 ? faces.Next(c1) : c1);
}

bool CountEdges(const FlatFaces& faces, TopologyScratch& scratch, TopologyView& out) {
  Identity(scratch.faceParts, faces.count);
  Identity(scratch.cornerFans, faces.cornerCount);
  bool oriented = true;
  uint64_t* edges = scratch.halfEdges.data();
  uint32_t begin = 0;
  for (const uint32_t end : scratch.perVertex) {
    SortBucket(edges + begin, edges + end);
    for (uint32_t i = begin; i < end;) {
      uint32_t j = i + 1;
      while (j < end && (edges[j] >> 33) == (edges[i] >> 33)) ++j;
      CountEdge(faces, edges + i, j - i, scratch, out, oriented);
      i = j;
    }
    begin = end;
  }
  return oriented;
}

// Vertices used, and those whose corners make more than one fan.
void CountVertices(const View& view, uint64_t vertices, TopologyScratch& scratch, TopologyView& out) {
  std::vector<uint32_t>& fan = scratch.perVertex;
  fan.assign(view.faces.vertices, kNone);
  for (uint32_t c = 0; c < view.faces.cornerCount; ++c) {
    const uint32_t v = view.Id(c), root = Find(scratch.cornerFans, c);
    if (fan[v] == kNone) {
      fan[v] = root;
      ++out.verticesUsed;
    } else if (fan[v] != kCounted && fan[v] != root) {
      fan[v] = kCounted;
      ++out.nonManifoldVertices;
    }
  }
  out.verticesUnused = vertices - out.verticesUsed;
}

// The vertex set of face `f`, sorted, each vertex once, in `set`.
void FaceSet(const View& view, uint32_t f, std::vector<uint32_t>& set) {
  set.clear();
  for (uint32_t c = view.faces.Begin(f); c < view.faces.End(f); ++c) {
    const uint32_t v = view.Id(c);
    size_t i = set.size();
    set.push_back(v);
    for (; i > 0 && set[i - 1] > v; --i) set[i] = set[i - 1];
    set[i] = v;
  }
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

// Every bit of the result depends on every vertex (the buckets compare
// the upper half).
uint64_t SetHash(const std::vector<uint32_t>& set) {
  uint64_t h = 0x84222325CBF29CE4ull ^ set.size();
  for (const uint32_t v : set) h = (h ^ v) * 0x100000001B3ull, h ^= h >> 31;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// Of a bucket's faces, sorted by their hashes' upper halves, those on the
// set of an earlier one: each compared with the distinct sets of its run
// of equal hashes, so that a million copies of one face cost a million
// comparisons.
uint64_t CountSameSets(const View& view, const uint64_t* keys, size_t k, TopologyScratch& scratch) {
  uint64_t same = 0;
  for (size_t i = 0; i < k;) {
    size_t j = i + 1;
    while (j < k && (keys[j] >> 32) == (keys[i] >> 32)) ++j;
    scratch.kept.clear();
    for (size_t n = i; n < j && j - i > 1; ++n) {
      FaceSet(view, static_cast<uint32_t>(keys[n]), scratch.setA);
      bool found = false;
      for (size_t r = 0; r < scratch.kept.size() && !found; ++r) {
        FaceSet(view, scratch.kept[r], scratch.setB);
        found = scratch.setB == scratch.setA;
      }
      if (found) ++same;
      else scratch.kept.push_back(static_cast<uint32_t>(keys[n]));
    }
    i = j;
  }
  return same;
}

// Degenerate faces (zero area, or a vertex twice) and duplicate ones: the
// faces bucketed by their least vertex (a counting sort, as the
// half-edges), each bucket sorted by the hashes of its faces' sets. The
// half-edges' buffer holds each face's least vertex and hash, then the
// buckets' keys (the hash's upper half and the face).
void CountFaces(const View& view, TopologyScratch& scratch, TopologyView& out) {
  const uint32_t count = view.faces.count;
  std::vector<uint32_t>& ends = scratch.perVertex;
  ends.assign(view.faces.vertices, 0);
  std::vector<uint64_t>& keys = scratch.halfEdges;
  keys.resize(2 * size_t(count));
  for (uint32_t f = 0; f < count; ++f) {
    FaceSet(view, f, scratch.setA);
    const bool repeated = scratch.setA.size() < view.faces.End(f) - view.faces.Begin(f);
    out.degenerateFaces += repeated || scratch.zeroArea[f] != 0 ? 1 : 0;
    ++ends[scratch.setA[0]];
    keys[f] = uint64_t(scratch.setA[0]) << 32 | SetHash(scratch.setA) >> 32;
  }
  uint32_t start = 0;
  for (uint32_t& end : ends) start += std::exchange(end, start);
  uint64_t* bucketed = keys.data() + count;
  for (uint32_t f = 0; f < count; ++f) bucketed[ends[keys[f] >> 32]++] = keys[f] << 32 | f;
  uint32_t begin = 0;
  for (const uint32_t end : ends) {
    if (end - begin > 1) {
      std::sort(bucketed + begin, bucketed + end);
      out.duplicateFaces += CountSameSets(view, bucketed + begin, end - begin, scratch);
    }
    begin = end;
  }
}

}  // namespace

void MeasureView(const FlatFaces& faces, const uint32_t* ids, uint64_t vertices, const Surface& surface,
                 TopologyScratch& scratch, TopologyView& out) {
  const View view{faces, ids};
  out = TopologyView();
  BucketHalfEdges(view, scratch);
  const bool oriented = CountEdges(faces, scratch, out);
  CountVertices(view, vertices, scratch, out);
  CountFaces(view, scratch, out);
  for (uint32_t f = 0; f < faces.count; ++f) out.components += Find(scratch.faceParts, f) == f ? 1 : 0;
  // A face whose corners are all one vertex has no edge: faces of no edge
  // at all enclose nothing.
  out.closed = faces.count != 0 && out.edges != 0 && out.boundaryEdges == 0 && out.nonManifoldEdges == 0;
  out.consistentlyOriented = faces.count != 0 && oriented;
  out.eulerCharacteristic = static_cast<long long>(out.verticesUsed) - static_cast<long long>(out.edges) + faces.count;
  const long long twiceGenus = 2 * static_cast<long long>(out.components) - out.eulerCharacteristic;
  if (out.closed && out.consistentlyOriented && out.nonManifoldVertices == 0 && twiceGenus >= 0 && twiceGenus % 2 == 0)
    out.genus = twiceGenus / 2;
  if (out.closed && out.consistentlyOriented) out.volume = surface.volume;
}

}  // namespace topology_internal
