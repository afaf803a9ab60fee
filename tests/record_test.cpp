// The record of scenes built in memory: the odd scenes no file can show,
// each checked against the schema and for the warnings it must carry.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "record/record.h"
#include "record_check.h"
#include "scenes.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

Json RecordOf(const aiScene& scene) {
  RecordInput input;
  input.path = "scene.obj";
  input.flags = 0x800B;
  return BuildRecord(&scene, input);
}

// code -> the summed counts of its warnings
std::map<std::string, unsigned> WarningCounts(const Json& record) {
  std::map<std::string, unsigned> counts;
  for (const Json& warning : record["warnings"])
    counts[warning["code"].get<std::string>()] += warning["count"].get<unsigned>();
  return counts;
}

Json Box(float x0, float y0, float z0, float x1, float y1, float z1) {
  return {{"min", {x0, y0, z0}}, {"max", {x1, y1, z1}}};
}

struct OddScene {
  const char* name;
  std::function<std::unique_ptr<aiScene>()> make;
  std::map<std::string, unsigned> warnings;
  Json boundingBox;
};

void PrintTo(const OddScene& c, std::ostream* os) { *os << c.name; }

class OddScenes : public testing::TestWithParam<OddScene> {};

TEST_P(OddScenes, GiveAValidRecordWithTheirWarnings) {
  const OddScene& c = GetParam();
  const std::unique_ptr<aiScene> scene = c.make();
  const Json record = RecordOf(*scene);
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
  EXPECT_EQ(record["status"], "ok");
  EXPECT_EQ(WarningCounts(record), c.warnings);
  EXPECT_EQ(record["scene"]["bounding_box"], c.boundingBox);
}

INSTANTIATE_TEST_SUITE_P(
    Record, OddScenes,
    testing::Values(
        OddScene{"NoRootNode",
                 [] { return SceneWith({Triangle("tri", false, 0)}, nullptr); },
                 {{"NO_ROOT_NODE", 1}, {"MESH_UNREFERENCED", 1}},
                 nullptr},
        OddScene{"PrimitiveFlagsThatContradictTheFaces",
                 [] {
                   aiMesh* mesh = Triangle("tri", false, 0);
                   mesh->mPrimitiveTypes = aiPrimitiveType_POINT;
                   return SceneWith({mesh}, NewNode("root", {0}));
                 },
                 {{"PRIMITIVE_FLAGS_MISMATCH", 1}},
                 Box(0, 0, 0, 1, 1, 0)},
        OddScene{"NullChildrenAreSkipped",
                 [] {
                   return SceneWith({Triangle("tri", false, 0)},
                                    NewNode("root", {}, {nullptr, NewNode("child", {0}), nullptr}));
                 },
                 {},
                 Box(0, 0, 0, 1, 1, 0)},
        OddScene{"MeshIndexTheSceneHasNot",
                 [] { return SceneWith({Triangle("tri", false, 0)}, NewNode("root", {7})); },
                 {{"NODE_MESH_MISSING", 1}, {"MESH_UNREFERENCED", 1}},
                 nullptr},
        OddScene{"NonFinitePositionsAndNormals",
                 [] {
                   aiMesh* mesh = Triangle("tri", true, 0);
                   mesh->mVertices[1] = aiVector3D(kNaN, 0, 0);
                   mesh->mNormals[0] = aiVector3D(0, kInfinity, 0);
                   mesh->mNormals[2] = aiVector3D(kNaN, 0, 0);
                   return SceneWith({mesh}, NewNode("root", {0}));
                 },
                 {{"NON_FINITE_POSITION", 1}, {"NON_FINITE_NORMAL", 2}},
                 Box(0, 0, 0, 0, 1, 0)},
        OddScene{"FacesOutOfRangeAndRepeatingAVertex",
                 [] {
                   aiMesh* mesh = Triangle("tri", false, 0);
                   delete[] mesh->mFaces;
                   mesh->mNumFaces = 4;
                   mesh->mFaces = new aiFace[4];
                   const std::vector<std::vector<unsigned>> faces{{0, 1, 3}, {0, 0, 1}, {2, 9, 9}, {0, 1, 2, 1}};
                   for (unsigned f = 0; f < 4; ++f) {
                     mesh->mFaces[f].mNumIndices = static_cast<unsigned>(faces[f].size());
                     mesh->mFaces[f].mIndices = new unsigned[faces[f].size()];
                     std::copy(faces[f].begin(), faces[f].end(), mesh->mFaces[f].mIndices);
                   }
                   mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON;
                   return SceneWith({mesh}, NewNode("root", {0}));
                 },
                 // The two faces in range repeat a vertex (degenerate), and
                 // their sides use the edge 0-1 four times: one non-manifold
                 // edge, and vertices 0 and 1 each in two fans.
                 {{"FACE_INDEX_OUT_OF_RANGE", 2}, {"FACE_REPEATED_INDEX", 3}, {"MESH_DEGENERATE_FACES", 2},
                  {"MESH_NON_MANIFOLD", 3}},
                 Box(0, 0, 0, 1, 1, 0)},
        OddScene{"MeshWithoutVerticesAndOneNobodyUses",
                 [] {
                   auto* empty = new aiMesh;
                   empty->mName = "empty";
                   return SceneWith({empty, Triangle("spare", false, 0)}, NewNode("root", {0}));
                 },
                 {{"MESH_WITHOUT_VERTICES", 1}, {"MESH_UNREFERENCED", 1}},
                 nullptr},
        OddScene{"TransformsApplyDownTheTree",
                 [] {
                   // Scaled by 2 and moved by (10, 0, 0) above, moved by (0, 5, 0) below:
                   // the triangle's corners land at (10,10,0), (12,10,0), (10,12,0).
                   aiNode* child = NewNode("child", {0});
                   child->mTransformation = aiMatrix4x4(1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 1);
                   aiNode* root = NewNode("root", {}, {child});
                   root->mTransformation = aiMatrix4x4(2, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1);
                   return SceneWith({Triangle("tri", false, 0)}, root);
                 },
                 {},
                 Box(10, 10, 0, 12, 12, 0)}),
    [](const testing::TestParamInfo<OddScene>& row) { return std::string(row.param.name); });

// Flat, so that neither this tool's stack nor a reader's parser meets the depth.
// A mesh's warnings name it by its name, or by its index when it has none.
TEST(Record, MeshWarningsNameAnUnnamedMeshByItsIndex) {
  auto* named = new aiMesh;
  named->mName = "empty";
  const std::unique_ptr<aiScene> scene = SceneWith({Triangle("tri", false, 0), named, new aiMesh}, NewNode("root", {0, 1, 2}));
  const Json record = RecordOf(*scene);
  std::vector<std::string> messages;
  for (const Json& warning : record["warnings"])
    if (warning["code"] == "MESH_WITHOUT_VERTICES") messages.push_back(warning["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"mesh 'empty' has no vertices", "mesh 2 has no vertices"}));
  // So does a mesh no node places: the unnamed one here is mesh 1.
  const std::unique_ptr<aiScene> unplaced = SceneWith({Triangle("tri", false, 0), Triangle("", false, 0)}, NewNode("root", {0}));
  const Json unplacedRecord = RecordOf(*unplaced);
  std::vector<std::string> unreferenced;
  for (const Json& warning : unplacedRecord["warnings"])
    if (warning["code"] == "MESH_UNREFERENCED") unreferenced.push_back(warning["message"]);
  EXPECT_EQ(unreferenced, std::vector<std::string>{"mesh 1 is referenced by no node"});
}

TEST(Record, VeryDeepChainIsAFlatListInPreOrder) {
  constexpr int kDepth = 100000;
  std::vector<aiNode*> chain = NodeChain(kDepth);
  for (aiNode* node : chain) node->mTransformation.a4 = 1;  // each one step further along x
  chain.back()->mNumMeshes = 1;
  chain.back()->mMeshes[0] = 0;
  auto scene = SceneWith({Triangle("deep", false, 0)}, chain.front());
  const Json record = RecordOf(*scene);
  const Json& nodes = record["nodes"];
  ASSERT_EQ(nodes.size(), size_t{kDepth});
  EXPECT_EQ(nodes[0]["parent"], nullptr);
  EXPECT_EQ(nodes[kDepth - 1]["name"], std::to_string(kDepth - 1));
  EXPECT_EQ(nodes[kDepth - 1]["parent"], kDepth - 2);
  EXPECT_EQ(nodes[kDepth - 1]["meshes"], Json::array({0}));
  EXPECT_EQ(record["scene"]["counts"]["nodes"], kDepth);
  EXPECT_EQ(record["scene"]["bounding_box"], Box(kDepth, 0, 0, kDepth + 1, 1, 0));
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
  FreeNodeChain(chain);
}

TEST(Record, EmbeddedTextureReferencesMustExist) {
  auto* material = new aiMaterial;
  AddTexture(material, aiTextureType_DIFFUSE, 0, "*0");
  AddTexture(material, aiTextureType_DIFFUSE, 1, "*3");
  AddTexture(material, aiTextureType_EMISSION_COLOR, 0, "*x");
  // By file name, whatever the folder; an empty slot in the array is passed over.
  AddTexture(material, aiTextureType_NORMALS, 0, "other\\wood.png");
  AddTexture(material, aiTextureType_NORMALS, 1, "no_such_texture.png");
  auto scene = SceneWith({Triangle("tri", false, 0)}, NewNode("root", {0}));
  scene->mNumMaterials = 1;
  scene->mMaterials = new aiMaterial*[1]{material};
  auto* named = new aiTexture;
  named->mFilename = "textures/wood.png";
  scene->mNumTextures = 3;
  scene->mTextures = new aiTexture*[3]{new aiTexture, nullptr, named};
  const Json record = RecordOf(*scene);
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
  const Json& textures = record["materials"][0]["textures"];
  ASSERT_EQ(textures.size(), 5u);  // by type, then index
  EXPECT_EQ(textures[0], Json({{"type", "diffuse"}, {"index", 0}, {"path", "*0"}, {"found", true}, {"image", nullptr}}));
  EXPECT_EQ(textures[1], Json({{"type", "diffuse"}, {"index", 1}, {"path", "*3"}, {"found", false}, {"image", nullptr}}));
  EXPECT_EQ(textures[2], Json({{"type", "normals"}, {"index", 0}, {"path", "other\\wood.png"}, {"found", true}, {"image", nullptr}}));
  EXPECT_EQ(textures[3],
            Json({{"type", "normals"}, {"index", 1}, {"path", "no_such_texture.png"}, {"found", false}, {"image", nullptr}}));
  EXPECT_EQ(textures[4],
            Json({{"type", "emission_color"}, {"index", 0}, {"path", "*x"}, {"found", false}, {"image", nullptr}}));
  // The two embedded textures hold no bytes: no image.
  EXPECT_EQ(WarningCounts(record),
            (std::map<std::string, unsigned>{{"TEXTURE_FILE_MISSING", 3}, {"TEXTURE_UNREADABLE", 2}}));
}

// An embedded texture that claims more bytes than its file could hold even
// deflated (1,032 times its size) is a reader's garbage: a warning, and no
// size or format. One just within the bound stays.
TEST(Record, EmbeddedTextureLargerThanItsFileIsAWarning) {
  auto scene = SceneWith({Triangle("tri", false, 0)}, NewNode("root", {0}));
  const auto texture = [](unsigned width, unsigned height, const char* hint) {
    auto* made = new aiTexture;
    made->mWidth = width;
    made->mHeight = height;
    std::snprintf(made->achFormatHint, sizeof made->achFormatHint, "%s", hint);
    return made;
  };
  scene->mNumTextures = 4;
  scene->mTextures = new aiTexture*[4]{
      texture(12, 1919705892, ".diffuse"),  // 12 x 1919705892 texels, from freed memory
      texture(1000 * 1032 + 1, 0, "png"),   // compressed: one byte past the bound
      texture(1000 * 1032, 0, "png"),       // compressed: at the bound
      texture(2, 2, "rgba8888")};
  RecordInput input;
  input.path = "scene.3mf";
  input.sizeBytes = 1000;
  const Json record = BuildRecord(scene.get(), input);
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
  const auto garbage = [](unsigned index) {
    return Json({{"index", index}, {"format_hint", nullptr}, {"bytes", nullptr}, {"image", nullptr}});
  };
  const Json& textures = record["embedded_textures"];
  ASSERT_EQ(textures.size(), 4u);
  EXPECT_EQ(textures[0], garbage(0));
  EXPECT_EQ(textures[1], garbage(1));
  // Its bytes are not there to read a header from.
  EXPECT_EQ(textures[2], Json({{"index", 2}, {"format_hint", "png"}, {"bytes", 1032000}, {"image", nullptr}}));
  // 2 x 2 texels of 4 bytes, and a third more for the mips: 16 + 5.
  EXPECT_EQ(textures[3], Json({{"index", 3},
                               {"format_hint", "rgba8888"},
                               {"bytes", 16},
                               {"image",
                                {{"format", "bgra8"},
                                 {"pixels", {{"width", 2}, {"height", 2}}},
                                 {"channels", 4},
                                 {"gpu_bytes", 21}}}}));
  EXPECT_EQ(WarningCounts(record)["EMBEDDED_TEXTURE_IMPOSSIBLE"], 2u);
  EXPECT_EQ(WarningCounts(record)["TEXTURE_UNREADABLE"], 1u);
}

// A message the library logs again and again is one warning with its
// count, in the place it was first logged; a warning and an error of the
// same text stay apart.
TEST(Record, RepeatedLibraryMessagesAreCounted) {
  RecordInput input;
  input.path = "scene.obj";
  input.error = "no scene";
  input.messages = {{false, "a"}, {false, "a"}, {true, "a"}, {false, "b"}, {false, "a"}};
  const Json record = BuildRecord(nullptr, input);
  EXPECT_EQ(record["warnings"],
            Json::parse(R"([{"code":"IMPORTER_WARNING","severity":"warning","message":"a","count":3},)"
                        R"({"code":"IMPORTER_ERROR","severity":"error","message":"a","count":1},)"
                        R"({"code":"IMPORTER_WARNING","severity":"warning","message":"b","count":1}])"));
}

// Values that are missing or unreadable are null, not a default.
TEST(Record, MaterialValuesAtFullPrecisionOrNull) {
  auto* material = new aiMaterial;
  const aiColor4D diffuse(0.8f, 0.1f, 1.0f / 3, 1);
  material->AddProperty(&diffuse, 1, "$clr.diffuse", 0, 0);
  const aiString notANumber("shiny");
  material->AddProperty(&notANumber, "$mat.shininess", 0, 0);
  const float opacity = 0.375f;
  material->AddProperty(&opacity, 1, "$mat.opacity", 0, 0);
  auto scene = SceneWith({}, NewNode("root", {}));
  scene->mNumMaterials = 1;
  scene->mMaterials = new aiMaterial*[1]{material};
  const Json record = RecordOf(*scene);
  const Json& m = record["materials"][0];
  EXPECT_EQ(m["name"], nullptr);
  EXPECT_EQ(m["colours"]["diffuse"].dump(), "[0.8,0.1,0.33333334,1.0]");
  EXPECT_EQ(m["colours"]["specular"], nullptr);
  EXPECT_EQ(m["opacity"], 0.375);
  EXPECT_EQ(m["shininess"], nullptr);
  EXPECT_TRUE(ValidRecords(DumpRecord(record) + "\n"));
}

TEST(Record, NamesThatAreNotUtf8AreKeptWithReplacementCharacters) {
  auto scene = SceneWith({Triangle("caf\xe9 \xff", false, 0)}, NewNode("ok \xc3\xa9", {0}));
  const std::string text = DumpRecord(RecordOf(*scene));
  EXPECT_NE(text.find("\"name\":\"caf\xef\xbf\xbd \xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\":\"ok \xc3\xa9\""), std::string::npos) << text;
  EXPECT_TRUE(ValidRecords(text + "\n"));
}

TEST(Record, JsonFloatIsTheShortestTextOfTheFloat) {
  EXPECT_EQ(Json(JsonFloat(0.8f)).dump(), "0.8");
  EXPECT_EQ(Json(JsonFloat(16777217.0f)).dump(), "16777216.0");
  EXPECT_EQ(Json(JsonFloat(1e-45f)).dump(), "1e-45");
  EXPECT_EQ(Json(JsonFloat(-0.0f)).dump(), "-0.0");
  EXPECT_EQ(JsonFloat(kNaN), nullptr);
  EXPECT_EQ(JsonFloat(-kInfinity), nullptr);
  // Every float of a spread of magnitudes reads back exactly.
  for (float value = 1e-30f; value < 1e30f; value *= 1.37f)
    EXPECT_EQ(static_cast<float>(JsonFloat(value).get<double>()), value);
}

}  // namespace

namespace {

// A path's exact bytes as hex and back: an odd count of digits or a
// character that is none is refused, never read as something shorter.
TEST(Record, PathBytesAsHexReadBackExactlyOrNotAtAll) {
  const std::string bytes("/m\xff\x00x.obj", 9);
  std::string back;
  ASSERT_TRUE(BytesFromHex(HexBytes(bytes), back));
  EXPECT_EQ(back, bytes);
  const std::pair<const char*, bool> rows[] = {{"", true}, {"2F6d", true}, {"2f6", false}, {"2g", false}, {"2f 6d", false}};
  for (const auto& [hex, readable] : rows) {
    std::string read;
    EXPECT_EQ(BytesFromHex(hex, read), readable) << hex;
  }
}

}  // namespace

namespace {

// What the cache reads of a record's end: each file with its exact bytes,
// size and whether it was found, and the picture; a "files" that is not a
// list of objects, or an end cut short, is no answer.
TEST(RecordDependencies, ReadFromTheEndOfALine) {
  RecordDependencies read;
  ASSERT_TRUE(ReadDependencies(
      R"({"status":"ok","warnings":[{"code":"X","message":"\"files\":[1]"}],"files":[)"
      R"({"path":"m.obj","size_bytes":12,"found":true},{"path":"caf\ufffd.png","path_bytes":"636166e92e706e67","size_bytes":null,"found":false}],)"
      R"("preview":"0123456789abcdef.png","seconds":{"total":0.5}})",
      read));
  ASSERT_EQ(read.files.size(), 2u);
  EXPECT_EQ(read.files[0].path, "m.obj");
  EXPECT_EQ(read.files[0].sizeBytes, 12);
  EXPECT_TRUE(read.files[0].found);
  EXPECT_EQ(read.files[1].path, "caf\xe9.png");
  EXPECT_EQ(read.files[1].sizeBytes, -1);
  EXPECT_FALSE(read.files[1].found);
  EXPECT_EQ(read.preview, std::optional<std::string>("0123456789abcdef.png"));
  for (const char* line : {R"({"files":["m.obj"]})", R"({"files":[]})", R"({"files":[{"path":"m.obj","found":true})",
                           R"({"status":"ok"})"}) {
    RecordDependencies none;
    EXPECT_FALSE(ReadDependencies(line, none)) << line;
  }
}

// A record line as a cache serves it: "cached" after its members, and in
// a timed line before its seconds, which end with the lookup's; a line
// whose seconds are not its last member is not served timed.
TEST(RecordLine, ServedFromACache) {
  const std::string timed = R"({"status":"ok","warnings":[{"code":"X","message":",\"seconds\":{"}],"seconds":{"import":0.5,"total":1}})";
  struct Row {
    std::string record;
    bool timed;
    bool served;
    std::string line;
  };
  // The first two lines end in their seconds, the others do not.
  const Row rows[] = {
      {timed, true, true,
       R"({"status":"ok","warnings":[{"code":"X","message":",\"seconds\":{"}],"cached":true,"seconds":{"import":0.5,"total":1,"lookup":0.25}})"},
      {timed, false, true,
       R"({"status":"ok","warnings":[{"code":"X","message":",\"seconds\":{"}],"seconds":{"import":0.5,"total":1},"cached":true})"},
      {R"({"status":"ok"})", false, true, R"({"status":"ok","cached":true})"},
      {R"({"status":"ok"})", true, false, "as it was"},
      {R"({"seconds":{"total":1},"status":"ok"})", true, false, "as it was"},
      {"", false, false, "as it was"},
  };
  for (const Row& row : rows) {
    std::string line = "as it was";
    EXPECT_EQ(HasRecordSeconds(row.record), &row - rows < 2) << row.record;
    EXPECT_EQ(CachedRecordLine(row.record, row.timed, 0.25, line), row.served) << row.record;
    EXPECT_EQ(line, row.line) << row.record;
  }
}

// What the cache asks of a line it keeps or serves: the file the input
// names (the path, the key when there, the size next), a warning's code,
// an error; a text that only holds the words is none of them.
TEST(RecordLine, NamesItsFileAndItsFaults) {
  const std::string line =
      R"({"input":{"path":"/c/m.obj","key":"m.obj","size_bytes":3},"status":"import_error","error":"std::bad_alloc",)"
      R"("warnings":[{"code":"PREVIEW_NOT_WRITTEN","message":"\"code\":\"NODE_MESH_MISSING\""}]})";
  EXPECT_TRUE(RecordNamesFile(line, "/c/m.obj", "m.obj"));
  EXPECT_FALSE(RecordNamesFile(line, "/c/m.obj", ""));
  EXPECT_FALSE(RecordNamesFile(line, "/d/m.obj", "m.obj"));
  EXPECT_FALSE(RecordNamesFile(line, "/c/m.obj", "c/m.obj"));
  EXPECT_TRUE(RecordNamesFile(R"({"input":{"path":"m.obj","size_bytes":3}})", "m.obj", ""));
  EXPECT_TRUE(RecordLineHasWarning(line, "PREVIEW_NOT_WRITTEN"));
  EXPECT_FALSE(RecordLineHasWarning(line, "NODE_MESH_MISSING"));
  EXPECT_TRUE(RecordLineHasError(line, "std::bad_alloc"));
  EXPECT_FALSE(RecordLineHasError(line, "std::bad"));
}

// A record line read whole is the value the JSON library itself makes of
// it, to the type of each number, whichever parser took it.
TEST(RecordLine, ReadWholeIsWhatTheJsonLibraryReads) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  for (const std::string& line : {
           std::string(R"({"a":-3,"b":3,"c":18446744073709551615,"d":0.1,"e":1e300,"f":-2.5e-310,"g":1.0})"),
           std::string(R"({"s":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \t","n":null,"t":true,"u":false,"e":{},"a":[]})"),
           std::string(R"({"k":1,"o":{"z":[1,{"y":[],"k":2}],"a":"b"}})"),
           // Names alike in length, first and last byte, and the empty name.
           std::string(R"({"path":1,"pxth":2,"":3,"pith":{"path":4,"pa_h":5},"p\u0000th":6})"),
           // Past what the fast parser takes (64-bit integers, depth): the
           // JSON library reads those lines itself.
           std::string(R"({"big":18446744073709551616,"neg":-9223372036854775809})"),
           R"({"deep":)" + deep + "}",
       }) {
    const Json expected = Json::parse(line);
    const Json read = ParseRecordLine(line, nullptr);
    EXPECT_EQ(read, expected) << line.substr(0, 80);
    EXPECT_EQ(read.dump(), expected.dump()) << line.substr(0, 80);
    for (const char* number : {"a", "b", "c", "big", "neg"}) {
      if (expected.contains(number)) {
        EXPECT_EQ(read[number].type(), expected[number].type()) << number;
      }
    }
  }
  // Nor is a line an object of which names a member twice (readers of
  // JSON part over which counts), whichever parser took it.
  for (const std::string& line :
       {std::string(), std::string("{"), std::string(R"({"a":1,})"), std::string(R"({"a":"\x"})"),
        std::string("{\"a\":\"\xff\"}"), std::string(R"({"a":1} x)"), std::string(R"({"k":1,"o":{},"k":2})"),
        std::string(R"({"o":[{"a":1,"b":2,"a":3}]})"), R"({"deep":)" + deep + R"(,"deep":1})",
        std::string(R"({"a":0,"b":1,"c":2,"d":3,"e":4,"f":5,"g":6,"h":7,"i":8,"j":9,"k":10,"l":11,"m":12,"n":13,)")
            + R"("o":14,"p":15,"q":16,"r":17,"a":18})"})
    EXPECT_TRUE(ParseRecordLine(line, nullptr).is_discarded()) << line.substr(0, 80);
}

// Of the parts asked for only those are built, with what makes a record
// this tool's; a part's object names members of each object of an array.
TEST(RecordLine, ReadInPartsBuildsThosePartsOnly) {
  const std::string line =
      R"({"schema_version":3,"tool":{"name":"model-inspect","version":"1"},"input":{"path":"m.obj","size_bytes":9},)"
      R"("status":"ok","scene":{"counts":{"meshes":2},"bounding_box":null,"memory_bytes":5},)"
      R"("meshes":[{"index":0,"faces":1,"name":"a"},{"index":1,"name":"b"},7],"nodes":[{"name":"root"}]})";
  const Json parts = {{"scene", {{"counts", true}}}, {"meshes", {{"index", true}, {"faces", true}}}};
  const Json expected = Json::parse(
      R"({"schema_version":3,"tool":{"name":"model-inspect","version":"1"},"input":{"path":"m.obj","size_bytes":9},)"
      R"("status":"ok","scene":{"counts":{"meshes":2}},"meshes":[{"index":0,"faces":1},{"index":1},7]})");
  EXPECT_EQ(ParseRecordLine(line, parts), expected);
  // A byte order mark first: the JSON library reads the line; the same parts.
  EXPECT_EQ(ParseRecordLine("\xef\xbb\xbf" + line, parts), expected);
  EXPECT_TRUE(IsToolRecord(ParseRecordLine(line, Json::object())));
  EXPECT_EQ(ParseRecordLine(line, Json::object()).size(), 4u);
  EXPECT_EQ(BothParts({{"a", true}, {"b", {{"c", true}}}}, {{"b", {{"d", true}}}, {"e", {{"f", true}}}}),
            Json::parse(R"({"a":true,"b":{"c":true,"d":true},"e":{"f":true}})"));
  EXPECT_EQ(BothParts({{"b", {{"c", true}}}}, {{"b", true}}), Json::parse(R"({"b":true})"));
  EXPECT_TRUE(BothParts(nullptr, {{"b", true}}).is_null());
}

}  // namespace

namespace {

// The one reader says what it has to say in the caller's string, after
// what is there already, and prints nothing itself: each case is a file's
// bytes, whether the reading goes to its end, what it adds to `said`
// (a line of the file named "in.ndjson") and how many records it hands on.
struct ReaderSaying {
  const char* name;
  std::string bytes;
  bool whole;
  std::string adds;
  int records;
};

void PrintTo(const ReaderSaying& reading, std::ostream* os) { *os << reading.name; }

const std::string kVersion = std::to_string(kRecordSchemaVersion);
const std::string kSmallRecord = "{\"schema_version\":" + kVersion +
                                 ",\"tool\":{\"name\":\"model-inspect\",\"version\":\"0\"},"
                                 "\"input\":{\"path\":\"a.off\"},\"status\":\"ok\"}";

class ReaderSays : public ::testing::TestWithParam<ReaderSaying> {};

TEST_P(ReaderSays, AfterWhatTheCallerHolds) {
  const ReaderSaying& reading = GetParam();
  std::string bytes = reading.bytes;
  FILE* in = fmemopen(bytes.data(), bytes.size(), "r");
  ASSERT_NE(in, nullptr);
  std::string said = "earlier\n";
  long long whole = -1;
  int records = 0;
  const bool read = ScanRecords(in, "in.ndjson", "refusing to test it", CutLine::kNote, Json::object(),
                                [&](const Json&, std::string_view) { ++records; }, whole, said);
  std::fclose(in);
  EXPECT_EQ(read, reading.whole);
  EXPECT_EQ(said, "earlier\n" + reading.adds);
  EXPECT_EQ(records, reading.records);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderSays,
    ::testing::Values(
        ReaderSaying{"records_only", kSmallRecord + "\n" + kSmallRecord + "\n", true, "", 2},
        ReaderSaying{"no_record", kSmallRecord + "\nnot json\n" + kSmallRecord + "\n", false,
                     "model-inspect: line 2 of 'in.ndjson' is no record of this tool (schema version " + kVersion +
                         "); refusing to test it\n",
                     1},
        ReaderSaying{"nul_byte", kSmallRecord + "\n" + std::string("{\0}\n", 4), false,
                     "model-inspect: line 2 of 'in.ndjson' holds a NUL byte, which no record does; refusing to test "
                     "it\n",
                     1},
        ReaderSaying{"cut_last_line", kSmallRecord + "\n" + kSmallRecord.substr(0, 30), true,
                     "model-inspect: 'in.ndjson' ends in an unfinished line (a run stopped while writing it)\n", 1}),
    [](const ::testing::TestParamInfo<ReaderSaying>& named) { return std::string(named.param.name); });

}  // namespace

TEST(RecordReader, SaysThatAFileCannotBeOpenedAfterWhatTheCallerHolds) {
  std::string said = "earlier\n";
  int records = 0;
  EXPECT_FALSE(ScanRecordFile("no/such/records.ndjson", "refusing to test it", CutLine::kNote, nullptr,
                              [&](const Json&, std::string_view) { ++records; }, said));
  EXPECT_EQ(said, "earlier\nmodel-inspect: cannot read 'no/such/records.ndjson': No such file or directory\n");
  EXPECT_EQ(records, 0);
}
