// --check over records already made: a record whose members a rule reads
// are missing or of another type is refused (one line, status 2, nothing
// written), every line is checked before the first byte goes out, and a
// broken record's warnings are spliced into its bytes exactly as making
// the record again and writing it would have given them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "record/record.h"
#include "rules/rules.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// A record that keeps every rule of its row below: one mesh, one texture
// file and one embedded texture with their images, one warning.
Json KeptRecord() {
  return Json::parse(R"({"schema_version":3,"tool":{"name":"model-inspect","version":"1"},"input":{"path":"m.glb"},
    "status":"ok",
    "scene":{"counts":{"vertices":3,"triangles":1,"faces":1,"meshes":1,"materials":1,"nodes":1},
             "bounding_box":{"min":[0.0,0.0,0.0],"max":[1.0,1.0,0.0]},
             "topology":{"boundary_edges":0,"non_manifold_edges":0,"degenerate_faces":0}},
    "materials":[{"textures":[{"path":"a.png","found":true,"image":{"pixels":{"width":4,"height":4},"gpu_bytes":85}}]}],
    "embedded_textures":[{"index":0,"image":{"pixels":{"width":2,"height":2},"gpu_bytes":21}}],
    "meshes":[{"index":0,"vertices":3,"faces":1,"primitives":["triangle"],"normals":true,"uv_channels":[2],
              "topology":{"faces":1,"welded":{"closed":true,"consistently_oriented":true,"components":1}}}],
    "warnings":[{"code":"IMPORTER_WARNING","severity":"warning","message":"m","count":1}],
    "files":[]})");
}

// A member a rule reads, where the refusal names it, and what it says the
// member must be; `item`: an array's item, which can only be of another type.
struct Read {
  std::string pointer, named, kind;
  bool item = false;
};

struct FieldCase {
  std::string rule;  // keeps KeptRecord
  std::vector<Read> reads;
};

constexpr const char* kCount = "a whole number, 0 or more";

// Every rule, with every member it reads.
std::vector<FieldCase> FieldCases() {
  const std::vector<Read> scene = {{"/scene", "scene", "an object"}, {"/scene/counts", "scene.counts", "an object"}};
  const std::vector<Read> mesh = {{"/meshes", "meshes", "a list"},
                                  {"/meshes/0", "meshes[0]", "", true},
                                  {"/meshes/0/index", "meshes[0].index", kCount}};
  const std::vector<Read> texture = {{"/materials", "materials", "a list"},
                                     {"/materials/0", "materials[0]", "", true},
                                     {"/materials/0/textures", "materials[0].textures", "a list"},
                                     {"/materials/0/textures/0", "materials[0].textures[0]", "", true},
                                     {"/materials/0/textures/0/path", "materials[0].textures[0].path", "text or null"}};
  const std::vector<Read> images = {
      {"/materials/0/textures/0/image", "materials[0].textures[0].image", "an object or null"},
      {"/embedded_textures", "embedded_textures", "a list"},
      {"/embedded_textures/0", "embedded_textures[0]", "", true},
      {"/embedded_textures/0/index", "embedded_textures[0].index", kCount},
      {"/embedded_textures/0/image", "embedded_textures[0].image", "an object or null"}};
  const std::vector<Read> sides = {
      {"/materials/0/textures/0/image/pixels", "materials[0].textures[0].image.pixels", "an object"},
      {"/materials/0/textures/0/image/pixels/width", "materials[0].textures[0].image.pixels.width", kCount},
      {"/materials/0/textures/0/image/pixels/height", "materials[0].textures[0].image.pixels.height", kCount},
      {"/embedded_textures/0/image/pixels", "embedded_textures[0].image.pixels", "an object"},
      {"/embedded_textures/0/image/pixels/width", "embedded_textures[0].image.pixels.width", kCount}};
  const std::vector<Read> warnings = {{"/warnings", "warnings", "a list"},
                                      {"/warnings/0", "warnings[0]", "", true},
                                      {"/warnings/0/severity", "warnings[0].severity", "text"},
                                      {"/warnings/0/code", "warnings[0].code", "text"}};
  const std::vector<Read> box = {{"/scene", "scene", "an object"},
                                 {"/scene/bounding_box", "scene.bounding_box", "an object or null"},
                                 {"/scene/bounding_box/min", "scene.bounding_box.min", "three numbers"},
                                 {"/scene/bounding_box/max", "scene.bounding_box.max", "three numbers"}};
  const auto with = [](std::vector<Read> reads, const std::vector<Read>& more) {
    reads.insert(reads.end(), more.begin(), more.end());
    return reads;
  };
  std::vector<FieldCase> cases;
  for (const std::string count : {"vertices", "triangles", "faces", "meshes", "materials", "nodes"})
    cases.push_back({"max_" + count + " = 9\n", with(scene, {{"/scene/counts/" + count, "scene.counts." + count, kCount}})});
  cases.push_back({"max_mesh_vertices = 9\n", with(mesh, {{"/meshes/0/vertices", "meshes[0].vertices", kCount}})});
  cases.push_back({"max_mesh_faces = 9\n", with(mesh, {{"/meshes/0/faces", "meshes[0].faces", kCount}})});
  cases.push_back({"normals_required = true\n",
                   with(mesh, {{"/meshes/0/primitives", "meshes[0].primitives", "a list"},
                               {"/meshes/0/normals", "meshes[0].normals", "true or false"}})});
  cases.push_back({"uvs_required = true\n",
                   with(mesh, {{"/meshes/0/primitives", "meshes[0].primitives", "a list"},
                               {"/meshes/0/uv_channels", "meshes[0].uv_channels", "a list"}})});
  cases.push_back({"max_texture_pixels = 99\n", with(with(texture, images), sides)});
  cases.push_back({"texture_power_of_two = true\n", with(with(texture, images), sides)});
  cases.push_back({"max_texture_gpu_bytes = 99\n",
                   with(with(texture, images),
                        {{"/materials/0/textures/0/image/gpu_bytes", "materials[0].textures[0].image.gpu_bytes", kCount},
                         {"/embedded_textures/0/image/gpu_bytes", "embedded_textures[0].image.gpu_bytes", kCount}})});
  cases.push_back({"textures_found = true\n",
                   with(texture, {{"/materials/0/textures/0/found", "materials[0].textures[0].found",
                                   "true or false or null"}})});
  cases.push_back({"max_errors = 0\n", warnings});
  cases.push_back({"max_warnings = 1\n", warnings});
  const std::vector<Read> welded = with(mesh, {{"/meshes/0/topology", "meshes[0].topology", "an object"},
                                               {"/meshes/0/topology/faces", "meshes[0].topology.faces", kCount},
                                               {"/meshes/0/topology/welded", "meshes[0].topology.welded", "an object"}});
  cases.push_back({"require_closed = true\n",
                   with(welded, {{"/meshes/0/topology/welded/closed", "meshes[0].topology.welded.closed", "true or false"}})});
  cases.push_back({"require_consistent_winding = true\n",
                   with(welded, {{"/meshes/0/topology/welded/consistently_oriented",
                                  "meshes[0].topology.welded.consistently_oriented", "true or false"}})});
  cases.push_back({"max_components = 1\n",
                   with(welded, {{"/meshes/0/topology/welded/components", "meshes[0].topology.welded.components", kCount}})});
  for (const std::string total : {"boundary_edges", "non_manifold_edges", "degenerate_faces"})
    cases.push_back({"max_" + total + " = 0\n", {{"/scene", "scene", "an object"},
                                                  {"/scene/topology", "scene.topology", "an object"},
                                                  {"/scene/topology/" + total, "scene.topology." + total, kCount}}});
  cases.push_back({"min_size = 0.5\n", box});
  cases.push_back({"max_size = 2\n", box});
  return cases;
}

// The record with the member at `pointer` taken away, or made of another
// type than the rule reads.
Json Spoiled(const std::string& pointer, const std::string& kind, bool missing) {
  Json record = KeptRecord();
  const Json::json_pointer at(pointer);
  if (missing) {
    record[at.parent_pointer()].erase(at.back());
  } else {
    // Text where text is not read; a number where it is.
    record[at] = kind.rfind("text", 0) == 0 ? Json(7) : Json("x");
  }
  return record;
}

// Each member a rule reads, missing or of another type: one line naming
// it, status 2, nothing on standard output; the record whole keeps the
// rule and goes on as its bytes.
TEST(CheckRecords, EveryMemberARuleReads) {
  ScratchDir dir;
  const std::string kept = DumpRecord(KeptRecord()) + "\n";
  for (const FieldCase& c : FieldCases()) {
    WriteFile(dir.path / "rules.toml", c.rule);
    WriteFile(dir.path / "r.ndjson", kept);
    const ToolRun whole = RunTool(kTool, {"--check", "--rules", "rules.toml", "r.ndjson"}, dir.path);
    EXPECT_EQ(whole.status, 0) << c.rule << whole.err;
    EXPECT_EQ(whole.out, kept) << c.rule;
    for (const Read& read : c.reads) {
      for (const bool missing : {true, false}) {
        if (missing && read.item) continue;
        // A good record first: it must not be written either.
        WriteFile(dir.path / "r.ndjson", kept + DumpRecord(Spoiled(read.pointer, read.kind, missing)) + "\n");
        const ToolRun run = RunTool(kTool, {"--check", "--rules", "rules.toml", "r.ndjson"}, dir.path);
        const std::string said = read.item ? read.named + " is not an object" : read.named + " is missing or not " + read.kind;
        EXPECT_EQ(run.status, 2) << c.rule << read.pointer << missing;
        EXPECT_EQ(run.out, "") << c.rule << read.pointer << missing;
        EXPECT_EQ(run.err, "model-inspect: line 2 of 'r.ndjson' is no record of this tool (schema version 3): " +
                               said + "; refusing to check it\n")
            << c.rule << read.pointer << missing;
      }
    }
  }
}

// A file that was not read whole has only `extensions` looked at: its
// record holds no scene, meshes or textures, and that is no fault.
TEST(CheckRecords, FailedImportReadsNoMembers) {
  ScratchDir dir;
  const std::string line = R"({"schema_version":3,"tool":{"name":"model-inspect","version":"1"},)"
                           R"("input":{"path":"m.glb"},"status":"import_error","error":"no","warnings":[],"files":[]})";
  WriteFile(dir.path / "rules.toml", "max_vertices = 1\nnormals_required = true\nmax_texture_pixels = 1\nmin_size = 1\n");
  WriteFile(dir.path / "r.ndjson", line + "\n");
  const ToolRun run = RunTool(kTool, {"--check", "--rules", "rules.toml", "r.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, line + "\n");
}

// Every line is checked before the first byte goes out: a line further on
// that is no record, in the same file or the next, leaves standard output
// and the reports unwritten.
TEST(CheckRecords, NothingWrittenBeforeARefusal) {
  ScratchDir dir;
  Json broken = KeptRecord();
  broken["scene"]["counts"]["vertices"] = 30;  // over max_vertices
  const std::string records = DumpRecord(KeptRecord()) + "\n" + DumpRecord(broken) + "\n" + DumpRecord(KeptRecord()) + "\n";
  WriteFile(dir.path / "rules.toml", "max_vertices = 9\n");
  WriteFile(dir.path / "good.ndjson", records);
  WriteFile(dir.path / "bad.ndjson", records + "{\"not\": \"a record\"}\n");
  const std::vector<std::vector<std::string>> inputs = {{"bad.ndjson"}, {"good.ndjson", "bad.ndjson"}};
  for (const std::vector<std::string>& files : inputs) {
    std::vector<std::string> args = {"--check", "--rules", "rules.toml", "--junit", "j.xml", "--sarif", "s.sarif"};
    args.insert(args.end(), files.begin(), files.end());
    const ToolRun run = RunTool(kTool, args, dir.path);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "model-inspect: line 4 of 'bad.ndjson' is no record of this tool (schema version 3); "
                       "refusing to check it\n");
    EXPECT_FALSE(fs::exists(dir.path / "j.xml"));
    EXPECT_FALSE(fs::exists(dir.path / "s.sarif"));
  }
  // Standard output a regular file, appended to: cut back to what it held.
  WriteFile(dir.path / "held.ndjson", "held\n");
  const std::string append = "exec '" + kTool + "' --check --rules rules.toml good.ndjson bad.ndjson >> held.ndjson";
  const ToolRun appended = RunTool("/bin/sh", {"-c", append}, dir.path);
  EXPECT_EQ(appended.status, 2) << appended.err;
  EXPECT_EQ(ReadFile(dir.path / "held.ndjson"), "held\n");
  // Opened to be written over (1<>): what it held is kept on a refusal.
  const std::string over = "exec '" + kTool + "' --check --rules rules.toml good.ndjson bad.ndjson 1<>held.ndjson";
  const ToolRun overwritten = RunTool("/bin/sh", {"-c", over}, dir.path);
  EXPECT_EQ(overwritten.status, 2) << overwritten.err;
  EXPECT_EQ(ReadFile(dir.path / "held.ndjson"), "held\n");
  // Standard output one of the files read: refused before anything.
  const ToolRun onto = RunTool("/bin/sh", {"-c", "exec '" + kTool + "' --check --rules rules.toml good.ndjson >> good.ndjson"},
                               dir.path);
  EXPECT_EQ(onto.status, 2);
  EXPECT_EQ(onto.err, "model-inspect: standard output is 'good.ndjson', which --check reads\n");
  EXPECT_EQ(ReadFile(dir.path / "good.ndjson"), records);
  const ToolRun good = RunTool(kTool, {"--check", "--rules", "rules.toml", "good.ndjson"}, dir.path);
  EXPECT_EQ(good.status, 1);
  Json checked = broken;
  checked["warnings"].push_back(Warning("RULE_BROKEN", "error", "max_vertices = 9 broken: 30 vertices"));
  EXPECT_EQ(good.out, DumpRecord(KeptRecord()) + "\n" + DumpRecord(checked) + "\n" + DumpRecord(KeptRecord()) + "\n");
}

// The splice against the record made again: for each record as
// DumpRecord writes it and each list of broken rules, the same bytes.
TEST(CheckRecords, SplicedAsMadeAgain) {
  const Json rule = Warning("RULE_BROKEN", "error", "max_vertices = 1 broken: 3 vertices");
  const Json other = Warning("IMPORTER_WARNING", "warning", "a \"quoted\" \\ text\n\x01 \xc3\xa9");
  const auto with = [](std::vector<std::pair<const char*, Json>> members) {
    Json record = {{"schema_version", 3}, {"tool", {{"name", "model-inspect"}}}, {"input", {{"path", "m.obj"}}},
                   {"status", "ok"}};
    for (auto& [key, value] : members) record[key] = std::move(value);
    return record;
  };
  const std::vector<Json> records = {
      with({{"warnings", Json::array()}}),
      with({{"warnings", {other}}, {"files", Json::array()}}),
      with({{"warnings", {rule, other, rule}}, {"files", Json::array()}}),
      with({{"warnings", {other, rule, other}}}),
      // A member of the same name deeper in, and its text in strings and keys.
      with({{"scene", {{"warnings", {rule}}, {"name", "\",\"warnings\":[\\"}}},
            {"\"warnings\"", {rule}},
            {"warnings", {other, rule}},
            {"files", {{{"path", "x\\\\"}, {"found", true}}}}}),
      // A path that is not UTF-8: written as U+FFFD either way.
      with({{"meshes", {{{"name", "m\xff\xfe"}, {"uv_channels", {2, 3}}, {"scale", 1.5e-7}}}},
            {"warnings", {rule}}}),
      // A member of the same name deeper in after it, a key that ends in its name.
      with({{"x\"warnings", 1}, {"warnings", {rule, other}}, {"files", {{{"warnings", {rule}}}}}}),
      // No list of warnings: made again whole.
      with({{"files", Json::array()}}),
      with({{"warnings", "none"}}),
  };
  std::vector<std::string> lines;
  for (const Json& made : records) lines.push_back(DumpRecord(made));
  // The list first of all.
  Json first = {{"warnings", {rule, other}}, {"schema_version", 3}, {"tool", {{"name", "model-inspect"}}},
                {"input", {{"path", "m.obj"}}}, {"status", "ok"}};
  lines.push_back(DumpRecord(first));
  const std::vector<std::vector<std::string>> brokenLists = {
      {}, {"max_triangles = 1 broken: 2 triangles"}, {"a \"b\" \\ c", "texture 'd\xff.png' \x7f\x1f"},
      // ASCII alone, each byte JSON escapes and those it does not.
      {"texture 'a\tb\nc\rd\be\ff\x01\x1f\x7f/ \"q\" \\.png' not found", "texture '\xc3\xa9.png' not found"}};
  for (const std::string& line : lines) {
    // Spliced, not made again, wherever there is one list of warnings.
    const Json made = Json::parse(line);
    if (const Json& warnings = Member(made, "warnings"); warnings.is_array()) {
      std::string same;
      EXPECT_TRUE(SpliceItems(line, "warnings", std::vector<bool>(warnings.size(), true), {}, same));
      EXPECT_EQ(same, line);
    }
    for (const std::vector<std::string>& broken : brokenLists) {
      Json again = ParseRecordLine(line, nullptr);
      SetBrokenRules(again, broken);
      const Json parts = ParseRecordLine(line, RuleParts(Rules{}));
      std::string spliced;
      LineWithBrokenRules(line, parts, broken, spliced);
      EXPECT_TRUE(SameText(spliced, DumpRecord(again))) << line;
    }
  }
  // A line with the list twice is no record at all: no reader hands it on
  // to be spliced.
  const std::string twice = R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":"m.obj"},)"
                            R"("warnings":[1],"status":"ok","warnings":[)" + DumpRecord(rule) + R"(,2]})";
  EXPECT_FALSE(IsToolRecord(ParseRecordLine(twice, RuleParts(Rules{}))));
}

}  // namespace

namespace {

// Records whose members tell, each its own way, what makes a line one of
// this tool's records: --check reads them in the line's document, and
// takes and refuses the lines every reader takes and refuses.
TEST(CheckRecords, WhatMakesARecordReadInItsDocument) {
  ScratchDir dir;
  WriteFile(dir.path / "rules.toml", "max_vertices = 0\n");
  const std::string start = R"({"tool":{"name":"model-inspect"},"status":"ok",)";
  const std::string counts = R"(,"scene":{"counts":{"vertices":3}},"warnings":[]})";
  // Taken: a version the JSON library reads as 2, a path given as its bytes.
  const std::string taken = start + R"("schema_version":3.0,"input":{"path":"x","path_bytes":"612e6f6666"})" + counts;
  WriteFile(dir.path / "taken.ndjson", taken + "\n");
  const ToolRun run = RunTool(kTool, {"--check", "--rules", "rules.toml", "taken.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "model-inspect: 1 record checked; 1 with rules broken\n  breaks max_vertices: a.off\n");
  Json marked = Json::parse(taken);
  marked["warnings"].push_back(Warning("RULE_BROKEN", "error", "max_vertices = 0 broken: 3 vertices"));
  EXPECT_EQ(run.out, DumpRecord(marked) + "\n");
  const std::string refusedInputs[] = {
      R"("schema_version":"3","input":{"path":"a.off"})",
      R"("schema_version":3.5,"input":{"path":"a.off"})",
      R"("schema_version":3,"input":{"path":""})",
      R"("schema_version":3,"input":{"path":"a.off","path_bytes":"6g"})",
      R"("schema_version":3,"input":{"path":"a.off","path_bytes":""})",
      R"("schema_version":3,"input":["a.off"])",
  };
  for (const std::string& input : refusedInputs) {
    SCOPED_TRACE(input);
    WriteFile(dir.path / "refused.ndjson", taken + "\n" + start + input + counts + "\n");
    const ToolRun refused = RunTool(kTool, {"--check", "--rules", "rules.toml", "refused.ndjson"}, dir.path);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "model-inspect: line 2 of 'refused.ndjson' is no record of this tool (schema version 3); "
                           "refusing to check it\n");
    EXPECT_EQ(refused.out, "");
  }
  for (const char* tool : {R"("model-inspect")", R"({"name":"other"})", R"({"name":7})"}) {
    SCOPED_TRACE(tool);
    std::string line = taken;
    line.replace(line.find(R"({"name":"model-inspect"})"), std::strlen(R"({"name":"model-inspect"})"), tool);
    WriteFile(dir.path / "refused.ndjson", line + "\n");
    EXPECT_EQ(RunTool(kTool, {"--check", "--rules", "rules.toml", "refused.ndjson"}, dir.path).status, 2);
  }
}

// Lines of every length, across the blocks the reader reads and longer
// than one: each goes out as it came in, none lost or joined.
TEST(CheckRecords, LinesAcrossTheReadersBlocks) {
  ScratchDir dir;
  WriteFile(dir.path / "rules.toml", "max_vertices = 10\n");
  std::string records;
  size_t lines = 0;
  for (size_t pad = 1; records.size() < (size_t{3} << 20); pad = pad * 3 + 7, ++lines)
    records += R"({"schema_version":3,"tool":{"name":"model-inspect","version":")" + std::string(pad % 700000, 'v') +
               R"("},"input":{"path":"m)" + std::to_string(lines) + R"(.obj"},"status":"ok","scene":{"counts":{"vertices":3}}})" + "\n";
  WriteFile(dir.path / "in.ndjson", records);
  const ToolRun run = RunTool(kTool, {"--check", "--rules", "rules.toml", "in.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "model-inspect: " + std::to_string(lines) + " records checked; 0 with rules broken\n");
  EXPECT_TRUE(run.out == records);
}

}  // namespace
