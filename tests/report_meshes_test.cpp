// Node walk and mesh listing on scenes built in memory.
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "scenes.h"
#include "report/report.h"

namespace {

// Runs ReportMeshes over small hand-built scenes and compares its two outputs. The console gets
// the node walk, with a transform and a one-line summary for each mesh a node refers to; the log
// gets the vertices and faces of those meshes. MeshSection captures both into a Section, so a test
// can check either stream or set one against the other. Nodes name their meshes by index into the
// scene's list, and the walk over the nodes decides what is listed and in which order.
struct Section {
  std::string console;
  std::string log;
};

// ReportMeshes takes the log before the console, the reverse of Section's fields. Both streams
// have the same type, so the compiler would not notice a swap.
Section MeshSection(const aiScene& scene) {
  MemoryStream out;
  MemoryStream log;
  ReportMeshes(&scene, log.file, out.file);
  return {out.Text(), log.Text()};
}

constexpr const char* kIdentity =
    "1.000000 0.000000 0.000000 0.000000\n"
    "0.000000 1.000000 0.000000 0.000000\n"
    "0.000000 0.000000 1.000000 0.000000\n"
    "0.000000 0.000000 0.000000 1.000000\n";

constexpr const char* kTriangleFaces = "Faces\n0 [3]  0 1 2\n";

TEST(ReportMeshes, FullMeshWithTransformColoursAndBones) {
  aiMesh* mesh = Triangle("tri", true, 2);
  mesh->mMaterialIndex = 4;
  mesh->mColors[0] = new aiColor4D[3];
  mesh->mNumBones = 1;
  // Colours and bones add only a word to the console summary; their values appear in neither
  // stream.
  mesh->mBones = new aiBone*[1]{new aiBone};
  aiNode* child = NewNode("child", {0});
  // The arguments go row by row, so the translation (1.5, -2, 0.25) sits in the fourth column and
  // prints at the line ends.
  child->mTransformation = aiMatrix4x4(2, 0, 0, 1.5f, 0, 1, 0, -2, 0, 0, 0.5f, 0.25f, 0, 0, 0, 1);
  auto scene = SceneWith({mesh}, NewNode("root", {}, {child}));
  const Section section = MeshSection(*scene);
  EXPECT_EQ(section.console,
            "Has 1 meshes\n"
            "Node [root] With 0 meshes\n"
            "Node [child] With 1 meshes\n"
            "Mesh 0\nTransform\n"
            "2.000000 0.000000 0.000000 1.500000\n"
            "0.000000 1.000000 0.000000 -2.000000\n"
            "0.000000 0.000000 0.500000 0.250000\n"
            "0.000000 0.000000 0.000000 1.000000\n"
            "Mesh 0 [tri] V=3 F=1 Mat=4 Has: Faces Normals TextureCoords=2 VertexColors "
            "Positions Bones\n");
  // A two-component channel still prints its stored third component.
  EXPECT_EQ(section.log,
            "Has 1 meshes\n"
            "Mesh 0 [tri] V=3 F=1 Mat=4 Has:Vertices\n"
            "V=0\t (0.00 0.00 0.00)\t N (0.00 0.00 1.00) \t\t UV (0.00 0.00 0.50)\n"
            "V=1\t (1.00 0.00 0.00)\t N (0.00 0.00 1.00) \t\t UV (1.00 0.00 0.50)\n"
            "V=2\t (0.00 1.00 0.00)\t N (0.00 0.00 -1.00) \t\t UV (0.00 1.00 0.50)\n"
            "Faces\n"
            "0 [3]  0 1 2\n");
}

struct UvCase {
  bool normals;
  unsigned uvComponents;
  const char* words;
  const char* firstVertexLine;
};

// GoogleTest finds this overload by argument type and uses it to describe the parameter when a
// case fails.
void PrintTo(const UvCase& c, std::ostream* os) {
  *os << (c.normals ? "normals, " : "no normals, ") << c.uvComponents << " UV components";
}

class VertexGroups : public testing::TestWithParam<UvCase> {};

TEST_P(VertexGroups, FollowTheArraysTheMeshHas) {
  const UvCase& c = GetParam();
  auto scene = SceneWith({Triangle("t", c.normals, c.uvComponents)}, NewNode("n", {0}));
  const Section section = MeshSection(*scene);
  EXPECT_EQ(section.console, std::string("Has 1 meshes\nNode [n] With 1 meshes\nMesh 0\nTransform\n") +
                                 kIdentity + "Mesh 0 [t] V=3 F=1 Mat=0 Has:" + c.words + "\n");
  const std::string head = "Has 1 meshes\nMesh 0 [t] V=3 F=1 Mat=0 Has:Vertices\n";
  // Must be fatal: on a log shorter than the head, the substr below would throw.
  ASSERT_EQ(section.log.compare(0, head.size(), head), 0) << section.log;
  const std::string rest = section.log.substr(head.size());
  EXPECT_EQ(rest.substr(0, rest.find('\n') + 1), c.firstVertexLine);
  EXPECT_EQ(rest.substr(rest.size() - std::strlen(kTriangleFaces)), kTriangleFaces);
}

// TextureCoords= gives the components of the channel, not the number of channels. With one
// component the console still names it, but the vertex line has no UV part; that needs two or
// three.
INSTANTIATE_TEST_SUITE_P(
    ReportMeshes, VertexGroups,
    testing::Values(
        UvCase{false, 0, " Faces Positions", "V=0\t (0.00 0.00 0.00)\n"},
        UvCase{false, 2, " Faces TextureCoords=2 Positions",
               "V=0\t (0.00 0.00 0.00) \t\t UV (0.00 0.00 0.50)\n"},
        UvCase{true, 1, " Faces Normals TextureCoords=1 Positions",
               "V=0\t (0.00 0.00 0.00)\t N (0.00 0.00 1.00)\n"},
        UvCase{true, 3, " Faces Normals TextureCoords=3 Positions",
               "V=0\t (0.00 0.00 0.00)\t N (0.00 0.00 1.00) \t\t UV (0.00 0.00 0.50)\n"}));

TEST(ReportMeshes, SharedMeshIsListedPerReferenceAndUnreferencedMeshNever) {
  // The label is the index in the scene's list, so both listings say Mesh 1. The count line still
  // includes the unused mesh 0.
  auto scene = SceneWith({Triangle("unused", false, 0), Triangle("shared", false, 0)},
                         NewNode("root", {}, {NewNode("a", {1}), NewNode("b", {1})}));
  const Section section = MeshSection(*scene);
  const std::string listing =
      "Mesh 1 [shared] V=3 F=1 Mat=0 Has:Vertices\n"
      "V=0\t (0.00 0.00 0.00)\n"
      "V=1\t (1.00 0.00 0.00)\n"
      "V=2\t (0.00 1.00 0.00)\n" +
      std::string(kTriangleFaces);
  EXPECT_EQ(section.log, "Has 2 meshes\n" + listing + listing);
  EXPECT_EQ(section.console.find("unused"), std::string::npos);
}

TEST(ReportMeshes, EmptyMeshHeadIsContinuedByTheNextText) {
  // With no vertices and no faces, nothing ends the log line after "Has:", so the next mesh's head
  // follows on the same line. The console ends its line in either case.
  auto* empty = new aiMesh;
  empty->mName = "empty";
  empty->mMaterialIndex = 2;
  auto scene = SceneWith({empty, Triangle("t", false, 0)}, NewNode("root", {0, 1}));
  const Section section = MeshSection(*scene);
  EXPECT_EQ(section.log,
            "Has 2 meshes\n"
            "Mesh 0 [empty] V=0 F=0 Mat=2 Has:Mesh 1 [t] V=3 F=1 Mat=0 Has:Vertices\n"
            "V=0\t (0.00 0.00 0.00)\n"
            "V=1\t (1.00 0.00 0.00)\n"
            "V=2\t (0.00 1.00 0.00)\n"
            "Faces\n"
            "0 [3]  0 1 2\n");
  EXPECT_EQ(section.console,
            std::string("Has 2 meshes\nNode [root] With 2 meshes\nMesh 0\nTransform\n") + kIdentity +
                "Mesh 0 [empty] V=0 F=0 Mat=2 Has:\n"
                "Mesh 1\nTransform\n" +
                kIdentity + "Mesh 1 [t] V=3 F=1 Mat=0 Has: Faces Positions\n");
}

TEST(ReportMeshes, PolygonFacesAndLargeIndices) {
  auto* mesh = new aiMesh;
  mesh->mNumFaces = 2;
  mesh->mFaces = new aiFace[2];
  mesh->mFaces[0].mNumIndices = 1;
  // Above 2147483647, so a signed format would print -294967296. The mesh has no vertices, so the
  // indices are printed, not looked up.
  mesh->mFaces[0].mIndices = new unsigned[1]{4000000000u};
  mesh->mFaces[1].mNumIndices = 4;
  mesh->mFaces[1].mIndices = new unsigned[4]{9, 8, 7, 6};
  mesh->mMaterialIndex = 3000000000u;
  auto scene = SceneWith({mesh}, NewNode("", {0}));
  const Section section = MeshSection(*scene);
  EXPECT_EQ(section.log,
            "Has 1 meshes\n"
            "Mesh 0 [] V=0 F=2 Mat=3000000000 Has:Faces\n"
            "0 [1]  4000000000\n"
            "1 [4]  9 8 7 6\n");
}

TEST(ReportMeshes, FaceLongerThanTheLogBuffer) {
  // 300000 indices of up to six digits: past the end of the 1 MiB buffer.
  constexpr unsigned kIndices = 300000;
  auto* mesh = new aiMesh;
  mesh->mNumFaces = 1;
  mesh->mFaces = new aiFace[1];
  mesh->mFaces[0].mNumIndices = kIndices;
  mesh->mFaces[0].mIndices = new unsigned[kIndices];
  std::string expected = "Has 1 meshes\nMesh 0 [] V=0 F=1 Mat=0 Has:Faces\n0 [300000] ";
  for (unsigned i = 0; i < kIndices; ++i) {
    // Counting down makes each index differ, so a part lost or repeated at a buffer boundary would
    // show. The text comes to about 1.99 million bytes, against 1048576 in the buffer.
    mesh->mFaces[0].mIndices[i] = kIndices - i;
    expected += " " + std::to_string(kIndices - i);
  }
  expected += "\n";
  auto scene = SceneWith({mesh}, NewNode("", {0}));
  EXPECT_EQ(MeshSection(*scene).log, expected);
}

TEST(ReportMeshes, NothingWithoutMeshes) {
  auto scene = SceneWith({}, NewNode("root", {}));
  const Section section = MeshSection(*scene);
  EXPECT_EQ(section.console, "");
  EXPECT_EQ(section.log, "");
}

TEST(ReportMeshes, NoRootNodePrintsOnlyTheCount) {
  // The mesh exists, but meshes are reached only through nodes, so it is never listed.
  auto scene = SceneWith({Triangle("t", true, 2)}, nullptr);
  const Section section = MeshSection(*scene);
  EXPECT_EQ(section.console, "Has 1 meshes\n");
  EXPECT_EQ(section.log, "Has 1 meshes\n");
}

TEST(ReportMeshes, MissingMeshIndexAndNullChildren) {
  // Index 5 is past the single mesh: the node line still counts it, and the transform prints
  // before the missing notice. Null children are skipped without a line, and the walk goes on to
  // the leaf.
  aiNode* root = NewNode("root", {5, 0}, {nullptr, NewNode("leaf", {}), nullptr});
  auto scene = SceneWith({Triangle("t", false, 0)}, root);
  const Section section = MeshSection(*scene);
  EXPECT_EQ(section.console,
            std::string("Has 1 meshes\nNode [root] With 2 meshes\nMesh 5\nTransform\n") + kIdentity +
                "Mesh 5 missing\n"
                "Mesh 0\nTransform\n" +
                kIdentity + "Mesh 0 [t] V=3 F=1 Mat=0 Has: Faces Positions\n" +
                "Node [leaf] With 0 meshes\n");
  EXPECT_EQ(section.log.find("Mesh 5"), std::string::npos);
}

TEST(ReportMeshes, WalkIsDepthFirstPreOrder) {
  // A breadth-first walk would print b before a1.
  aiNode* root = NewNode("root", {}, {NewNode("a", {}, {NewNode("a1", {}), NewNode("a2", {})}),
                                      NewNode("b", {}, {NewNode("b1", {})})});
  auto scene = SceneWith({Triangle("t", false, 0)}, root);
  EXPECT_EQ(MeshSection(*scene).console,
            "Has 1 meshes\n"
            "Node [root] With 0 meshes\n"
            "Node [a] With 0 meshes\n"
            "Node [a1] With 0 meshes\n"
            "Node [a2] With 0 meshes\n"
            "Node [b] With 0 meshes\n"
            "Node [b1] With 0 meshes\n");
}

TEST(ReportMeshes, VeryDeepChainDoesNotExhaustTheStack) {
  constexpr int kDepth = 100000;
  std::vector<aiNode*> chain = NodeChain(kDepth);
  chain.back()->mNumMeshes = 1;
  // NodeChain must already have given the last node an index array; nothing is allocated here. No
  // other node has a mesh, so the mesh lines show that the walk got to the end.
  chain.back()->mMeshes[0] = 0;
  auto scene = SceneWith({Triangle("deep", false, 0)}, chain.front());
  const Section section = MeshSection(*scene);
  std::string expected = "Has 1 meshes\n";
  for (int i = 0; i < kDepth; ++i)
    expected += "Node [" + std::to_string(i) + "] With " + (i + 1 < kDepth ? "0" : "1") + " meshes\n";
  expected += std::string("Mesh 0\nTransform\n") + kIdentity +
              "Mesh 0 [deep] V=3 F=1 Mat=0 Has: Faces Positions\n";
  EXPECT_EQ(section.console, expected);
  // Has to run before the scene goes out of scope. aiNode's destructor deletes its children, so
  // leaving the chain to the scene would nest 100000 destructor calls. The check above is an
  // EXPECT, so a mismatch still gets here.
  FreeNodeChain(chain);
}

}  // namespace
