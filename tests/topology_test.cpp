// The meshes' topology: a table of small meshes built in memory, each with
// its figures worked out by hand, through the record (its members and
// warnings); the scene's totals over placements; and the whole tool on an
// OBJ written here, with and without --no-topology.
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "record/record.h"
#include "record_check.h"
#include "run_tool.h"
#include "scenes.h"
#include "settings.h"
#include "topology/topology.h"

namespace {

using Faces = std::vector<std::vector<unsigned>>;
using Points = std::vector<aiVector3D>;

aiMesh* MeshOf(const char* name, const Points& points, const Faces& faces) {
  auto* mesh = new aiMesh;
  mesh->mName = name;
  mesh->mNumVertices = static_cast<unsigned>(points.size());
  mesh->mVertices = new aiVector3D[points.size()];
  std::copy(points.begin(), points.end(), mesh->mVertices);
  mesh->mNumFaces = static_cast<unsigned>(faces.size());
  mesh->mFaces = new aiFace[faces.size()];
  for (size_t f = 0; f < faces.size(); ++f) {
    mesh->mFaces[f].mNumIndices = static_cast<unsigned>(faces[f].size());
    mesh->mFaces[f].mIndices = new unsigned[faces[f].size()];
    std::copy(faces[f].begin(), faces[f].end(), mesh->mFaces[f].mIndices);
    const unsigned n = mesh->mFaces[f].mNumIndices;
    mesh->mPrimitiveTypes |= n == 1 ? aiPrimitiveType_POINT : n == 2 ? aiPrimitiveType_LINE
                             : n == 3 ? aiPrimitiveType_TRIANGLE : aiPrimitiveType_POLYGON;
  }
  return mesh;
}

// The unit cube's corners: 0..3 at z = 0 counter-clockwise seen from +z
// ((0,0) (1,0) (1,1) (0,1)), 4..7 above them at z = 1.
const Points kCubePoints = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Its six faces wound counter-clockwise seen from outside: bottom, top,
// front (y = 0), right (x = 1), back (y = 1), left (x = 0).
const Faces kCubeFaces = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};

Faces Reversed(Faces faces) {
  for (std::vector<unsigned>& face : faces) std::reverse(face.begin(), face.end());
  return faces;
}

// The cube with each face on four vertices of its own, as an export split
// at UV seams gives it, and a 25th vertex no face uses.
void SplitCube(Points& points, Faces& faces) {
  for (const std::vector<unsigned>& face : kCubeFaces) {
    std::vector<unsigned> own;
    for (const unsigned v : face) {
      own.push_back(static_cast<unsigned>(points.size()));
      points.push_back(kCubePoints[v]);
    }
    faces.push_back(own);
  }
  points.push_back({5, 5, 5});
}

// Two cubes sharing the edge (1,1,0)-(1,1,1): the second is the first moved
// by (1,1,0), its corners 0 and 4 being the first's 2 and 6.
void CubesSharingAnEdge(Points& points, Faces& faces) {
  points = kCubePoints;
  faces = kCubeFaces;
  std::vector<unsigned> place(8);
  for (unsigned v = 0; v < 8; ++v) {
    if (v == 0 || v == 4) {
      place[v] = v == 0 ? 2 : 6;
      continue;
    }
    place[v] = static_cast<unsigned>(points.size());
    points.push_back(kCubePoints[v] + aiVector3D(1, 1, 0));
  }
  for (const std::vector<unsigned>& face : kCubeFaces)
    faces.push_back({place[face[0]], place[face[1]], place[face[2]], place[face[3]]});
}

// A torus of 3 x 3 quads (radii 2 and 1): vertex (i, j) at angle i around
// the axis and j around the tube.
void Torus(Points& points, Faces& faces) {
  const double step = 2 * M_PI / 3;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) {
      const double ring = 2 + std::cos(j * step);
      points.push_back(aiVector3D(float(ring * std::cos(i * step)), float(ring * std::sin(i * step)),
                                  float(std::sin(j * step))));
    }
  const auto at = [](unsigned i, unsigned j) { return (i % 3) * 3 + j % 3; };
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
}

constexpr long long kNull = -1;
constexpr double kUnchecked = -1e9;

// A view's figures: vertices used and unused, edges, boundary and
// non-manifold edges, non-manifold vertices, components, closed, oriented,
// Euler characteristic, genus (kNull: null), degenerate and duplicate
// faces, volume (NAN: null; kUnchecked: not null, its sign in `sign`).
struct Figures {
  unsigned long long used, unused, edges, boundary, nmEdges, nmVertices, components;
  bool closed, oriented;
  long long euler, genus;
  unsigned long long degenerate, duplicate;
  double volume;
};

struct Shape {
  const char* name;
  std::function<void(Points&, Faces&)> make;
  unsigned long long faces, points, lines;
  double area;  // kUnchecked: not worked out
  Figures byIndex, welded;
  std::map<std::string, unsigned> warnings;  // the topology's own, by count
};

void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

void ExpectFloat(const Json& value, double expected, const char* what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(value.is_null()) << what << ": " << value;
    return;
  }
  ASSERT_TRUE(value.is_number()) << what << ": " << value;
  if (expected == kUnchecked) return;
  EXPECT_NEAR(value.get<double>(), expected, 1e-6 * std::max(1.0, std::fabs(expected))) << what;
}

void ExpectView(const Json& view, const Figures& f, const std::string& which) {
  SCOPED_TRACE(which);
  const Json expected = {{"vertices_used", f.used},
                         {"vertices_unused", f.unused},
                         {"edges", f.edges},
                         {"boundary_edges", f.boundary},
                         {"non_manifold_edges", f.nmEdges},
                         {"non_manifold_vertices", f.nmVertices},
                         {"components", f.components},
                         {"closed", f.closed},
                         {"consistently_oriented", f.oriented},
                         {"euler_characteristic", f.euler},
                         {"genus", f.genus == kNull ? Json(nullptr) : Json(f.genus)},
                         {"degenerate_faces", f.degenerate},
                         {"duplicate_faces", f.duplicate}};
  Json counted = view;
  counted.erase("volume");
  EXPECT_EQ(counted, expected);
  if (f.volume == kUnchecked) {
    EXPECT_GT(view["volume"].get<double>(), 0) << "a torus wound outwards encloses a positive volume";
  } else {
    ExpectFloat(view["volume"], f.volume, "volume");
  }
}

std::map<std::string, unsigned> TopologyWarnings(const Json& record) {
  std::map<std::string, unsigned> counts;
  for (const Json& warning : record["warnings"]) {
    const std::string code = warning["code"];
    if (code == "MESH_WINDING_INCONSISTENT" || code == "MESH_NON_MANIFOLD" || code == "MESH_DEGENERATE_FACES" ||
        code == "MESH_DUPLICATE_FACES" || code == "MESH_INSIDE_OUT" || code == "MESH_OPEN_AT_SEAMS") {
      EXPECT_EQ(warning["mesh"], 0) << code;
      EXPECT_EQ(warning["severity"], code == "MESH_OPEN_AT_SEAMS" ? "info" : "warning") << code;
      counts[code] += warning["count"].get<unsigned>();
    }
  }
  return counts;
}

Json RecordOf(const aiScene& scene) {
  RecordInput input;
  input.path = "scene.obj";
  input.flags = 0;
  input.preset = "none";
  return BuildRecord(&scene, input);
}

class Shapes : public testing::TestWithParam<Shape> {};

TEST_P(Shapes, HaveTheirFiguresAndWarnings) {
  const Shape& c = GetParam();
  Points points;
  Faces faces;
  c.make(points, faces);
  const std::unique_ptr<aiScene> scene = SceneWith({MeshOf("m", points, faces)}, NewNode("root", {0}));
  const Json record = RecordOf(*scene);
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
  const Json& topology = record["meshes"][0]["topology"];
  EXPECT_EQ(topology["faces"], c.faces);
  EXPECT_EQ(topology["points"], c.points);
  EXPECT_EQ(topology["lines"], c.lines);
  ExpectFloat(topology["area"], c.area, "area");
  ExpectView(topology["by_index"], c.byIndex, "by_index");
  ExpectView(topology["welded"], c.welded, "welded");
  EXPECT_EQ(TopologyWarnings(record), c.warnings);
  // One mesh placed once, where it is: the scene's area and volume are the
  // mesh's, and its counts those of the welded view.
  const Json& totals = record["scene"]["topology"];
  EXPECT_EQ(totals["meshes"], c.faces != 0 ? 1 : 0);
  EXPECT_EQ(totals["closed_meshes"], c.welded.closed ? 1 : 0);
  EXPECT_EQ(totals["boundary_edges"], c.welded.boundary);
  EXPECT_EQ(totals["non_manifold_vertices"], c.welded.nmVertices);
  EXPECT_EQ(totals["degenerate_faces"], c.welded.degenerate);
  EXPECT_EQ(totals["area"], topology["area"]);
  EXPECT_EQ(totals["volume"], topology["welded"]["volume"]);
}

const double kTetrahedronArea = 1.5 + std::sqrt(3.0) / 2;  // three right triangles and one of side sqrt(2)

void Tetrahedron(Points& points, Faces& faces) {
  points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
}

// The tetrahedron and its point reflection through the shared corner 0
// (its faces wound back, so that they point out of it too).
void TetrahedraTouching(Points& points, Faces& faces) {
  Tetrahedron(points, faces);
  points.insert(points.end(), {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}});
  faces.insert(faces.end(), {{0, 4, 5}, {0, 6, 4}, {0, 5, 6}, {6, 5, 4}});
}

// A right triangle, a triangle of zero area along the x axis, and the
// first again wound the other way.
void ZeroAreaAndRepeated(Points& points, Faces& faces) {
  points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}};
  faces = {{0, 1, 2}, {0, 1, 3}, {2, 1, 0}};
}

INSTANTIATE_TEST_SUITE_P(
    Topology, Shapes,
    testing::Values(
        Shape{"Tetrahedron", Tetrahedron, 4, 0, 0, kTetrahedronArea,
              {4, 0, 6, 0, 0, 0, 1, true, true, 2, 0, 0, 0, 1.0 / 6},
              {4, 0, 6, 0, 0, 0, 1, true, true, 2, 0, 0, 0, 1.0 / 6}, {}},
        Shape{"CubeWithTheTopMissing",
              [](Points& p, Faces& f) {
                p = kCubePoints;
                f = kCubeFaces;
                f.erase(f.begin() + 1);
              },
              5, 0, 0, 5.0,
              {8, 0, 12, 4, 0, 0, 1, false, true, 1, kNull, 0, 0, NAN},
              {8, 0, 12, 4, 0, 0, 1, false, true, 1, kNull, 0, 0, NAN}, {}},
        Shape{"CubeWithTheTopFlipped",
              [](Points& p, Faces& f) {
                p = kCubePoints;
                f = kCubeFaces;
                f[1] = {7, 6, 5, 4};
              },
              6, 0, 0, 6.0,
              {8, 0, 12, 0, 0, 0, 1, true, false, 2, kNull, 0, 0, NAN},
              {8, 0, 12, 0, 0, 0, 1, true, false, 2, kNull, 0, 0, NAN},
              {{"MESH_WINDING_INCONSISTENT", 1}}},
        // 14 vertices, 23 edges (the shared one once, used by four faces),
        // its two ends each in two fans; one component across that edge.
        Shape{"TwoCubesSharingAnEdge", CubesSharingAnEdge, 12, 0, 0, 12.0,
              {14, 0, 23, 0, 1, 2, 1, false, true, 3, kNull, 0, 0, NAN},
              {14, 0, 23, 0, 1, 2, 1, false, true, 3, kNull, 0, 0, NAN},
              {{"MESH_NON_MANIFOLD", 3}}},
        // Closed and oriented, two components joined at a vertex only:
        // 7 - 12 + 8 = 3, no genus; the volumes add.
        Shape{"TwoTetrahedraTouchingAtAVertex", TetrahedraTouching, 8, 0, 0, 2 * kTetrahedronArea,
              {7, 0, 12, 0, 0, 1, 2, true, true, 3, kNull, 0, 0, 2.0 / 6},
              {7, 0, 12, 0, 0, 1, 2, true, true, 3, kNull, 0, 0, 2.0 / 6},
              {{"MESH_NON_MANIFOLD", 1}}},
        Shape{"TorusOfQuads", Torus, 9, 0, 0, kUnchecked,
              {9, 0, 18, 0, 0, 0, 1, true, true, 0, 1, 0, 0, kUnchecked},
              {9, 0, 18, 0, 0, 0, 1, true, true, 0, 1, 0, 0, kUnchecked}, {}},
        // Edge 0-1 is used by all three faces; vertices 0 and 1 each have
        // the zero-area face in a fan of its own. 4 - 5 + 3 = 2.
        Shape{"ZeroAreaAndRepeatedFace", ZeroAreaAndRepeated, 3, 0, 0, 1.0,
              {4, 0, 5, 2, 1, 2, 1, false, true, 2, kNull, 1, 1, NAN},
              {4, 0, 5, 2, 1, 2, 1, false, true, 2, kNull, 1, 1, NAN},
              {{"MESH_NON_MANIFOLD", 3}, {"MESH_DEGENERATE_FACES", 1}, {"MESH_DUPLICATE_FACES", 1}}},
        // By index six separate quads (24 - 24 + 6); welded the cube.
        Shape{"CubeSplitAtSeams", SplitCube, 6, 0, 0, 6.0,
              {24, 1, 24, 24, 0, 0, 6, false, true, 6, kNull, 0, 0, NAN},
              {8, 1, 12, 0, 0, 0, 1, true, true, 2, 0, 0, 0, 1.0},
              {{"MESH_OPEN_AT_SEAMS", 1}}},
        Shape{"CubeInsideOut",
              [](Points& p, Faces& f) {
                p = kCubePoints;
                f = Reversed(kCubeFaces);
              },
              6, 0, 0, 6.0,
              {8, 0, 12, 0, 0, 0, 1, true, true, 2, 0, 0, 0, -1.0},
              {8, 0, 12, 0, 0, 0, 1, true, true, 2, 0, 0, 0, -1.0},
              {{"MESH_INSIDE_OUT", 1}}},
        // One triangle whose three corners lie at one point: by index three
        // boundary edges (3 - 3 + 1); welded one vertex and no edge at all
        // (1 - 0 + 1), which encloses nothing: not closed, and so not open
        // only at seams either. The welded vertex holds the face's three
        // corners, joined across no edge: three fans, a non-manifold vertex.
        Shape{"TriangleCollapsedToAPoint",
              [](Points& p, Faces& f) {
                p = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
                f = {{0, 1, 2}};
              },
              1, 0, 0, 0.0,
              {3, 0, 3, 3, 0, 0, 1, false, true, 1, kNull, 1, 0, NAN},
              {1, 0, 0, 0, 0, 1, 1, false, true, 2, kNull, 1, 0, NAN},
              {{"MESH_DEGENERATE_FACES", 1}, {"MESH_NON_MANIFOLD", 1}}},
        Shape{"PointsAndLinesOnly",
              [](Points& p, Faces& f) {
                p = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
                f = {{0}, {1}, {0, 1}};
              },
              0, 2, 1, 0.0,
              {0, 3, 0, 0, 0, 0, 0, false, false, 0, kNull, 0, 0, NAN},
              {0, 3, 0, 0, 0, 0, 0, false, false, 0, kNull, 0, 0, NAN}, {}}),
    [](const testing::TestParamInfo<Shape>& shape) { return std::string(shape.param.name); });

// A mesh without a name is named by its index in the topology's warnings,
// and the counts in them are said one as one.
TEST(TopologyWarnings, NameAnUnnamedMeshByItsIndexAndCountInWords) {
  Points points;
  Faces faces;
  CubesSharingAnEdge(points, faces);
  const std::unique_ptr<aiScene> scene = SceneWith({MeshOf("", points, faces)}, NewNode("root", {0}));
  const Json record = RecordOf(*scene);
  std::vector<std::string> messages;
  for (const Json& warning : record["warnings"])
    if (warning["code"] == "MESH_NON_MANIFOLD") messages.push_back(warning["message"]);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "mesh 0 has 1 edge of more than two faces and 2 vertices where sheets meet at a point"});
}

// The closed cube placed twice (as it is, and stretched to twice its
// width, an area of 2 + 4 + 4 = 10 and a volume of 2) and an open cube no
// node places: the counts take each mesh once, the area and volume each
// placement, and the open cube, placed nowhere, keeps none from the scene.
TEST(TopologyScene, TotalsCountMeshesOnceAndPlacementsInWorldSpace) {
  aiNode* stretched = NewNode("stretched", {0});
  stretched->mTransformation = aiMatrix4x4(2, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  Faces open = kCubeFaces;
  open.erase(open.begin() + 1);
  const std::unique_ptr<aiScene> scene =
      SceneWith({MeshOf("cube", kCubePoints, kCubeFaces), MeshOf("open", kCubePoints, open)},
                NewNode("root", {0}, {stretched}));
  const Json record = RecordOf(*scene);
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
  const Json expected = {{"meshes", 2},         {"closed_meshes", 1},        {"open_meshes", 1},
                         {"non_manifold_meshes", 0}, {"inconsistent_meshes", 0}, {"inside_out_meshes", 0},
                         {"boundary_edges", 4}, {"non_manifold_edges", 0},   {"non_manifold_vertices", 0},
                         {"degenerate_faces", 0}, {"duplicate_faces", 0},    {"area", 16.0},
                         {"volume", 3.0}};
  EXPECT_EQ(record["scene"]["topology"], expected);
  // The mesh's own figures stay in its own coordinates.
  EXPECT_EQ(record["meshes"][0]["topology"]["area"], 6.0);
  // Placed, the open cube leaves the scene's volume unknown.
  scene->mRootNode->mChildren[0]->mMeshes[0] = 1;
  EXPECT_EQ(RecordOf(*scene)["scene"]["topology"]["volume"], nullptr);
}

TEST(TopologyScene, NoTopologyLeavesTheMembersAndWarningsOut) {
  const std::unique_ptr<aiScene> scene =
      SceneWith({MeshOf("inside out", kCubePoints, Reversed(kCubeFaces))}, NewNode("root", {0}));
  RecordInput input;
  input.path = "scene.obj";
  input.topology = false;
  const Json record = BuildRecord(scene.get(), input);
  EXPECT_FALSE(record["scene"].contains("topology"));
  EXPECT_FALSE(record["meshes"][0].contains("topology"));
  EXPECT_TRUE(TopologyWarnings(record).empty());
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
}

// A record without topology is another record: the cache serves neither
// for the other.
TEST(TopologySettings, NoTopologyShapesTheRecord) {
  RecordSettings with, without;
  without.topology = false;
  EXPECT_NE(RecordShapeKey(with), RecordShapeKey(without));
  EXPECT_TRUE(RecordInputOf(with, "m.obj", "").topology);
  EXPECT_FALSE(RecordInputOf(without, "m.obj", "").topology);
}

// A mesh of faces of mixed sizes (a quad, two triangles) that closes a
// square pyramid: the corners' faces are looked up, not computed.
TEST(TopologyMesh, FacesOfMixedSizes) {
  const std::unique_ptr<aiMesh> mesh(MeshOf(
      "pyramid", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 1}},
      {{0, 3, 2, 1}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}));
  TopologyScratch scratch;
  MeshTopology topology;
  ASSERT_TRUE(MeasureTopology(*mesh, scratch, topology));
  EXPECT_EQ(topology.faces, 5u);
  EXPECT_EQ(topology.welded.edges, 8u);
  EXPECT_EQ(topology.welded.eulerCharacteristic, 2);  // 5 - 8 + 5
  EXPECT_TRUE(topology.welded.closed);
  EXPECT_TRUE(topology.welded.consistentlyOriented);
  EXPECT_EQ(topology.welded.genus, 0);
  ASSERT_TRUE(topology.welded.volume.has_value());
  EXPECT_NEAR(*topology.welded.volume, 1.0 / 3, 1e-12);  // base 1, height 1
}

// An inside-out tetrahedron written as OBJ, through the whole tool: the
// import triangulates nothing, welds nothing, and the record says so.
TEST(TopologyCli, RecordOfAnObjAndWithoutTopology) {
  ScratchDir dir;
  WriteFile(dir.path / "inside_out.obj",
            "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 4 2\nf 1 3 4\nf 2 4 3\n");
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", "inside_out.obj"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json record = Json::parse(run.out);
  const Json& welded = record["meshes"][0]["topology"]["welded"];
  EXPECT_EQ(welded["closed"], true);
  EXPECT_EQ(welded["genus"], 0);
  ExpectFloat(welded["volume"], -1.0 / 6, "volume");
  EXPECT_EQ(record["scene"]["topology"]["inside_out_meshes"], 1);
  EXPECT_EQ(TopologyWarnings(record), (std::map<std::string, unsigned>{{"MESH_INSIDE_OUT", 1}}));
  const ToolRun without = RunTool(kTool, {"--format", "json", "--no-timing", "--no-topology", "inside_out.obj"}, dir.path);
  ASSERT_EQ(without.status, 0) << without.err;
  const Json bare = Json::parse(without.out);
  EXPECT_FALSE(bare["scene"].contains("topology"));
  EXPECT_FALSE(bare["meshes"][0].contains("topology"));
  EXPECT_TRUE(TopologyWarnings(bare).empty());
}

// A record of the version before the topology (2) is another tool's to
// the readers: --check refuses it, the page passes it over with a note.
TEST(TopologyCli, RecordsOfTheVersionBeforeAreNotRead) {
  ScratchDir dir;
  WriteFile(dir.path / "tet.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
  const ToolRun made = RunTool(kTool, {"--batch", "--no-timing", "tet.obj"}, dir.path);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string now = "{\"schema_version\":3,";
  ASSERT_EQ(made.out.rfind(now, 0), 0u) << made.out;
  const std::string before = "{\"schema_version\":2," + made.out.substr(now.size());
  WriteFile(dir.path / "old.ndjson", before);
  WriteFile(dir.path / "rules.toml", "require_closed = true\n");
  const ToolRun checked = RunTool(kTool, {"--check", "--rules", "rules.toml", "old.ndjson"}, dir.path);
  EXPECT_EQ(checked.status, 2);
  EXPECT_NE(checked.err.find("line 1 of 'old.ndjson' is no record of this tool (schema version 3)"), std::string::npos)
      << checked.err;
  EXPECT_EQ(checked.out, "");
  WriteFile(dir.path / "both.ndjson", made.out + before);
  const ToolRun page = RunTool(kTool, {"--html-report", "page.html", "both.ndjson"}, dir.path);
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.err.find("holds 1 record of schema version 2 (the first on line 2); this tool reads version 3"),
            std::string::npos)
      << page.err;
}

}  // namespace
