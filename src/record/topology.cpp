// The record's topology: each mesh's figures by index and welded, the
// scene's totals over its meshes and their placements, and the warnings
// of the welded figures.
#include <nlohmann/json.hpp>
#include <assimp/scene.h>

#include <string>
#include <vector>

#include "paths.h"
#include "record/record.h"
#include "topology/topology.h"

namespace {

// An absent value becomes JSON null, so a genus that could not be given is not mistaken for a
// genus of 0.
Json OrNull(const std::optional<long long>& value) { return value ? Json(*value) : Json(nullptr); }

// Run twice for a mesh, by index and welded, so both views carry the same keys and can be compared
// one by one. Volume is null, not 0, when the view has none.
Json ViewMember(const TopologyView& view) {
  return {{"vertices_used", view.verticesUsed},
          {"vertices_unused", view.verticesUnused},
          {"edges", view.edges},
          {"boundary_edges", view.boundaryEdges},
          {"non_manifold_edges", view.nonManifoldEdges},
          {"non_manifold_vertices", view.nonManifoldVertices},
          {"components", view.components},
          {"closed", view.closed},
          {"consistently_oriented", view.consistentlyOriented},
          {"euler_characteristic", view.eulerCharacteristic},
          {"genus", OrNull(view.genus)},
          {"degenerate_faces", view.degenerateFaces},
          {"duplicate_faces", view.duplicateFaces},
          {"volume", view.volume ? JsonFloat(static_cast<float>(*view.volume)) : Json(nullptr)}};
}

Json MeshMember(const MeshTopology& topology) {
  return {{"faces", topology.faces},
          {"points", topology.points},
          {"lines", topology.lines},
          {"area", JsonFloat(static_cast<float>(topology.area))},
          {"by_index", ViewMember(topology.byIndex)},
          {"welded", ViewMember(topology.welded)}};
}

// A view without a volume is not inside out, and neither is one whose volume is exactly 0.
bool InsideOut(const TopologyView& view) { return view.volume && *view.volume < 0; }

// Judged on the welded view, so that vertices split for normals or texture coordinates don't count
// as defects; only the last check also reads the view by index.
void MeshWarnings(const aiMesh& mesh, unsigned m, const MeshTopology& topology, Json& warnings) {
  const TopologyView& welded = topology.welded;
  const std::string name = MeshText(mesh, m);
  // An open mesh with mixed winding gets no warning here, though Add still counts it among the
  // inconsistent ones.
  if (welded.closed && !welded.consistentlyOriented)
    warnings.push_back(Warning("MESH_WINDING_INCONSISTENT", "warning",
                               name + " is closed, but its faces do not all wind the same way", "mesh", m));
  // The warning's count is edges and vertices together: 2 edges and 1 vertex give 3, while the
  // text tells them apart.
  if (welded.nonManifoldEdges != 0 || welded.nonManifoldVertices != 0)
    warnings.push_back(Warning("MESH_NON_MANIFOLD", "warning",
                               name + " has " + CountText(welded.nonManifoldEdges, "edge", "edges") +
                                   " of more than two faces and " +
                                   CountText(welded.nonManifoldVertices, "vertex", "vertices") +
                                   " where sheets meet at a point",
                               "mesh", m, static_cast<unsigned>(welded.nonManifoldEdges + welded.nonManifoldVertices)));
  if (welded.degenerateFaces != 0)
    warnings.push_back(Warning("MESH_DEGENERATE_FACES", "warning",
                               name + " has faces of zero area or with a vertex twice", "mesh", m,
                               static_cast<unsigned>(welded.degenerateFaces)));
  if (welded.duplicateFaces != 0)
    warnings.push_back(Warning("MESH_DUPLICATE_FACES", "warning",
                               name + " has faces on the same vertices as another face", "mesh", m,
                               static_cast<unsigned>(welded.duplicateFaces)));
  if (InsideOut(welded))
    warnings.push_back(Warning("MESH_INSIDE_OUT", "warning",
                               name + " is closed and its faces point inwards (its volume is negative)", "mesh", m));
  // A cube with 4 vertices of its own for each side has 24 boundary edges by index; welded, they
  // pair into 12 shared edges and it is closed. Such splitting is ordinary, hence "info".
  if (!topology.byIndex.closed && welded.closed)
    warnings.push_back(Warning("MESH_OPEN_AT_SEAMS", "info",
                               name + " is open only where its vertices are split at equal positions (seams)", "mesh",
                               m));
}

// The scene's counts and sums, each mesh once.
struct Totals {
  // Meshes, not elements: closed and open add up to meshes, while the other three may count the
  // same mesh again.
  unsigned long long meshes = 0, closed = 0, open = 0, nonManifold = 0, inconsistent = 0, insideOut = 0;
  // Elements of the welded views, summed over the meshes.
  unsigned long long boundaryEdges = 0, nonManifoldEdges = 0, nonManifoldVertices = 0, degenerate = 0, duplicate = 0;
};

void Add(Totals& totals, const MeshTopology& topology) {
  const TopologyView& w = topology.welded;
  // A mesh of points or lines alone has no surface to be open or closed, so it enters no total.
  if (topology.faces == 0) return;
  ++totals.meshes;
  // The conditional picks which counter is raised, so a mesh lands in exactly one of the two.
  ++(w.closed ? totals.closed : totals.open);
  // One for the mesh, however many bad edges or vertices it has; their numbers are summed below.
  totals.nonManifold += w.nonManifoldEdges != 0 || w.nonManifoldVertices != 0 ? 1 : 0;
  totals.inconsistent += w.consistentlyOriented ? 0 : 1;
  totals.insideOut += InsideOut(w) ? 1 : 0;
  totals.boundaryEdges += w.boundaryEdges;
  totals.nonManifoldEdges += w.nonManifoldEdges;
  totals.nonManifoldVertices += w.nonManifoldVertices;
  totals.degenerate += w.degenerateFaces;
  totals.duplicate += w.duplicateFaces;
}

// Exact comparison is enough: a matrix off by a rounding error only takes the longer way through
// PlacedArea.
bool IsIdentity(const float (&m)[3][3]) {
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c)
      if (m[r][c] != (r == c ? 1.0f : 0.0f)) return false;
  return true;
}

// The factor by which a placement scales volume, signed: doubling all three axes gives 8,
// mirroring one gives -1. The products are taken in double to limit rounding.
double Determinant(const float (&m)[3][3]) {
  return double(m[0][0]) * (double(m[1][1]) * m[2][2] - double(m[1][2]) * m[2][1]) -
         double(m[0][1]) * (double(m[1][0]) * m[2][2] - double(m[1][2]) * m[2][0]) +
         double(m[0][2]) * (double(m[1][0]) * m[2][1] - double(m[1][1]) * m[2][0]);
}

// World area and volume over every placement of a mesh with faces; the
// volume is none when one of them has none.
Json PlacedTotals(const aiScene& scene, const std::vector<MeshPlacement>& placements,
                  const std::vector<std::optional<MeshTopology>>& measured) {
  double area = 0, volume = 0;
  // Volume is reported only if whole stays true and something with faces was placed; otherwise a
  // partial sum or a bare 0 would pass for the scene's volume.
  bool whole = true, placed = false;
  for (const MeshPlacement& at : placements) {
    const std::optional<MeshTopology>& topology = measured[at.mesh];
    // Skipped before placed is set, so a mesh of points neither voids the volume nor counts as a
    // surface.
    if (topology && topology->faces == 0) continue;
    placed = true;
    if (!topology || !topology->welded.volume) {
      whole = false;
      // An unmeasured mesh adds no area either; one that merely lacks a volume still does.
      if (!topology) continue;
    } else {
      volume += Determinant(at.linear) * *topology->welded.volume;
    }
    // Area has no single factor like the determinant: stretching x by 2 doubles a face in the xy
    // plane and leaves one in the yz plane as it was. So the mesh is measured again under the
    // matrix, unless that changes nothing.
    area += IsIdentity(at.linear) ? topology->area : PlacedArea(*scene.mMeshes[at.mesh], at.linear);
  }
  return {{"area", JsonFloat(static_cast<float>(area))},
          {"volume", whole && placed ? JsonFloat(static_cast<float>(volume)) : Json(nullptr)}};
}

// Mixes two ways of counting: the counts take each mesh once, however often it is placed, while
// area and volume take it once per placement.
Json SceneMember(const Totals& t, Json placed) {
  Json member = {{"meshes", t.meshes},
                 {"closed_meshes", t.closed},
                 {"open_meshes", t.open},
                 {"non_manifold_meshes", t.nonManifold},
                 {"inconsistent_meshes", t.inconsistent},
                 {"inside_out_meshes", t.insideOut},
                 {"boundary_edges", t.boundaryEdges},
                 {"non_manifold_edges", t.nonManifoldEdges},
                 {"non_manifold_vertices", t.nonManifoldVertices},
                 {"degenerate_faces", t.degenerate},
                 {"duplicate_faces", t.duplicate}};
  member["area"] = std::move(placed["area"]);
  member["volume"] = std::move(placed["volume"]);
  return member;
}

}  // namespace

// Each entry's "index" must be a valid index into the scene's meshes, as must each placement's
// mesh: neither is checked here.
void TopologySections(const aiScene& scene, const std::vector<MeshPlacement>& placements, Json& meshes,
                      Json& sceneSection, Json& warnings) {
  // Indexed by the scene's mesh number, as placements are; a slot left empty means not measured.
  std::vector<std::optional<MeshTopology>> measured(scene.mMeshes != nullptr ? scene.mNumMeshes : 0);
  TopologyScratch scratch;
  Totals totals;
  for (Json& entry : meshes) {
    const unsigned m = entry["index"].get<unsigned>();
    MeshTopology topology;
    // Such a mesh gets no "topology" member, no warnings and no part in the totals, and if placed
    // it makes the scene's volume null.
    if (!MeasureTopology(*scene.mMeshes[m], scratch, topology)) continue;  // past 32-bit corners: not measured
    entry["topology"] = MeshMember(topology);
    MeshWarnings(*scene.mMeshes[m], m, topology, warnings);
    Add(totals, topology);
    measured[m] = topology;
  }
  // Has to follow the loop, since PlacedTotals reads what it measured.
  sceneSection["topology"] = SceneMember(totals, PlacedTotals(scene, placements, measured));
}
