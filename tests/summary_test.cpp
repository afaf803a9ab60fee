// --format summary: the example collection's files as a person reads them,
// and the summary of records built here for what the collection lacks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "run_tool.h"
#include "summary/summary.h"

namespace {

const std::filesystem::path kCollection = std::filesystem::path(SOURCE_DIR) / "examples" / "collection";

struct CollectionCase {
  const char* name;
  const char* file;
  int status;
  const char* summary;  // after the model line
};

// Worked out from each file: the OBJ reader adds a default material before
// the file's own and a node for each object below the root; default
// post-processing triangulates (a quad is two faces) and joins vertices
// that agree in every attribute (a cube's corner is three: one a side);
// the texture's memory is 4 x 4 pixels at 4 bytes and a third more for
// its mips (64 + 21); glTF is in metres with +Y up by its definition.
const CollectionCase kCollectionCases[] = {
    {"Crate", "crate.obj", 0,
     "status         ok\n"
     "format         Wavefront Object Importer\n"
     "meshes         1\n"
     "vertices       24\n"
     "faces          12\n"
     "materials      2\n"
     "textures       1 file named (0 not found), 0 embedded\n"
     "nodes          2\n"
     "animations     0\n"
     "box            (-0.5, 0, -0.5) to (0.5, 1, 0.5)\n"
     "size           1 x 1 x 1 in the file's units (metres not known)\n"
     "units          not declared\n"
     "up axis        not declared\n"
     "texture memory 85 bytes in 1 image of 16 pixels\n"
     "geometry       1 of 1 mesh closed\n"
     "\n"
     // A box of six quads, each with its own four corners (its own texture
     // coordinates): open at every edge by index, closed once equal positions
     // are welded.
     "info (1)\n"
     "  MESH_OPEN_AT_SEAMS (mesh 0): mesh 'crate' is open only where its vertices are split at equal positions "
     "(seams)\n"
     "\n"
     "verdict: no problems found\n"},
    {"Tetrahedron", "tetrahedron.off", 0,
     "status         ok\n"
     "format         OFF Importer\n"
     "meshes         1\n"
     "vertices       4\n"
     "faces          4\n"
     "materials      1\n"
     "textures       0 files named (0 not found), 0 embedded\n"
     "nodes          1\n"
     "animations     0\n"
     "box            (0, 0, 0) to (1, 1, 1)\n"
     "size           1 x 1 x 1 in the file's units (metres not known)\n"
     "units          not declared\n"
     "up axis        not declared\n"
     "texture memory 0 bytes in 0 images of 0 pixels\n"
     "geometry       1 of 1 mesh closed\n"
     "\n"
     "info (1)\n"
     "  TANGENTS_NOT_COMPUTED (mesh 0): tangents not computed: it has no normals\n"
     "\n"
     "verdict: no problems found\n"},
    {"GltfWithItsBuffer", "triangle.gltf", 0,
     "status         ok\n"
     "format         glTF2 Importer\n"
     "meshes         1\n"
     "vertices       3\n"
     "faces          1\n"
     "materials      2\n"
     "textures       0 files named (0 not found), 0 embedded\n"
     "nodes          1\n"
     "animations     0\n"
     "box            (0, 0, 0) to (1, 1, 0)\n"
     "size           1 x 1 x 0 m\n"
     "units          1 m a unit (declared by the format)\n"
     "up axis        +Y\n"
     "texture memory 0 bytes in 0 images of 0 pixels\n"
     "geometry       0 of 1 mesh closed\n"
     "\n"
     "info (1)\n"
     "  TANGENTS_NOT_COMPUTED (mesh 0): tangents not computed: it has no texture coordinates in channel 0\n"
     "\n"
     "verdict: no problems found\n"},
    {"MissingTexture", "missing_texture.obj", 0,
     "status         ok\n"
     "format         Wavefront Object Importer\n"
     "meshes         1\n"
     "vertices       4\n"
     "faces          2\n"
     "materials      2\n"
     "textures       1 file named (1 not found), 0 embedded\n"
     "nodes          2\n"
     "animations     0\n"
     "box            (-1, -1, 0) to (1, 1, 0)\n"
     "size           2 x 2 x 0 in the file's units (metres not known)\n"
     "units          not declared\n"
     "up axis        not declared\n"
     "texture memory 0 bytes in 0 images of 0 pixels\n"
     "geometry       0 of 1 mesh closed\n"
     "\n"
     "warnings (1)\n"
     "  TEXTURE_FILE_MISSING (material 1): texture 'paint.png' (diffuse 0) not found\n"
     "\n"
     "verdict: 1 warning\n"},
};

class CollectionSummary : public testing::TestWithParam<CollectionCase> {};

// The summary of each file, whole; no log is written, as with --format json,
// and the exit status is json's.
TEST_P(CollectionSummary, IsWhatTheFileHolds) {
  const CollectionCase& c = GetParam();
  ScratchDir dir;
  const std::string model = (kCollection / c.file).string();
  const ToolRun run = RunTool(kTool, {"--format", "summary", model}, dir.path);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "model          " + model + "\n" + c.summary);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "assimp_log.txt"));
}

INSTANTIATE_TEST_SUITE_P(Summary, CollectionSummary, testing::ValuesIn(kCollectionCases),
                         [](const testing::TestParamInfo<CollectionCase>& row) { return row.param.name; });

// A file the library rejects: its status and the library's reason, the
// verdict first of all that it was not imported; status 1, as json's.
TEST(Summary, RejectedFileSaysSoAndFails) {
  ScratchDir dir;
  const std::string model = (kCollection / "broken.ply").string();
  const ToolRun run = RunTool(kTool, {"--format", "summary", model}, dir.path);
  EXPECT_EQ(run.status, 1);
  const std::string head = "model          " + model + "\nstatus         import_error\nerror          ";
  ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
  EXPECT_NE(run.out[head.size()], '\n') << "the error line gives the library's reason";
  EXPECT_EQ(run.out.find("\nmeshes"), std::string::npos);
  const std::string last = run.out.substr(run.out.rfind("\nverdict: ") + 1);
  EXPECT_EQ(last.rfind("verdict: not imported (import_error)", 0), 0u) << last;
  EXPECT_EQ(last.back(), '\n');
}

// Where the summary runs and where it does not: one model only.
TEST(Summary, WorksWithOneModelOnly) {
  ScratchDir dir;
  const ToolRun batch = RunTool(kTool, {"--batch", "--format", "summary", kCollection.string()}, dir.path);
  EXPECT_EQ(batch.status, 2);
  EXPECT_EQ(batch.err, "model-inspect: --batch writes json or csv, not summary; see model-inspect --help\n");
  const ToolRun merge = RunTool(kTool, {"--format", "summary", "--merge", "a.ndjson"}, dir.path);
  EXPECT_EQ(merge.status, 2);
  EXPECT_EQ(merge.err, "model-inspect: --format summary works with one model only; see model-inspect --help\n");
  // The options of --format json's worker hold for the summary too.
  const ToolRun limited = RunTool(
      kTool, {"--format", "summary", "--timeout", "100", "--no-log", (kCollection / "tetrahedron.off").string()}, dir.path);
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_NE(limited.out.find("\nverdict: no problems found\n"), std::string::npos) << limited.out;
}

struct RecordCase {
  const char* name;
  const char* record;  // JSON
  const char* summary;
};

// Records built here for what the collection's files do not show: errors
// and repeated warnings with meshes of faulty geometry, a failed import
// with the library's words, a scene whose units are declared in
// centimetres (made without topology: no geometry line), and no placed
// positions.
const RecordCase kRecordCases[] = {
    {"ErrorsAndRepeats",
     R"({"input": {"path": "a.obj"}, "status": "ok",
         "scene": {"counts": {"meshes": 2, "vertices": 7, "faces": 3, "materials": 1, "nodes": 1, "animations": 1,
                              "embedded_textures": 0},
                   "bounding_box": {"min": [0, 0, 0], "max": [2, 0.25, 1e7]}, "source": {"format": null},
                   "textures": {"count": 0, "pixels": 0, "gpu_bytes": 0},
                   "topology": {"meshes": 2, "closed_meshes": 1, "open_meshes": 1, "non_manifold_meshes": 1,
                                "inconsistent_meshes": 1, "inside_out_meshes": 0}},
         "warnings": [
           {"code": "IMPORTER_WARNING", "severity": "warning", "message": "odd", "count": 3},
           {"code": "FACE_INDEX_OUT_OF_RANGE", "severity": "error", "message": "face 2", "mesh": 1234567, "count": 1},
           {"code": "NON_FINITE_POSITION", "severity": "error", "message": "x", "mesh": 0, "count": 2}]})",
     "model          a.obj\n"
     "status         ok\n"
     "format         not named\n"
     "meshes         2\n"
     "vertices       7\n"
     "faces          3\n"
     "materials      1\n"
     "textures       0 files named (0 not found), 0 embedded\n"
     "nodes          1\n"
     "animations     1\n"
     "box            (0, 0, 0) to (2, 0.25, 1e+07)\n"
     "size           2 x 0.25 x 1e+07 in the file's units (metres not known)\n"
     "units          not declared\n"
     "up axis        not declared\n"
     "texture memory 0 bytes in 0 images of 0 pixels\n"
     "geometry       1 of 2 meshes closed, 1 non-manifold, 1 wound inconsistently\n"
     "\n"
     "errors (3)\n"
     "  FACE_INDEX_OUT_OF_RANGE (mesh 1234567): face 2\n"
     "  NON_FINITE_POSITION (mesh 0) x2: x\n"
     "\n"
     "warnings (3)\n"
     "  IMPORTER_WARNING x3: odd\n"
     "\n"
     "verdict: 3 errors, 3 warnings\n"},
    {"ImportFailed",
     R"({"input": {"path": "b\u001b[2J.ply"}, "status": "import_error", "error": "bad header",
         "warnings": [{"code": "IMPORTER_ERROR", "severity": "error", "message": "bad header", "count": 1}]})",
     "model          b\\x1b[2J.ply\n"
     "status         import_error\n"
     "error          bad header\n"
     "\n"
     "errors (1)\n"
     "  IMPORTER_ERROR: bad header\n"
     "\n"
     "verdict: not imported (import_error), 1 error\n"},
    {"CentimetresAndTextures",
     R"({"input": {"path": "c.fbx"}, "status": "ok",
         "scene": {"counts": {"meshes": 1, "vertices": 3, "faces": 1, "materials": 2, "nodes": 2, "animations": 0,
                              "embedded_textures": 1},
                   "bounding_box": {"min": [-100, 0, 0], "max": [100, 50, 0]}, "size_metres": [2, 0.5, 0],
                   "source": {"format": "Autodesk FBX Importer",
                              "units": {"metres_per_unit": 0.01, "declared_by": "UnitScaleFactor"}, "up_axis": "+Z"},
                   "textures": {"count": 2, "pixels": 1310720, "gpu_bytes": 6990505}},
         "materials": [{"textures": [{"path": "a.png", "found": true}, {"path": "b.png", "found": false}]},
                       {"textures": [{"path": "a.png", "found": true}, {"path": "*0", "found": true}]}],
         "warnings": []})",
     "model          c.fbx\n"
     "status         ok\n"
     "format         Autodesk FBX Importer\n"
     "meshes         1\n"
     "vertices       3\n"
     "faces          1\n"
     "materials      2\n"
     "textures       2 files named (1 not found), 1 embedded\n"
     "nodes          2\n"
     "animations     0\n"
     "box            (-100, 0, 0) to (100, 50, 0)\n"
     "size           2 x 0.5 x 0 m\n"
     "units          0.01 m a unit (declared by UnitScaleFactor)\n"
     "up axis        +Z\n"
     "texture memory 6990505 bytes (6.7 MiB) in 2 images of 1310720 pixels\n"
     "\n"
     "verdict: no problems found\n"},
    {"NothingPlaced",
     R"({"input": {"path": "d.obj"}, "status": "ok",
         "scene": {"counts": {}, "bounding_box": null, "source": {}, "textures": {"gpu_bytes": 1024}},
         "warnings": [{"code": "MESH_UNREFERENCED", "severity": "warning", "message": "m", "mesh": 0, "count": 1},
                      {"code": "TANGENTS_NOT_COMPUTED", "severity": "info", "message": "t", "count": 4}]})",
     "model          d.obj\n"
     "status         ok\n"
     "format         not named\n"
     "meshes         0\n"
     "vertices       0\n"
     "faces          0\n"
     "materials      0\n"
     "textures       0 files named (0 not found), 0 embedded\n"
     "nodes          0\n"
     "animations     0\n"
     "box            none (no placed positions)\n"
     "size           none\n"
     "units          not declared\n"
     "up axis        not declared\n"
     "texture memory 1024 bytes (1.0 KiB) in 0 images of 0 pixels\n"
     "\n"
     "warnings (1)\n"
     "  MESH_UNREFERENCED (mesh 0): m\n"
     "\n"
     "info (4)\n"
     "  TANGENTS_NOT_COMPUTED x4: t\n"
     "\n"
     "verdict: 1 warning\n"},
    // Not a record of this tool at all: what it holds, and no exception.
    {"NoRecord", R"([1, 2])",
     "model          \n"
     "status         \n"
     "\n"
     "verdict: not imported (no status)\n"},
};

class RecordSummary : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordSummary, SaysWhatTheRecordHolds) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(SummaryText(Json::parse(c.record)), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Summary, RecordSummary, testing::ValuesIn(kRecordCases),
                         [](const testing::TestParamInfo<RecordCase>& row) { return row.param.name; });

}  // namespace
