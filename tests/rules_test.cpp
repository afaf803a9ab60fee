// Rules a team writes in TOML, checked against records: each rule kept and
// broken, budgets chosen by glob, the file's own errors, the exit status,
// and the same result over records served from the cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "batch_check.h"
#include "record_check.h"
#include "run_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG's signature and header: `width` x `height` RGBA pixels.
std::string Png(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(width) + Be32(height) + "\x08\x06" +
         std::string(3, '\0') + Be32(0);
}

// One triangle of side 1, without normals or texture coordinates.
constexpr const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
// A quad (two triangles once triangulated), with normals and texture coordinates.
constexpr const char* kQuad =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "f 1/1/1 2/2/1 3/3/1 4/4/1\n";

// The collection the rules are tried on.
void WriteCollection(const fs::path& dir) {
  WriteFile(dir / "tri.obj", kTriangle);
  WriteFile(dir / "quad.obj", kQuad);
  WriteFile(dir / "tex.obj", std::string("mtllib tex.mtl\nusemtl t\n") + kQuad);
  WriteFile(dir / "tex.mtl", "newmtl t\nmap_Kd c.png\nmap_Ks d.png\nmap_Ke gone.png\n");
  WriteFile(dir / "c.png", Png(300, 200));
  WriteFile(dir / "d.png", Png(256, 256));
  WriteFile(dir / "lost.obj", std::string("mtllib lost.mtl\n") + kQuad);
  // A closed tetrahedron, one face wound the other way (closed, not
  // consistently oriented), a triangle beside a zero-area one, and an open
  // box of five quads beside a second, detached triangle.
  const std::string tetrahedron = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n";
  WriteFile(dir / "tet.obj", tetrahedron + "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
  WriteFile(dir / "miswound.obj", tetrahedron + "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 4 3\n");
  WriteFile(dir / "flat.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 2 0 0\nf 1 2 3\nf 1 2 4\n");
  WriteFile(dir / "box.obj",
            "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
            "v 5 0 0\nv 6 0 0\nv 5 1 0\n"
            "f 1 4 3 2\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\nf 9 10 11\n");
}

// The RULE_BROKEN messages of a record.
json Broken(const json& record) {
  json messages = json::array();
  for (const json& warning : record["warnings"])
    if (warning["code"] == "RULE_BROKEN") {
      EXPECT_EQ(warning["severity"], "error");
      messages.push_back(warning["message"]);
    }
  return messages;
}

struct RuleCase {
  const char* name;
  const char* rules;
  const char* model;
  json broken;  // worked out from the model: what each rule must say
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class Rules : public testing::TestWithParam<RuleCase> {};

TEST_P(Rules, KeptAndBroken) {
  const RuleCase& c = GetParam();
  ScratchDir dir;
  WriteCollection(dir.path);
  WriteFile(dir.path / "rules.toml", c.rules);
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", "--rules", "rules.toml", c.model}, dir.path);
  EXPECT_EQ(run.status, c.broken.empty() ? 0 : 1) << run.err;
  EXPECT_TRUE(ValidRecords(run.out));
  EXPECT_EQ(Broken(json::parse(run.out)), c.broken);
  // The batch, and --check over the record a batch made without rules,
  // say the same.
  const ToolRun batch = RunTool(kTool, {"--batch", "--no-timing", "--rules", "rules.toml", c.model}, dir.path);
  ASSERT_FALSE(batch.out.empty()) << batch.err;
  EXPECT_EQ(Broken(json::parse(batch.out)), c.broken);
  const ToolRun plain = RunTool(kTool, {"--batch", "--no-timing", c.model}, dir.path);
  WriteFile(dir.path / "plain.ndjson", plain.out);
  const ToolRun checked = RunTool(kTool, {"--check", "--rules", "rules.toml", "plain.ndjson"}, dir.path);
  EXPECT_EQ(checked.status, c.broken.empty() ? 0 : 1) << checked.err;
  ASSERT_FALSE(checked.out.empty()) << checked.err;
  EXPECT_EQ(Broken(json::parse(checked.out)), c.broken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    testing::Values(
        RuleCase{"MaxTrianglesKept", "max_triangles = 2\n", "quad.obj", json::array()},
        RuleCase{"MaxTrianglesBroken", "max_triangles = 1\n", "quad.obj",
                 {"max_triangles = 1 broken: 2 triangles"}},
        RuleCase{"MaxVertices", "max_vertices = 3\n", "quad.obj", {"max_vertices = 3 broken: 4 vertices"}},
        RuleCase{"MaxMeshes", "max_meshes = 0\nmax_materials = 9\nmax_nodes = 9\n", "tri.obj",
                 {"max_meshes = 0 broken: 1 meshes"}},
        RuleCase{"MaxMeshFaces", "max_mesh_faces = 1\nmax_mesh_vertices = 4\n", "quad.obj",
                 {"max_mesh_faces = 1 broken by mesh 0: 2 faces"}},
        RuleCase{"NormalsAndUvsKept", "normals_required = true\nuvs_required = true\n", "quad.obj", json::array()},
        RuleCase{"NormalsAndUvsBroken", "normals_required = true\nuvs_required = true\n", "tri.obj",
                 {"normals_required broken by mesh 0: it has no normals",
                  "uvs_required broken by mesh 0: it has no texture coordinates"}},
        RuleCase{"NormalsNotAsked", "normals_required = false\n", "tri.obj", json::array()},
        RuleCase{"ExtensionsKept", "extensions = [\"glb\", \"OBJ\"]\n", "tri.obj", json::array()},
        RuleCase{"ExtensionsBroken", "extensions = [\"glb\"]\n", "tri.obj", {"extensions = [\"glb\"] broken: obj"}},
        RuleCase{"TexturesFound", "textures_found = true\n", "tex.obj",
                 {"textures_found broken: texture 'gone.png' not found"}},
        RuleCase{"TexturePowerOfTwo", "texture_power_of_two = true\n", "tex.obj",
                 {"texture_power_of_two broken by texture 'c.png': 300 x 200 pixels"}},
        // c.png: 60,000 pixels; d.png: 65,536.
        RuleCase{"MaxTexturePixels", "max_texture_pixels = 60000\n", "tex.obj",
                 {"max_texture_pixels = 60000 broken by texture 'd.png': 65536 pixels (256 x 256)"}},
        // c.png: 240,000 bytes and 80,000 for its mips; d.png: 262,144 and 87,381.
        RuleCase{"MaxTextureGpuBytes", "max_texture_gpu_bytes = 320000\n", "tex.obj",
                 {"max_texture_gpu_bytes = 320000 broken by texture 'd.png': 349525 bytes estimated"}},
        // Its material library is not there: two errors of the library.
        RuleCase{"MaxErrors", "max_errors = 1\nmax_warnings = 0\n", "lost.obj",
                 {"max_errors = 1 broken: 2 of severity error"}},
        // In the order of the rules' names.
        RuleCase{"SizeRange", "min_size = 2\nmax_size = 0.5\n", "tri.obj",
                 {"max_size = 0.5 broken: the largest side is 1.0", "min_size = 2.0 broken: the largest side is 1.0"}},
        // A budget's rule that the top level lacks takes its place among the names.
        RuleCase{"BudgetAddsARule", "max_vertices = 1\n[[budget]]\nglob = \"*\"\nmax_faces = 0\nmax_meshes = 0\n",
                 "tri.obj",
                 {"max_faces = 0 broken: 1 faces", "max_meshes = 0 broken: 1 meshes",
                  "max_vertices = 1 broken: 3 vertices"}},
        RuleCase{"SizeKept", "min_size = 1\nmax_size = 1\n", "tri.obj", json::array()},
        RuleCase{"TopologyKept",
                 "require_closed = true\nrequire_consistent_winding = true\nmax_components = 1\n"
                 "max_boundary_edges = 0\nmax_non_manifold_edges = 0\nmax_degenerate_faces = 0\n",
                 "tet.obj", json::array()},
        RuleCase{"WindingBroken", "require_closed = true\nrequire_consistent_winding = true\n", "miswound.obj",
                 {"require_consistent_winding broken by mesh 0: its faces do not all wind the same way"}},
        // The box's open top has 4 boundary edges, the triangle 3; two
        // components; the edge 1-2 of the flat pair is shared by both
        // triangles, which leaves 4 boundary edges.
        RuleCase{"OpenBroken", "require_closed = true\nmax_components = 1\nmax_boundary_edges = 6\n", "box.obj",
                 {"max_boundary_edges = 6 broken: 7 boundary edges", "max_components = 1 broken by mesh 0: 2 components",
                  "require_closed broken by mesh 0: it is open (boundary or non-manifold edges)"}},
        RuleCase{"DegenerateBroken", "max_degenerate_faces = 0\nmax_non_manifold_edges = 0\nmax_boundary_edges = 4\n",
                 "flat.obj", {"max_degenerate_faces = 0 broken: 1 degenerate faces"}},
        RuleCase{"ClosedNotAsked", "require_closed = false\nrequire_consistent_winding = false\n", "box.obj",
                 json::array()}),
    [](const testing::TestParamInfo<RuleCase>& row) { return std::string(row.param.name); });

// The file as a team writes it: the budget its glob picks takes the place of
// the top level's rule; the other files keep the top level's. --fail-on
// rule makes the exit status follow; cached records are checked alike.
TEST(RulesBatch, BudgetsByGlobFailOnAndCache) {
  ScratchDir dir;
  fs::create_directory(dir.path / "m");
  WriteFile(dir.path / "m/tri.obj", kQuad);  // two triangles, over its budget of one
  WriteFile(dir.path / "m/quad.obj", kQuad);
  WriteFile(dir.path / "rules.toml",
            "max_triangles = 20\ntextures_found = true\n\n[[budget]]\nglob = \"*/tri.*\"\nmax_triangles = 1\n");
  AgeFiles(dir.path / "m");  // files older than the run: the cache trusts their times
  const std::vector<std::string> args{"--batch", "--no-timing", "-j", "1", "--rules", "rules.toml",
                                      "--cache", "cache.db", "m"};
  std::vector<std::string> failing = args;
  failing.insert(failing.begin() + 1, {"--fail-on", "rule"});
  const ToolRun first = RunTool(kTool, failing, dir.path);
  const ToolRun again = RunTool(kTool, args, dir.path);
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(again.status, 0) << again.err;  // rules broken, files ok: --fail-on error
  for (const ToolRun* run : {&first, &again}) {
    std::map<std::string, json> broken;
    for (const json& record : Records(run->out)) broken[record["input"]["path"]] = Broken(record);
    EXPECT_EQ(broken, (std::map<std::string, json>{{"m/quad.obj", json::array()},
                                                   {"m/tri.obj", {"max_triangles = 1 broken: 2 triangles"}}}));
    EXPECT_NE(run->err.find("  breaks max_triangles: m/tri.obj\n"), std::string::npos) << run->err;
  }
  EXPECT_NE(again.err.find("2 cached"), std::string::npos) << again.err;
  // The cache keeps the file's record, not the run's rules.
  const ToolRun plain = RunTool(kTool, {"--batch", "--no-timing", "--cache", "cache.db", "m"}, dir.path);
  for (const json& record : Records(plain.out)) EXPECT_EQ(Broken(record), json::array());
}

// A rules file that cannot be taken: one line naming the place, status 2,
// nothing inspected.
TEST(RulesBatch, FileErrorsNameThePlace) {
  const struct {
    const char* rules;
    const char* said;
  } cases[] = {
      {"max_trianglez = 1\n", "rules.toml:1:1: unknown rule 'max_trianglez' (model-inspect(1) lists them)\n"},
      {"\nmax_triangles = \"many\"\n", "rules.toml:2:17: max_triangles takes a whole number, 0 or more\n"},
      {"max_triangles = -1\n", "rules.toml:1:17: max_triangles takes a whole number, 0 or more\n"},
      {"normals_required = 1\n", "rules.toml:1:20: normals_required takes true or false\n"},
      {"extensions = \"obj\"\n", "rules.toml:1:14: extensions takes a list of names in quotes\n"},
      {"[[budget]]\nglob = \"models/[ab\"\n",
       "rules.toml:2:8: glob must be a pattern in quotes, with each [ closed by a ]\n"},
      {"[[budget]]\nmax_triangles = 1\n", "rules.toml:1:1: a [[budget]] needs a glob, the paths it holds for\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    WriteFile(dir.path / "tri.obj", kTriangle);
    WriteFile(dir.path / "rules.toml", c.rules);
    const ToolRun run = RunTool(kTool, {"--batch", "--rules", "rules.toml", "tri.obj"}, dir.path);
    EXPECT_EQ(run.status, 2) << c.rules;
    EXPECT_EQ(run.out, "") << c.rules;
    EXPECT_EQ(run.err, std::string("model-inspect: ") + c.said) << c.rules;
  }
  ScratchDir dir;
  WriteFile(dir.path / "rules.toml", "max_triangles = 1\n");
  const ToolRun text = RunTool(kTool, {"--rules", "rules.toml", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.err, "model-inspect: --rules works with --batch, --check or --format json only; see model-inspect --help\n");
  EXPECT_FALSE(fs::exists(dir.path / "assimp_log.txt"));
}

// A run resumed from records an earlier run made counts their broken rules
// as its own, by its own rules (the earlier run may have had none), for the
// exit status under --fail-on rule, the summary and both reports.
TEST(RulesBatch, ResumedRecordsCountAsTheRunsOwn) {
  for (const bool earlierRules : {true, false}) {
    ScratchDir dir;
    fs::create_directory(dir.path / "m");
    WriteFile(dir.path / "m/quad.obj", kQuad);  // two triangles, over the rule's one
    WriteFile(dir.path / "m/tri.obj", kTriangle);
    WriteFile(dir.path / "rules.toml", "max_triangles = 1\n");
    std::vector<std::string> first{"--batch", "--no-timing", "-o", "out.ndjson", "m"};
    if (earlierRules) first.insert(first.end(), {"--rules", "rules.toml"});
    const ToolRun made = RunTool(kTool, first, dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    const ToolRun resumed = RunTool(kTool, {"--batch", "--no-timing", "-o", "out.ndjson", "--resume", "--rules",
                                            "rules.toml", "--fail-on", "rule", "--junit", "j.xml", "--sarif",
                                            "s.sarif", "m"}, dir.path);
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_NE(resumed.err.find("and 2 files recorded in 'out.ndjson': ok 2; 1 with rules broken\n  breaks max_triangles: m/quad.obj\n"),
              std::string::npos) << resumed.err;
    const std::string junit = ReadFile(dir.path / "j.xml");
    EXPECT_NE(junit.find("<testsuite name=\"model-inspect\" tests=\"2\" failures=\"1\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<testcase classname=\"model-inspect\" name=\"m/quad.obj\" time=\"0.000\">\n"
                         "      <failure type=\"RULE_BROKEN\" message=\"max_triangles = 1 broken: 2 triangles\">"),
              std::string::npos) << junit;
    EXPECT_NE(junit.find("name=\"m/tri.obj\" time=\"0.000\"/>"), std::string::npos) << junit;
    const json sarif = json::parse(ReadFile(dir.path / "s.sarif"));
    size_t rulesBroken = 0;
    for (const json& result : sarif["runs"][0]["results"])
      if (result["ruleId"] == "RULE_BROKEN") {
        ++rulesBroken;
        EXPECT_EQ(result["locations"][0]["physicalLocation"]["artifactLocation"]["uri"], "m/quad.obj");
      }
    EXPECT_EQ(rulesBroken, 1u);
    // Without --fail-on rule, files that are ok end well.
    const ToolRun plain = RunTool(kTool, {"--batch", "-o", "out.ndjson", "--resume", "--rules", "rules.toml", "m"},
                                  dir.path);
    EXPECT_EQ(plain.status, 0) << plain.err;
  }
}

// A folder is no rules file (it would read as an empty one and check
// nothing); a file that holds no rule is said, and checks nothing.
TEST(RulesBatch, FolderRefusedEmptyFileSaid) {
  ScratchDir dir;
  WriteFile(dir.path / "tri.obj", kTriangle);
  fs::create_directory(dir.path / "rules.d");
  WriteFile(dir.path / "nul.toml", std::string("max_vertices = 1\n\0", 19));
  WriteFile(dir.path / "long.toml", std::string((16 << 20) + 1, '#'));
  // Nothing that is no rules file is read as one, nor read without end.
  const std::pair<const char*, const char*> refused[] = {
      {"rules.d", "cannot read the rules file 'rules.d': Is a directory"},
      {"none.toml", "cannot read the rules file 'none.toml': No such file or directory"},
      {"/dev/zero", "'/dev/zero' is no rules file: it holds a NUL byte, which no rules file does"},
      {"nul.toml", "'nul.toml' is no rules file: it holds a NUL byte, which no rules file does"},
      {"long.toml", "'long.toml' is no rules file: it is longer than 16 MiB, which no rules file is"},
  };
  for (const auto& [rules, said] : refused) {
    RunOptions limited;
#if !defined(MODEL_INSPECT_TEST_SANITIZED)
    limited.addressSpaceLimit = rlim_t{4} << 30;  // were /dev/zero read to its end
#endif
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--batch", "--rules", rules, "tri.obj"},
          std::vector<std::string>{"--check", "--rules", rules, "none.ndjson"}}) {
      const ToolRun run = RunTool(kTool, args, dir.path, limited);
      EXPECT_EQ(run.status, 2) << rules;
      EXPECT_EQ(run.out, "") << rules;
      EXPECT_EQ(run.err, std::string("model-inspect: ") + said + "\n");
    }
  }
  for (const char* rules : {"", "# budgets to come\n\n", "[[budget]]\nglob = \"*\"\n"}) {
    WriteFile(dir.path / "rules.toml", rules);
    const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "--rules", "rules.toml", "tri.obj"}, dir.path);
    EXPECT_EQ(run.status, 0) << rules;
    EXPECT_EQ(run.err.rfind("model-inspect: warning: 'rules.toml' holds no rules; nothing is checked\n", 0), 0u)
        << rules << run.err;
    EXPECT_EQ(Records(run.out).size(), 1u);
  }
}

}  // namespace
