// The page's geometry: a row's figures of its scene's topology, the same
// whether the row is made of the record's document or of its values, and
// the Geometry section counted from hand-made records.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch_check.h"
#include "page/page.h"
#include "run_tool.h"

using nlohmann::json;

namespace {

constexpr const char* kDataStart = "<script type=\"application/json\" id=\"report-data\">";

json PageDataOf(const std::string& page) {
  const size_t start = page.find(kDataStart);
  if (start == std::string::npos) return json();
  const size_t from = start + std::string(kDataStart).size();
  return json::parse(page.substr(from, page.find("</script>", from) - from));
}

// A scene's topology as the record gives it, in kGeometryFigures' order
// (components, last there, are the meshes' own: not a scene figure).
json SceneTopology(const std::vector<json>& figures) {
  json topology = json::object();
  for (size_t i = 0; i < figures.size(); ++i) topology[kGeometryFigures[i]] = figures[i];
  return topology;
}

// An ok record of `path`; with a scene topology and one mesh for each
// number of welded components in `components` when `topology` is not null.
json Record(const std::string& path, const json& topology, const std::vector<int>& components) {
  json meshes = json::array();
  for (const int count : components)
    meshes.push_back({{"name", "m"}, {"vertices", 8}, {"faces", 12}, {"primitives", {"triangle"}},
                      {"topology", {{"faces", 12}, {"by_index", {{"components", 99}}}, {"welded", {{"components", count}}}}}});
  json record = {{"schema_version", kRecordSchemaVersion},
                 {"tool", {{"name", "model-inspect"}, {"version", "9.9.9"}}},
                 {"input", {{"path", path}, {"size_bytes", 10}}},
                 {"status", "ok"},
                 {"scene", {{"counts", {{"vertices", 8}, {"faces", 12}}}}},
                 {"meshes", meshes},
                 {"warnings", json::array()},
                 {"seconds", {{"total", 0.5}}}};
  if (!topology.is_null()) record["scene"]["topology"] = topology;
  return record;
}

// The records as lines; `viaValues`: each with a number past 64 bits,
// which the reader hands the JSON library, so the row is made of values.
std::string Lines(const std::vector<json>& records, bool viaValues) {
  std::string lines;
  for (const json& record : records) {
    std::string line = record.dump();
    if (viaValues) line.insert(line.size() - 1, ",\"big\":100000000000000000000");
    lines += line + "\n";
  }
  return lines;
}

const json& GeometryOf(const json& data, const json& row) {
  static const json kNone;
  const json& details = row.back();
  const json& keys = data["detail_keys"];
  const size_t at = static_cast<size_t>(std::find(keys.begin(), keys.end(), "t") - keys.begin());
  return at < details.size() ? details[at] : kNone;
}

}  // namespace

// Six files: a closed tetrahedron; a cube open at one face beside one
// turned inside out; two cubes sharing an edge; an ok record of before
// the figures; a failure; three open meshes of many boundary edges.
TEST(PageGeometry, RowsAndSectionAreTheRecordsFiguresByEitherReading) {
  const json tetra = SceneTopology({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2.366025403784439, 1.0 / 6});
  const json openAndInsideOut = SceneTopology({2, 1, 1, 0, 0, 1, 4, 0, 0, 0, 0, 11, nullptr});
  const json sharedEdge = SceneTopology({1, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 12, nullptr});
  const json manyEdges = SceneTopology({3, 0, 3, 0, 0, 0, 12345, 0, 0, 0, 0, 123.456789, nullptr});
  json failed = {{"schema_version", kRecordSchemaVersion},
                 {"tool", {{"name", "model-inspect"}, {"version", "9.9.9"}}},
                 {"input", {{"path", "m/broken.obj"}, {"size_bytes", 0}}},
                 {"status", "import_error"},
                 {"error", "no faces"},
                 {"warnings", json::array()}};
  const std::vector<json> records = {Record("m/tetra.obj", tetra, {1}),
                                     Record("m/open_cube.obj", openAndInsideOut, {1, 1}),
                                     Record("m/shared_edge.ply", sharedEdge, {1}),
                                     Record("m/old.obj", nullptr, {}),
                                     failed,
                                     Record("m/many.obj", manyEdges, {1, 2, 4})};
  // Counts exactly, area and volume to four digits, components added up
  // over the meshes (after welding).
  const json expected[] = {json::parse("[1,1,0,0,0,0,0,0,0,0,0,2.366,0.1667,1]"),
                           json::parse("[2,1,1,0,0,1,4,0,0,0,0,11,null,2]"),
                           json::parse("[1,0,0,1,0,0,0,1,2,0,0,12,null,1]"), json(), json(),
                           json::parse("[3,0,3,0,0,0,12345,0,0,0,0,123.5,null,7]")};
  for (const bool viaValues : {false, true}) {
    SCOPED_TRACE(viaValues ? "made of values" : "made of the document");
    ScratchDir dir;
    WriteFile(dir.path / "r.ndjson", Lines(records, viaValues));
    const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "r.ndjson"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const json data = PageDataOf(ReadFile(dir.path / "page.html"));
    EXPECT_EQ(data["geometry_figures"], json(kGeometryFigures));
    ASSERT_EQ(data["rows"].size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(GeometryOf(data, data["rows"][i]), expected[i]) << i;
    // A record without the figures pages as before: its details end where they did.
    EXPECT_LT(data["rows"][3].back().size(), std::size(kDetailKeys));
    const json& geometry = data["meta"]["summary"]["geometry"];
    EXPECT_EQ(geometry["measured"], 4);
    EXPECT_EQ(geometry["not_measured"], 1);  // the old ok record; not the failure
    EXPECT_EQ(geometry["closed"], 1);        // the tetrahedron: every mesh closed
    EXPECT_EQ(geometry["open"], 2);
    EXPECT_EQ(geometry["non_manifold"], 1);
    EXPECT_EQ(geometry["inside_out"], 1);
    EXPECT_EQ(geometry["inconsistent"], 0);
    // The most boundary and non-manifold edges first (12,345; 4; 1); the
    // tetrahedron has none and is not listed.
    EXPECT_EQ(geometry["worst"], json::array({{"m/many.obj", 5, expected[5]},
                                              {"m/open_cube.obj", 1, expected[1]},
                                              {"m/shared_edge.ply", 2, expected[2]}}));
  }
}

// The worst files are ten at most, the earlier file first among equals.
TEST(PageGeometry, WorstFilesAreTenTheEarlierFirstAmongEquals) {
  std::vector<json> records;
  for (int i = 0; i < 12; ++i)  // boundary edges 1, 1, 2, 2, ..., 6, 6
    records.push_back(Record("m/" + std::to_string(i) + ".obj",
                             SceneTopology({1, 0, 1, 0, 0, 0, 1 + i / 2, 0, 0, 0, 0, 1, nullptr}), {1}));
  ScratchDir dir;
  WriteFile(dir.path / "r.ndjson", Lines(records, false));
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "r.ndjson"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json geometry = PageDataOf(ReadFile(dir.path / "page.html"))["meta"]["summary"]["geometry"];
  std::vector<std::string> worst;
  for (const json& file : geometry["worst"]) worst.push_back(file[0]);
  EXPECT_EQ(worst, (std::vector<std::string>{"m/10.obj", "m/11.obj", "m/8.obj", "m/9.obj", "m/6.obj", "m/7.obj",
                                              "m/4.obj", "m/5.obj", "m/2.obj", "m/3.obj"}));
  EXPECT_EQ(geometry["open"], 12);
  EXPECT_EQ(geometry["closed"], 0);
}
