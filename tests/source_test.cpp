// Where a scene comes from: its reader, version, generator and copyright,
// its units and axes where the format declares them, its size in metres,
// and a warning when that size is implausible for its units.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <assimp/commonMetaData.h>
#include <assimp/scene.h>

#include "batch_check.h"
#include "record/record.h"
#include "run_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A Collada triangle (0,0,0) (X,0,0) (0,Y,0) with the given <asset>.
std::string Collada(const std::string& asset, const std::string& x, const std::string& y) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
         "  <asset>" + asset + "</asset>\n"
         "  <library_geometries><geometry id=\"tri\"><mesh>\n"
         "    <source id=\"p\"><float_array id=\"pa\" count=\"9\">0 0 0 " + x + " 0 0 0 " + y + " 0</float_array>\n"
         "      <technique_common><accessor source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/>"
         "<param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>\n"
         "    <vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>\n"
         "    <triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles>\n"
         "  </mesh></geometry></library_geometries>\n"
         "  <library_visual_scenes><visual_scene id=\"s\"><node id=\"n\"><instance_geometry url=\"#tri\"/></node>"
         "</visual_scene></library_visual_scenes>\n"
         "  <scene><instance_visual_scene url=\"#s\"/></scene>\n"
         "</COLLADA>\n";
}

// A glTF triangle (0,0,0) (X,0,0) (0,X,0), its buffer inline, with `asset`.
std::string Gltf(const json& asset, float x) {
  const float positions[9] = {0, 0, 0, x, 0, 0, 0, x, 0};
  std::string bytes(reinterpret_cast<const char*>(positions), sizeof positions);  // little-endian machines
  std::string text;
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < bytes.size(); i += 3) {  // 36 bytes: no padding
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text += kDigits[group >> shift & 63];
  }
  return json({{"asset", asset},
               {"scene", 0},
               {"scenes", {{{"nodes", {0}}}}},
               {"nodes", {{{"mesh", 0}}}},
               {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}}}}}},
               {"buffers", {{{"byteLength", 36}, {"uri", "data:application/octet-stream;base64," + text}}}},
               {"bufferViews", {{{"buffer", 0}, {"byteLength", 36}}}},
               {"accessors",
                {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}},
                  {"max", {x, x, 0}}}}}})
      .dump();
}

// An ASCII FBX 7.4 triangle (0,0,0) (X,0,0) (0,X,0) in units of `scale`
// centimetres, +Z up and -Y front.
std::string Fbx(const std::string& scale, const std::string& x) {
  return "; FBX 7.4.0 project file\n"
         "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n\tCreator: \"Hand Written 1.0\"\n}\n"
         "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n"
         "\t\tP: \"UpAxis\", \"int\", \"Integer\", \"\",2\n\t\tP: \"UpAxisSign\", \"int\", \"Integer\", \"\",1\n"
         "\t\tP: \"FrontAxis\", \"int\", \"Integer\", \"\",1\n\t\tP: \"FrontAxisSign\", \"int\", \"Integer\", \"\",-1\n"
         "\t\tP: \"UnitScaleFactor\", \"double\", \"Number\", \"\"," + scale + "\n\t}\n}\n"
         "Objects:  {\n\tGeometry: 1000, \"Geometry::tri\", \"Mesh\" {\n"
         "\t\tVertices: *9 {\n\t\t\ta: 0,0,0," + x + ",0,0,0," + x + ",0\n\t\t}\n"
         "\t\tPolygonVertexIndex: *3 {\n\t\t\ta: 0,1,-3\n\t\t}\n\t}\n"
         "\tModel: 2000, \"Model::tri\", \"Mesh\" {\n\t\tVersion: 232\n\t}\n}\n"
         "Connections:  {\n\tC: \"OO\",1000,2000\n\tC: \"OO\",2000,0\n}\n";
}

struct SourceCase {
  const char* name;
  std::string file, bytes;
  json source;  // the record's scene.source
  json size;    // scene.size_metres; null: none
  bool implausible;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class Source : public ::testing::TestWithParam<SourceCase> {};

TEST_P(Source, AsTheFileDeclaresIt) {
  const SourceCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / c.file, c.bytes);
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", c.file}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json record = json::parse(run.out);
  json source = record["scene"]["source"];
  if (c.source["format"].is_null()) source.erase("format");  // the reader's name is the library's
  json expected = c.source;
  if (expected["format"].is_null()) expected.erase("format");
  EXPECT_EQ(source, expected);
  if (c.size.is_null()) {
    EXPECT_FALSE(record["scene"].contains("size_metres")) << record["scene"];
  } else {
    EXPECT_EQ(record["scene"]["size_metres"], c.size);
  }
  bool warned = false;
  for (const json& warning : record["warnings"]) warned = warned || warning["code"] == "SIZE_IMPLAUSIBLE";
  EXPECT_EQ(warned, c.implausible) << record["warnings"];
}

const json kNone = {{"format", nullptr}, {"format_version", nullptr}, {"generator", nullptr}, {"copyright", nullptr},
                    {"units", nullptr},  {"up_axis", nullptr},        {"front_axis", nullptr}};

json Units(double metres, const char* by) { return {{"metres_per_unit", metres}, {"declared_by", by}}; }

// What a Collada or FBX file states of its unit and up axis, and whether
// the import applied it.
json Declared(json metres, json name, json up, bool applied) {
  return {{"metres_per_unit", std::move(metres)}, {"unit_name", std::move(name)}, {"up_axis", std::move(up)},
          {"applied", applied}};
}

// `declared` is left out when it is absent (a format that states none).
json SourceOf(const char* format, const char* version, json generator, json copyright, json units, json up, json front,
              std::optional<json> declared = std::nullopt) {
  json source = {{"format", format},       {"format_version", version}, {"generator", std::move(generator)},
                 {"copyright", std::move(copyright)}, {"units", std::move(units)}, {"up_axis", std::move(up)},
                 {"front_axis", std::move(front)}};
  if (declared) source["declared"] = std::move(*declared);
  return source;
}

INSTANTIATE_TEST_SUITE_P(
    Record, Source,
    ::testing::Values(
        SourceCase{"GltfIsMetresYUp", "t.gltf",
                   Gltf({{"version", "2.0"}, {"generator", "Hand Written 2.0"}, {"copyright", "CC0 Someone"}}, 2.0f),
                   SourceOf("glTF2 Importer", "2.0", "Hand Written 2.0", "CC0 Someone",
                            Units(1.0, "the format"), "+Y", "+Z"),
                   json({2.0, 2.0, 0.0}), false},
        // Centimetres and Z up, applied by the import: 100 by 50 cm in the
        // file's xy plane is 1 m along x and 0.5 m along z once y is up.
        SourceCase{"ColladaAsTheImportAppliedItsUnit", "t.dae",
                   Collada("<contributor><authoring_tool>Hand Written 3</authoring_tool><copyright>(c) Us"
                           "</copyright></contributor><unit name=\"centimeter\" meter=\"0.01\"/><up_axis>Z_UP"
                           "</up_axis>",
                           "100", "50"),
                   SourceOf("Collada Importer", "1.4.1", "Hand Written 3", "(c) Us",
                            Units(1.0, "the import, which applied the file's unit"), "+Y", nullptr,
                            Declared(0.01, "centimeter", "+Z", true)),
                   json({1.0, 0.0, 0.5}), false},
        // Inches (0.0254 m) and X up, applied: 100 by 50 inches in the
        // file's xy plane, its x turned to y, is 1.27 m along -x and 2.54 m
        // along y.
        SourceCase{"ColladaInInchesXUp", "t.dae",
                   Collada("<unit meter=\"0.0254\" name=\"inch\"/><up_axis>X_UP</up_axis>", "100", "50"),
                   SourceOf("Collada Importer", "1.4.1", nullptr, nullptr,
                            Units(1.0, "the import, which applied the file's unit"), "+Y", nullptr,
                            Declared(0.0254, "inch", "+X", true)),
                   json({1.27, 2.54, 0.0}), false},
        // A header past the bytes read for it (a 70,000-byte comment
        // first) says nothing; the import reads the whole file.
        SourceCase{"ColladaHeaderPastWhatIsRead", "t.dae",
                   Collada("<!--" + std::string(70000, 'x') + "--><unit meter=\"0.01\"/>", "100", "100"),
                   SourceOf("Collada Importer", "1.4.1", nullptr, nullptr,
                            Units(1.0, "the import, which applied the file's unit"), "+Y", nullptr, json(nullptr)),
                   json({1.0, 1.0, 0.0}), false},
        // A header that states neither: the import takes metres and Y up.
        SourceCase{"ColladaDeclaringNeither", "t.dae", Collada("<created>2026-01-01T00:00:00</created>", "1", "1"),
                   SourceOf("Collada Importer", "1.4.1", nullptr, nullptr,
                            Units(1.0, "the import, which applied the file's unit"), "+Y", nullptr,
                            Declared(nullptr, nullptr, nullptr, true)),
                   json({1.0, 1.0, 0.0}), false},
        // Inches (2.54 cm a unit): 50 units are 1.27 m.
        SourceCase{"FbxByItsUnitScaleFactor", "t.fbx", Fbx("2.54", "50"),
                   SourceOf("Autodesk FBX Importer", "7400", "Hand Written 1.0", nullptr,
                            Units(0.0254, "UnitScaleFactor"), "+Z", "-Y", Declared(0.0254, nullptr, "+Z", false)),
                   json({1.27, 1.27, 0.0}), false},
        SourceCase{"ObjDeclaresNone", "t.obj", "v 0 0 0\nv 5000 0 0\nv 0 1 0\nf 1 2 3\n", kNone, nullptr, false},
        // A chair 2 km across in metres; a part 0.5 mm across in centimetres.
        SourceCase{"TooLargeForItsUnits", "big.gltf", Gltf({{"version", "2.0"}}, 2000.0f),
                   SourceOf("glTF2 Importer", "2.0", nullptr, nullptr, Units(1.0, "the format"), "+Y", "+Z"),
                   json({2000.0, 2000.0, 0.0}), true},
        SourceCase{"TooSmallForItsUnits", "small.fbx", Fbx("1", "0.05"),
                   SourceOf("Autodesk FBX Importer", "7400", "Hand Written 1.0", nullptr, Units(0.01, "UnitScaleFactor"),
                            "+Z", "-Y", Declared(0.01, nullptr, "+Z", false)),
                   json({0.0005, 0.0005, 0.0}), true}),
    [](const ::testing::TestParamInfo<SourceCase>& param) { return std::string(param.param.name); });

// What a Collada header declares, read from bytes that may be cut or
// hostile: whole headers give their unit and axis, anything else nothing.
struct HeaderCase {
  const char* name;
  std::string head;
  Json declared;  // null: says nothing
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

Json Said(Json metres, Json name, Json up) {
  return {{"metres_per_unit", std::move(metres)}, {"unit_name", std::move(name)}, {"up_axis", std::move(up)}};
}

std::string InAsset(const std::string& inside) { return "<COLLADA version=\"1.4.1\"><asset>" + inside + "</asset>"; }

class ColladaHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ColladaHeader, SaysWhatAWholeHeaderStates) {
  EXPECT_EQ(ColladaDeclared(GetParam().head), GetParam().declared);
}

INSTANTIATE_TEST_SUITE_P(
    Record, ColladaHeader,
    ::testing::Values(
        HeaderCase{"Whole", "<?xml version=\"1.0\"?>\n" + InAsset("<unit name=\"centimeter\" meter=\"0.01\"/>"
                                                                "<up_axis>Z_UP</up_axis>") + "<scene/>",
                   Said(0.01, "centimeter", "+Z")},
        HeaderCase{"PrefixedSingleQuotedSpaced",
                   "<c:COLLADA xmlns:c='x'>\n <c:asset>\n  <c:unit meter = '0.3048' name='foot' />\n"
                   "  <c:up_axis>\n Y_UP \n</c:up_axis>\n </c:asset>",
                   Said(0.3048, "foot", "+Y")},
        HeaderCase{"CommentedOutUnitNotRead", InAsset("<!-- <unit meter=\"5\"/> --><unit meter=\"2\"/>"),
                   Said(2.0, nullptr, nullptr)},
        HeaderCase{"QuotedBracketAndEntities", InAsset("<unit name=\"a>b &amp; &lt;c&gt;\" meter=\"1\"/>"),
                   Said(1.0, "a>b & <c>", nullptr)},
        HeaderCase{"MeterNotANumber", InAsset("<unit meter=\"abc\" name=\"x\"/><up_axis>W_UP</up_axis>"),
                   Said(nullptr, "x", nullptr)},
        HeaderCase{"MeterNegative", InAsset("<unit meter=\"-1\"/>"), Said(nullptr, nullptr, nullptr)},
        HeaderCase{"MeterZero", InAsset("<unit meter=\"0\"/>"), Said(nullptr, nullptr, nullptr)},
        HeaderCase{"MeterInfinite", InAsset("<unit meter=\"inf\"/>"), Said(nullptr, nullptr, nullptr)},
        HeaderCase{"MeterOutOfRange", InAsset("<unit meter=\"1e999\"/>"), Said(nullptr, nullptr, nullptr)},
        HeaderCase{"MeterWithTrailingText", InAsset("<unit meter=\"1m\"/>"), Said(nullptr, nullptr, nullptr)},
        HeaderCase{"AttributeUnquoted", InAsset("<unit meter=1/>"), Said(nullptr, nullptr, nullptr)},
        HeaderCase{"StatesNeither", InAsset("<created>today</created>"), Said(nullptr, nullptr, nullptr)},
        HeaderCase{"Empty", "", nullptr},
        HeaderCase{"NotCollada", "<html><asset><unit meter=\"1\"/></asset></html>", nullptr},
        HeaderCase{"AssetNotFirst", "<COLLADA><library_geometries/><asset><unit meter=\"1\"/></asset>", nullptr},
        HeaderCase{"UnitLeftOpen", "<COLLADA><asset><unit meter=\"1\"></asset></COLLADA>", nullptr},
        HeaderCase{"CommentNeverEnds", "<COLLADA><asset><!-- <unit meter=\"1\"/></asset>", nullptr},
        HeaderCase{"QuoteNeverEnds", "<COLLADA><asset><unit meter=\"1/></asset>", nullptr},
        HeaderCase{"NestedTooDeep",
                   InAsset("<a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a>"
                           "</a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a>"),
                   nullptr},
        HeaderCase{"ClosedBeforeOpened", "</asset><COLLADA><asset></asset>", nullptr}),
    [](const ::testing::TestParamInfo<HeaderCase>& param) { return std::string(param.param.name); });

// A header cut anywhere before its </asset> ends says nothing; from there
// on, all it states.
TEST(ColladaHeader, CutAnywhereSaysNothing) {
  const std::string whole = "<?xml version=\"1.0\"?>\n<COLLADA><asset><!-- a > b --><unit meter=\"0.0254\" "
                            "name=\"inch\"/><up_axis>X_UP</up_axis></asset><library_geometries>";
  const size_t end = whole.find("</asset>") + std::string("</asset>").size();
  for (size_t size = 0; size < end; ++size)
    EXPECT_EQ(ColladaDeclared(std::string_view(whole).substr(0, size)), Json(nullptr)) << size;
  for (size_t size = end; size <= whole.size(); ++size)
    EXPECT_EQ(ColladaDeclared(std::string_view(whole).substr(0, size)), Said(0.0254, "inch", "+X")) << size;
}

// FBX's statements as the library keeps them in the scene's metadata (a
// float UnitScaleFactor in centimetres, the axis and its sign as integers):
// metres a unit are the factor / 100, the import applies neither.
TEST(Record, FbxDeclaredFromTheLibrarysMetadata) {
  const auto declared = [](float scale, int32_t axis, int32_t sign) {
    aiScene scene;
    scene.mMetaData = aiMetadata::Alloc(4);
    scene.mMetaData->Set(0, AI_METADATA_SOURCE_FORMAT, aiString("Autodesk FBX Importer"));
    scene.mMetaData->Set(1, "UnitScaleFactor", scale);
    scene.mMetaData->Set(2, "UpAxis", axis);
    scene.mMetaData->Set(3, "UpAxisSign", sign);
    RecordInput input;
    input.path = "no such file.fbx";
    return SourceSection(scene, input)["declared"];
  };
  Json metres = Said(1.0, nullptr, "-Y");
  metres["applied"] = false;
  EXPECT_EQ(declared(100.0f, 1, -1), metres);
  Json none = Said(nullptr, nullptr, nullptr);  // no unit of zero size, no fourth axis
  none["applied"] = false;
  EXPECT_EQ(declared(0.0f, 3, 1), none);
}

// A Collada model from standard input: its header is read from the bytes
// the import read.
TEST(Record, ColladaDeclaredFromStandardInput) {
  ScratchDir dir;
  WriteFile(dir.path / "t.dae", Collada("<unit meter=\"0.0254\" name=\"inch\"/><up_axis>Z_UP</up_axis>", "1", "1"));
  const ToolRun run = RunTool("/bin/sh", {"-c", "'" + kTool + "' --format json --no-timing --hint dae - < t.dae"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["scene"]["source"]["declared"],
            json({{"metres_per_unit", 0.0254}, {"unit_name", "inch"}, {"up_axis", "+Z"}, {"applied", true}}));
}

}  // namespace
