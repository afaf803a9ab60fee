// The record end to end: --format json, the options around it, and the
// options the text run shares.
#include <assimp/postprocess.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "record_check.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A record printed by the tool: one line, valid against the schema.
json ParseRecord(const ToolRun& run) {
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
  EXPECT_TRUE(ValidRecords(run.out));
  return json::parse(run.out, nullptr, false);
}

// The record of `fixture` copied into `dir` and read there by its name.
json RecordIn(const ScratchDir& dir, const char* fixture, std::vector<std::string> options = {}) {
  fs::copy_file(Fixture(fixture), dir.path / fixture, fs::copy_options::overwrite_existing);
  options.insert(options.begin(), {"--format", "json", "--no-timing"});
  options.push_back(fixture);
  const ToolRun run = RunTool(kTool, options, dir.path);
  EXPECT_EQ(run.err, "");
  return ParseRecord(run);
}

// The golden record leaves out what depends on the build and the library's
// internals: the versions and the scene's memory size, checked here.
json WithoutVersionsAndMemory(json record) {
  EXPECT_EQ(record["tool"]["version"], MODEL_INSPECT_VERSION);
  EXPECT_EQ(record["library"]["version"].get<std::string>().rfind("5.", 0), 0u);
  EXPECT_GT(record["scene"]["memory_bytes"].get<long long>(), 0);
  // The workers' memory limit, the machine's: checked in Limits below.
  EXPECT_EQ(record.value("limits", json::object()).value("max_memory_mib", 0ull), ExpectedDefaultMemoryMiB());
  record.erase("limits");
  record["tool"].erase("version");
  record["library"].erase("version");
  record["scene"].erase("memory_bytes");
  // The shape's fingerprint is the content tests' matter.
  EXPECT_TRUE(record["content"]["geometry"].is_string()) << record["content"];
  record["content"].erase("geometry");
  return record;
}

// The files listed, without their content hashes, which only a regular
// file found has.
json WithoutHashes(json files) {
  for (json& entry : files) {
    EXPECT_EQ(entry.contains("hash"), entry["found"] == true && entry["size_bytes"].is_number()) << entry;
    entry.erase("hash");
  }
  return files;
}

TEST(RecordCli, GoldenRecordOfQuadOff) {
  ScratchDir dir;
  const json record = RecordIn(dir, "quad.off");
  EXPECT_EQ(WithoutVersionsAndMemory(record), json::parse(Golden("quad.off.json")));
  // The record run writes no listing unless asked.
  EXPECT_FALSE(fs::exists(dir.path / "assimp_log.txt"));
}

TEST(RecordCli, ModelFromStandardInput) {
  ScratchDir dir;
  RunOptions options;
  options.stdinPath = Fixture("quad.off");
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", "--hint", "off", "-"}, dir.path, options);
  EXPECT_EQ(run.status, 0);
  json expected = json::parse(Golden("quad.off.json"));
  expected["input"] = {{"path", "-"}, {"size_bytes", 44}, {"from_stdin", true}};
  // The hashes of the bytes read, as of the file itself.
  expected["files"] = {{{"path", "-"}, {"size_bytes", 44}, {"found", true}, {"hash", "9895a4ba5ba597d53395856d652ec2f3"}}};
  // What the library logged comes first; the tangents are told of once
  // the scene is read.
  const json unresolved = {{"code", "REFERENCES_UNRESOLVED"},
                           {"severity", "info"},
                           {"message",
                            "the model was read from standard input: files it refers to "
                            "(textures, material libraries, buffers) are not looked for"},
                           {"count", 1}};
  expected["warnings"].insert(expected["warnings"].begin(), unresolved);
  EXPECT_EQ(WithoutVersionsAndMemory(ParseRecord(run)), expected);
}

// A model from standard input has no folder: it reads no other file,
// unless --confine names the folder its references resolve in.
// "files": the model first, then what the import read or looked for and
// the texture files looked for, each once, with its size when found.
TEST(RecordCli, FilesListsWhatTheImportReadAndLookedFor) {
  ScratchDir dir;
  fs::create_directories(dir.path / "t/data");
  WriteFile(dir.path / "t/model.obj", "mtllib model.mtl\nusemtl paint\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(dir.path / "t/model.mtl", "newmtl paint\nKd 1 0 0\nmap_Kd wood.png\nmap_Ks gone.png\n");
  WriteFile(dir.path / "t/wood.png", "png1");
  WriteFile(dir.path / "t/lost.obj", "mtllib nowhere.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(dir.path / "t/data/scene.bin", std::string(36, '\0'));
  WriteFile(dir.path / "t/scene.gltf", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],
"nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],
"buffers":[{"uri":"data/scene.bin","byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[0,0,0]}]})");
  std::string outside = ReadFile(dir.path / "t/scene.gltf");
  outside.replace(outside.find("data/scene.bin"), 14, "../scene.bin");
  WriteFile(dir.path / "t/outside.gltf", outside);
  WriteFile(dir.path / "scene.bin", std::string(36, '\0'));
  // d/sub is a link to ../x/y, so d/sub/../t.png is x/t.png, not d/t.png.
  fs::create_directories(dir.path / "x/y");
  fs::create_directory(dir.path / "d");
  fs::create_symlink("../x/y", dir.path / "d/sub");
  WriteFile(dir.path / "x/t.png", "png1");
  WriteFile(dir.path / "d/linked.obj", "mtllib linked.mtl\nusemtl paint\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(dir.path / "d/linked.mtl", "newmtl paint\nKd 1 0 0\nmap_Kd sub/../t.png\nmap_Ks t.png\n");
  const auto entry = [](const std::string& path, json size) {
    return json{{"path", path}, {"size_bytes", size}, {"found", !size.is_null()}};
  };
  const size_t gltfSize = ReadFile(dir.path / "t/scene.gltf").size();
  const struct {
    std::vector<std::string> args;
    json files;
  } found[] = {
      {{"t/model.obj"},
       {entry("t/model.obj", 62), entry("t/model.mtl", 54), entry("t/wood.png", 4), entry("t/gone.png", nullptr)}},
      {{"t/scene.gltf"}, {entry("t/scene.gltf", gltfSize), entry("t/data/scene.bin", 36)}},
      // Two spellings of two files, one of them missing: both listed.
      {{"d/linked.obj"},
       {entry("d/linked.obj", 63), entry("d/linked.mtl", 55), entry("d/sub/../t.png", 4), entry("d/t.png", nullptr)}},
  };
  for (const auto& row : found) {
    std::vector<std::string> args{"--format", "json", "--no-timing"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(WithoutHashes(ParseRecord(RunTool(kTool, args, dir.path))["files"]), row.files) << row.args.back();
  }
  // What is not there the library looks for in more places than one (each
  // listed, as each could change the import); these are among them.
  const struct {
    std::vector<std::string> args;
    json first;
    std::vector<std::string> missing;
  } missing[] = {
      // A material library named after the model is tried when the named one is missing.
      {{"t/lost.obj"}, entry("t/lost.obj", 51), {"t/nowhere.mtl", "t/lost.mtl"}},
      // Kept out by --confine: there, but not found for the import.
      {{"--confine", "t", "t/outside.gltf"}, entry("t/outside.gltf", gltfSize - 2), {"t/../scene.bin"}},
  };
  for (const auto& row : missing) {
    std::vector<std::string> args{"--format", "json", "--no-timing"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const json files = WithoutHashes(ParseRecord(RunTool(kTool, args, dir.path))["files"]);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0], row.first);
    for (size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i]["found"], false) << files[i];
    for (const std::string& path : row.missing)
      EXPECT_NE(std::find(files.begin(), files.end(), entry(path, nullptr)), files.end()) << path << " in " << files;
  }
}

TEST(RecordCli, StandardInputReadsNoOtherFile) {
  ScratchDir dir;
  fs::create_directories(dir.path / "data" / "out");
  const float corners[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const float far[9] = {0, 0, 0, 5, 0, 0, 0, 5, 0};
  WriteFile(dir.path / "data" / "buffer.bin", std::string(reinterpret_cast<const char*>(corners), sizeof corners));
  WriteFile(dir.path / "buffer.bin", std::string(reinterpret_cast<const char*>(far), sizeof far));
  WriteFile(dir.path / "model.gltf",
            R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)"
            R"("nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
            R"("buffers":[{"byteLength":36,"uri":"buffer.bin"}],)"
            R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
            R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}]})");
  WriteFile(dir.path / "model.obj", "mtllib out/evil.mtl\nusemtl evil\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  fs::create_directory(dir.path / "out");
  WriteFile(dir.path / "out" / "evil.mtl", "newmtl evil\nKd 1 0 0\n");
  WriteFile(dir.path / "data" / "out" / "evil.mtl", "newmtl evil\nKd 1 0 0\n");
  RunOptions gltf, obj;
  gltf.stdinPath = (dir.path / "model.gltf").string();
  obj.stdinPath = (dir.path / "model.obj").string();
  const auto notRead = [](const json& record) {
    std::vector<std::string> paths;
    for (const json& warning : record["warnings"])
      if (warning["code"] == "REFERENCE_NOT_READ") paths.push_back(warning["message"]);
    return paths;
  };

  const json buffer = ParseRecord(RunTool(kTool, {"--format", "json", "--hint", "gltf", "-"}, dir.path, gltf));
  EXPECT_FALSE(buffer.contains("scene") && buffer["scene"]["bounding_box"]["max"][0] == 5.0) << buffer.dump();
  EXPECT_EQ(notRead(buffer), std::vector<std::string>{"'buffer.bin' was not read: a model from standard input reads "
                                                      "no other file (--confine DIR lets it read those under DIR)"});
  const json confined =
      ParseRecord(RunTool(kTool, {"--format", "json", "--confine", "data", "--hint", "gltf", "-"}, dir.path, gltf));
  EXPECT_EQ(confined["status"], "ok");
  EXPECT_EQ(confined["scene"]["bounding_box"]["max"], json({1.0, 1.0, 0.0}));

  // The reader names a material after "usemtl" either way; only the
  // library file gives it its red.
  const auto evilDiffuse = [](const json& record) {
    for (const json& m : record["materials"])
      if (m["name"] == "evil") return m["colours"]["diffuse"];
    return json();
  };
  const json red = {1.0, 0.0, 0.0, 1.0};
  const json material = ParseRecord(RunTool(kTool, {"--format", "json", "--hint", "obj", "-"}, dir.path, obj));
  EXPECT_NE(evilDiffuse(material), red);
  const std::vector<std::string> refused = notRead(material);
  EXPECT_NE(std::find(refused.begin(), refused.end(),
                      "'out/evil.mtl' was not read: a model from standard input reads no other file (--confine "
                      "DIR lets it read those under DIR)"),
            refused.end())
      << material.dump();
  const json found =
      ParseRecord(RunTool(kTool, {"--format", "json", "--confine", "data", "--hint", "obj", "-"}, dir.path, obj));
  EXPECT_EQ(evilDiffuse(found), red) << found.dump();

  // An absolute texture path is not looked for either, so the record tells
  // a stream nothing of the files beside it; under --confine it is.
  const std::string secret = (dir.path / "data" / "secret.png").string();
  WriteFile(secret, "not for the stream");
  // The buffer inline: three corners, base64.
  WriteFile(dir.path / "image.gltf",
            R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
            R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],)"
            R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],)"
            R"("textures":[{"source":0}],"images":[{"uri":")" + secret + R"("}],)"
            R"("buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,)"
            R"(AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],)"
            R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
            R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}]})");
  RunOptions image;
  image.stdinPath = (dir.path / "image.gltf").string();
  for (const bool confine : {false, true}) {
    std::vector<std::string> args{"--format", "json", "--no-timing", "--hint", "gltf", "-"};
    if (confine) args.insert(args.begin(), {"--confine", "data"});
    const json record = ParseRecord(RunTool(kTool, args, dir.path, image));
    ASSERT_EQ(record["status"], "ok") << record.dump();
    const json texture = record["materials"][0]["textures"][0];
    EXPECT_EQ(texture["path"], secret);
    EXPECT_EQ(texture["found"], confine ? json(true) : json(nullptr)) << confine;
    EXPECT_EQ(record["files"].size(), confine ? 2u : 1u) << record["files"];
  }
}

struct StdinFailure {
  const char* name;
  std::string hint;  // none when empty
  std::string error;
};

void PrintTo(const StdinFailure& c, std::ostream* os) { *os << c.name; }

class StandardInputNoReader : public testing::TestWithParam<StdinFailure> {};

// No reader takes what came on standard input: the text run's error line
// and the record name it as standard input, not by the file name the
// library makes up for memory, and point to --hint.
TEST_P(StandardInputNoReader, NamedAsStandardInput) {
  const StdinFailure& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / "notes", "not a model\n");
  RunOptions options;
  options.stdinPath = (dir.path / "notes").string();
  std::vector<std::string> args{"-"};
  if (!c.hint.empty()) args.insert(args.begin(), {"--hint", c.hint});
  const ToolRun text = RunTool(kTool, args, dir.path, options);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "Error [" + c.error + "] \n");
  args.insert(args.begin(), {"--format", "json"});
  const ToolRun run = RunTool(kTool, args, dir.path, options);
  EXPECT_EQ(run.status, 1);
  const json record = ParseRecord(run);
  EXPECT_EQ(record["error"], c.error);
  EXPECT_EQ(record.dump().find("magic"), std::string::npos) << record.dump();
}

INSTANTIATE_TEST_SUITE_P(
    RecordCli, StandardInputNoReader,
    testing::Values(StdinFailure{"NoHint", "",
                                 "No suitable reader found for the format of standard input: name it with --hint, "
                                 "such as --hint obj"},
                    StdinFailure{"HintNoReaderTakes", "xyz123",
                                 "No suitable reader found for standard input as --hint xyz123: name a format the "
                                 "library reads, such as --hint obj"}),
    [](const testing::TestParamInfo<StdinFailure>& row) { return std::string(row.param.name); });

// The OBJ reader looks for a material library named after the model: for
// standard input that name is made up, no file, so nothing was kept from
// the import, and the library's message says so in words.
TEST(RecordCli, StandardInputObjNamesNoMadeUpFile) {
  ScratchDir dir;
  WriteFile(dir.path / "model.obj", "mtllib lib.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  RunOptions options;
  options.stdinPath = (dir.path / "model.obj").string();
  // Without --hint, as the library names its fallback then.
  const json record = ParseRecord(RunTool(kTool, {"--format", "json", "-"}, dir.path, options));
  ASSERT_EQ(record["status"], "ok") << record.dump();
  std::vector<std::string> notRead, errors;
  for (const json& warning : record["warnings"]) {
    if (warning["code"] == "REFERENCE_NOT_READ") notRead.push_back(warning["message"]);
    if (warning["code"] == "IMPORTER_ERROR") errors.push_back(warning["message"]);
  }
  EXPECT_EQ(notRead, std::vector<std::string>{"'lib.mtl' was not read: a model from standard input reads no other "
                                              "file (--confine DIR lets it read those under DIR)"});
  EXPECT_EQ(errors, (std::vector<std::string>{"OBJ: Unable to locate material file lib.mtl",
                                              "OBJ: Unable to locate fallback material file (a name made up for "
                                              "standard input)"}));
}

// An empty standard input is said as such, in both runs.
TEST(RecordCli, EmptyStandardInput) {
  ScratchDir dir;
  RunOptions options;
  options.stdinPath = "/dev/null";
  const ToolRun text = RunTool(kTool, {"--hint", "obj", "-"}, dir.path, options);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "Error [standard input is empty] \n");
  const ToolRun record = RunTool(kTool, {"--format", "json", "--hint", "obj", "-"}, dir.path, options);
  EXPECT_EQ(record.status, 1);
  EXPECT_EQ(ParseRecord(record)["error"], "standard input is empty");
}

// The library's primitive flags are set by its readers, some wrongly: the
// record names the kinds its faces have, and warns where the flags differ.
TEST(RecordCli, PrimitivesAreThoseOfTheFaces) {
  ScratchDir dir;
  const json points = RecordIn(dir, "one_index_faces.obj");
  EXPECT_EQ(points["meshes"][0]["primitives"], json({"point"}));
  EXPECT_EQ(points["scene"]["counts"]["points"], 3);
  const json mixed = RecordIn(dir, "line_and_triangle.obj");
  EXPECT_EQ(mixed["meshes"][0]["primitives"], json({"line", "triangle"}));
  for (const json* record : {&points, &mixed}) {
    bool warned = false;
    for (const json& warning : (*record)["warnings"])
      warned = warned || (warning["code"] == "PRIMITIVE_FLAGS_MISMATCH" && warning["mesh"] == 0);
    EXPECT_TRUE(warned) << record->dump();
  }
}

struct TextureCase {
  const char* fixture;
  unsigned material;
  json textures;
  unsigned missing;  // TEXTURE_FILE_MISSING warnings
};

void PrintTo(const TextureCase& c, std::ostream* os) { *os << c.fixture; }

class TextureReferences : public testing::TestWithParam<TextureCase> {};

TEST_P(TextureReferences, AreLookedForAsTheImportersLookForThem) {
  const TextureCase& c = GetParam();
  const json record = ParseRecord(RunTool(kTool, {"--format", "json", Fixture(c.fixture)}, kFixtures));
  EXPECT_EQ(record["materials"][c.material]["textures"], c.textures);
  unsigned missing = 0;
  for (const json& warning : record["warnings"]) missing += warning["code"] == "TEXTURE_FILE_MISSING";
  EXPECT_EQ(missing, c.missing);
}

json Texture(const char* type, const char* path, bool found) {
  return {{"type", type}, {"index", 0}, {"path", path}, {"found", found}, {"image", nullptr}};
}

INSTANTIATE_TEST_SUITE_P(
    RecordCli, TextureReferences,
    testing::Values(
        // Neither file is in the fixture folder.
        TextureCase{"quad_textured.obj", 1,
                    json::array({Texture("diffuse", "paint.png", false),
                                 Texture("opacity", "paint_mask.png", false)}),
                    2},
        TextureCase{"backslash_texture.obj", 1,
                    json::array({Texture("diffuse", "textures\\wood.png", true)}), 0},
        // A URI: "%20" is the blank in "wood grain.png".
        TextureCase{"escaped_texture_uri.gltf", 0,
                    json::array({Texture("diffuse", "textures/wood%20grain.png", true),
                                 Texture("base_color", "textures/wood%20grain.png", true)}),
                    0},
        TextureCase{"embedded_texture.gltf", 0,
                    json::array({Texture("diffuse", "*0", true), Texture("base_color", "*0", true)}),
                    0}),
    [](const testing::TestParamInfo<TextureCase>& row) {
      std::string name = row.param.fixture;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Two nodes place one triangle (0,0)-(1,0)-(0,1) at x - 2 and at x + 2.
TEST(RecordCli, SharedMeshInWorldSpace) {
  ScratchDir dir;
  const json record = RecordIn(dir, "shared_mesh.dae");
  EXPECT_EQ(record["scene"]["bounding_box"], json({{"min", {-2.0, 0.0, 0.0}}, {"max", {3.0, 1.0, 0.0}}}));
  EXPECT_EQ(record["meshes"][0]["node_references"], 2);
  ASSERT_EQ(record["nodes"].size(), 3u);
  EXPECT_EQ(record["nodes"][1]["name"], "left");
  EXPECT_EQ(record["nodes"][1]["parent"], 0);
  EXPECT_EQ(record["nodes"][1]["transform"][3], -2.0);
  EXPECT_EQ(record["nodes"][2]["name"], "right");
  EXPECT_EQ(record["nodes"][2]["parent"], 0);
}

struct PostProcessCase {
  std::vector<std::string> options;
  unsigned flags;
  unsigned triangles;
  unsigned polygons;
  bool validates;
};

// The textured quad with and without the steps: triangulation splits it,
// none leaves it one polygon; each applied step is named.
TEST(RecordCli, EveryPostProcessingChoice) {
  const std::vector<PostProcessCase> cases{
      {{"--pp", "none"}, 0, 0, 1, false},
      {{}, 0x800B, 2, 0, false},
      {{"--pp", "default", "--validate"}, 0x800B | aiProcess_ValidateDataStructure, 2, 0, true},
      {{"--pp", "fast"}, aiProcessPreset_TargetRealtime_Fast, 2, 0, false},
      {{"--pp", "quality"}, aiProcessPreset_TargetRealtime_Quality, 2, 0, false},
      {{"--pp", "max"}, aiProcessPreset_TargetRealtime_MaxQuality, 2, 0, true},
  };
  for (const PostProcessCase& c : cases) {
    ScratchDir dir;
    fs::copy_file(Fixture("quad_textured.mtl"), dir.path / "quad_textured.mtl");
    const json record = RecordIn(dir, "quad_textured.obj", c.options);
    const std::string name = c.options.empty() ? "no --pp" : c.options[1];
    EXPECT_EQ(record["postprocess"]["flags"], c.flags) << name;
    EXPECT_EQ(record["postprocess"]["preset"], c.options.empty() ? "default" : c.options[1]);
    EXPECT_EQ(record["scene"]["counts"]["triangles"], c.triangles) << name;
    EXPECT_EQ(record["scene"]["counts"]["polygons"], c.polygons) << name;
    const json& steps = record["postprocess"]["steps"];
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "ValidateDataStructure") != steps.end(),
              c.validates)
        << name;
    // Each step named once per flag set.
    unsigned bits = 0;
    for (unsigned flag = 1; flag != 0; flag <<= 1) bits += (c.flags & flag) != 0;
    EXPECT_EQ(record["postprocess"]["steps"].size(), bits) << name;
  }
}

struct FailedImport {
  const char* name;
  const char* fileName;
  const char* content;  // nullptr: does not exist; "/": a directory
  const char* status;
  const char* error;
};

void PrintTo(const FailedImport& c, std::ostream* os) { *os << c.fileName; }

class FailedImports : public testing::TestWithParam<FailedImport> {};

TEST_P(FailedImports, GiveARecordAndStatusOne) {
  const FailedImport& c = GetParam();
  ScratchDir dir;
  if (c.content != nullptr && std::string(c.content) == "/") {
    fs::create_directory(dir.path / c.fileName);
  } else if (c.content != nullptr) {
    WriteFile(dir.path / c.fileName, c.content);
  }
  const ToolRun run = RunTool(kTool, {"--format", "json", c.fileName}, dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const json record = ParseRecord(run);
  EXPECT_EQ(record["status"], c.status);
  EXPECT_EQ(record["error"], c.error);
  EXPECT_FALSE(record.contains("scene"));
  EXPECT_TRUE(record.contains("seconds"));
}

INSTANTIATE_TEST_SUITE_P(
    RecordCli, FailedImports,
    testing::Values(FailedImport{"Missing", "missing.obj", nullptr, "unreadable", "No such file or directory"},
                    FailedImport{"Directory", "folder.obj", "/", "import_error", "not a regular file: \"folder.obj\""},
                    FailedImport{"UnknownFormat", "notes.xyz123", "not a model\n", "import_error",
                                "No suitable reader found for the file format of file \"notes.xyz123\"."}),
    [](const testing::TestParamInfo<FailedImport>& row) { return std::string(row.param.name); });

// What the library does with a file, as a test makes it do so.
struct Trouble {
  const char* name;
  const char* fileName;
  std::string content;
  std::vector<std::string> options;
  const char* status;
  std::string error;
};

void PrintTo(const Trouble& c, std::ostream* os) { *os << c.name; }

class TroubledImports : public testing::TestWithParam<Trouble> {};

// A file that crashes or hangs the library, or runs it out of memory, has
// a record of a single-file run too, the one batch mode gives it, and exit
// status 1. Every run is held under 4 GiB from outside (but under the
// sanitizer, where the file that asks for gigabytes is not run).
TEST_P(TroubledImports, GiveTheRecordBatchModeGives) {
  const Trouble& c = GetParam();
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  if (std::string(c.status) == "memory_limit") GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  ScratchDir dir;
  WriteFile(dir.path / c.fileName, c.content);
  RunOptions options;
  options.timeoutSeconds = kPatience;
#if !defined(MODEL_INSPECT_TEST_SANITIZED)  // the sanitizer cannot start under the limit
  options.addressSpaceLimit = rlim_t{4} << 30;
#endif
  std::vector<std::string> args{"--format", "json", "--no-timing"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(c.fileName);
  const ToolRun run = RunTool(kTool, args, dir.path, options);
  EXPECT_EQ(run.status, 1) << run.err;
  const json record = ParseRecord(run);
  EXPECT_EQ(record["status"], c.status) << run.out;
  EXPECT_FALSE(record.contains("scene"));
  EXPECT_EQ(record["input"], json({{"path", c.fileName}, {"size_bytes", c.content.size()}, {"from_stdin", false}}));
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  // The sanitizer's own handler ends a crashed worker with a status
  // instead, after its report on standard error.
  if (std::string(c.status) == "crashed") return;
#endif
  EXPECT_EQ(record["error"], c.error);
  EXPECT_EQ(run.err, "");
  args.insert(args.begin(), "--batch");
  const ToolRun batch = RunTool(kTool, args, dir.path, options);
  json batchRecord = json::parse(batch.out, nullptr, false);
  ASSERT_TRUE(batchRecord.is_object()) << batch.out;
  batchRecord["input"].erase("key");
  batchRecord["input"].erase("key_rooting");
  EXPECT_EQ(record, batchRecord);
}

INSTANTIATE_TEST_SUITE_P(
    RecordCli, TroubledImports,
    testing::Values(
        // A face index far outside the vertices: the library crashes joining them.
        Trouble{"Crashes", "crash.ply",
                "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n"
                "3 0 1 70000000\n",
                {}, "crashed", "killed by SIGSEGV"},
        // A header that ends after a property line: the library loops.
        Trouble{"Hangs", "hang.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n", {"--timeout", "1"},
                "timeout", "no record within 1 s"},
        // A header that promises 200 million vertices, 2.4 GB.
        Trouble{"RunsOutOfMemory", "huge.ply",
                "ply\nformat binary_little_endian 1.0\nelement vertex 200000000\nproperty float x\n"
                "property float y\nproperty float z\nend_header\n" + std::string(1000, '\0'),
                {"--max-memory", "256"}, "memory_limit", "the import needed more than 256 MiB"}),
    [](const testing::TestParamInfo<Trouble>& row) { return std::string(row.param.name); });

// The record of a single model says the workers' memory limit, as batch
// mode's: the default, one asked for, or none.
TEST(RecordCli, Limits) {
  ScratchDir dir;
  EXPECT_EQ(RecordIn(dir, "quad.off", {"--max-memory", "0"}).contains("limits"), false);
#if !defined(MODEL_INSPECT_TEST_SANITIZED)
  EXPECT_EQ(RecordIn(dir, "quad.off", {"--max-memory", "512"})["limits"], json({{"max_memory_mib", 512}}));
  EXPECT_EQ(RecordIn(dir, "quad.off")["limits"], json({{"max_memory_mib", ExpectedDefaultMemoryMiB()}}));
#else
  EXPECT_EQ(RecordIn(dir, "quad.off").contains("limits"), false);
#endif
}

TEST(RecordCli, NamesAndPathsThatAreNotUtf8) {
  ScratchDir dir;
  WriteFile(dir.path / "caf\xe9.obj", "o tri\xff\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  const ToolRun run = RunTool(kTool, {"--format", "json", "caf\xe9.obj"}, dir.path);
  EXPECT_EQ(run.status, 0);
  const json record = ParseRecord(run);
  EXPECT_EQ(record["input"]["path"], "caf\xef\xbf\xbd.obj");
  EXPECT_EQ(record["input"]["path_bytes"], "636166e92e6f626a");  // the exact bytes
  EXPECT_EQ(record["meshes"][0]["name"], "tri\xef\xbf\xbd");
}

TEST(RecordCli, NoTimingMakesRunsIdentical) {
  ScratchDir dir;
  const ToolRun first = RunTool(kTool, {"--format", "json", "--no-timing", Fixture("shared_mesh.dae")}, dir.path);
  const ToolRun second = RunTool(kTool, {"--format", "json", "--no-timing", Fixture("shared_mesh.dae")}, dir.path);
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(first.out.find("\"seconds\""), std::string::npos);
  const json timed = ParseRecord(RunTool(kTool, {"--format", "json", Fixture("shared_mesh.dae")}, dir.path));
  EXPECT_GE(timed["seconds"]["total"], timed["seconds"]["import"]);
}

// --log and --no-log in both formats: the same listing bytes wherever it goes.
TEST(RecordCli, ListingWhereTheOptionsSay) {
  ScratchDir dir;
  const ToolRun jsonRun = RunTool(kTool, {"--format", "json", "--log", "listing.txt", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(jsonRun.status, 0);
  EXPECT_EQ(ReadFile(dir.path / "listing.txt"), Golden("quad.off.log"));
  EXPECT_FALSE(fs::exists(dir.path / "assimp_log.txt"));

  ScratchDir plainDir;
  const ToolRun plain = RunTool(kTool, {Fixture("quad.off")}, plainDir.path);
  const ToolRun text = RunTool(kTool, {"--log", "other.txt", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(text.out, plain.out);
  EXPECT_EQ(ReadFile(dir.path / "other.txt"), Golden("quad.off.log"));
  EXPECT_FALSE(fs::exists(dir.path / "assimp_log.txt"));

  const ToolRun none = RunTool(kTool, {"--no-log", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, plain.out);
  EXPECT_FALSE(fs::exists(dir.path / "assimp_log.txt"));
}

TEST(RecordCli, LogThatCannotTakeTheListing) {
  ScratchDir dir;
  const std::string model = ReadFile(Fixture("quad.off"));
  WriteFile(dir.path / "model.off", model);
  const ToolRun same = RunTool(kTool, {"--format", "json", "--log", "model.off", "model.off"}, dir.path);
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err, "model-inspect: 'model.off' is the log file; refusing to overwrite it\n");
  EXPECT_EQ(ReadFile(dir.path / "model.off"), model);

  const ToolRun nowhere = RunTool(kTool, {"--log", "no/such/folder.txt", "model.off"}, dir.path);
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err,
            "model-inspect: cannot open log file 'no/such/folder.txt': No such file or directory\n");
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public testing::TestWithParam<UsageCase> {};

// One line, status 2, and nothing touched: the earlier log stays.
TEST_P(UsageErrors, TouchNothing) {
  const UsageCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / "assimp_log.txt", "earlier listing\n");
  const ToolRun run = RunTool(kTool, c.args, dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, c.message);
  EXPECT_EQ(dir.Log(), "earlier listing\n");
}

INSTANTIATE_TEST_SUITE_P(
    RecordCli, UsageErrors,
    testing::Values(
        UsageCase{"UnknownOption", {"--verbose", "m.obj"},
                  "model-inspect: unknown option --verbose; see model-inspect --help\n"},
        UsageCase{"MissingValue", {"--format"},
                  "model-inspect: a value is missing after --format; see model-inspect --help\n"},
        UsageCase{"BadFormat", {"--format", "xml", "m.obj"},
                  "model-inspect: --format takes text, json, summary or csv, not xml; see model-inspect --help\n"},
        UsageCase{"BadPostProcessing", {"--pp", "best", "m.obj"},
                  "model-inspect: --pp takes default, none, fast, quality or max, not best; see "
                  "model-inspect --help\n"},
        UsageCase{"LogAndNoLog", {"--log", "a.txt", "--no-log", "m.obj"},
                  "model-inspect: --log and --no-log exclude each other; see model-inspect --help\n"},
        UsageCase{"ConfineToNothing", {"--confine", "no_such_folder", "m.obj"},
                  "model-inspect: --confine needs a folder, not no_such_folder; see model-inspect "
                  "--help\n"},
        UsageCase{"OptionsButNoModel", {"--format", "json"}, "usage: model-inspect [OPTIONS] MODEL-FILE\nusage: model-inspect --batch [OPTIONS] PATH...\n"
                                                  "to see what is wrong with a model: model-inspect --format summary MODEL-FILE\ntry 'model-inspect --help'\n"},
        // Batch mode
        UsageCase{"NoPaths", {"--batch"},
                  "model-inspect: --batch needs files or folders to inspect, or --files-from LIST\n"
                  "usage: model-inspect --batch [OPTIONS] PATH...\n"},
        UsageCase{"NoWorkers", {"--batch", "-j", "0", "x"},
                  "model-inspect: --jobs takes a number of workers from 1 to 4096, not 0; see model-inspect "
                  "--help\n"},
        UsageCase{"BatchOptionAlone", {"-j", "2", "x"},
                  "model-inspect: --jobs works with --batch only; see model-inspect --help\n"},
        UsageCase{"TimeLimitOfTheTextRun", {"--timeout", "5", "x"},
                  "model-inspect: --timeout works with --batch or --format json only; see model-inspect --help\n"},
        UsageCase{"MemoryLimitOfTheTextRun", {"--max-memory", "512", "x"},
                  "model-inspect: --max-memory works with --batch or --format json only; see model-inspect --help\n"},
        UsageCase{"MemoryLimitThatIsNoNumber", {"--format", "json", "--max-memory", "lots", "x"},
                  "model-inspect: --max-memory takes MiB (0: no limit), not lots; see model-inspect --help\n"},
        UsageCase{"OutputOfOneModel", {"-o", "out", "x"},
                  "model-inspect: --output works with --batch or --merge only; see model-inspect --help\n"},
        UsageCase{"MergeOfNothing", {"--merge", "-o", "out"},
                  "model-inspect: --merge needs the record files to merge; see model-inspect --help\n"},
        UsageCase{"MergeWithABatchOption", {"--merge", "--shard", "1/2", "a.ndjson"},
                  "model-inspect: --shard works with --batch only; see model-inspect --help\n"},
        UsageCase{"ShardPastTheCount", {"--batch", "--shard", "3/2", "x"},
                  "model-inspect: --shard takes K/N with 1 <= K <= N <= 1000000, not 3/2; see model-inspect "
                  "--help\n"},
        UsageCase{"TimeoutNegativeZero", {"--batch", "--timeout", "-0", "x"},
                  "model-inspect: --timeout takes seconds from 0.001 to 999999999 (0: none), not -0; see "
                  "model-inspect --help\n"},
        UsageCase{"TimeoutBelowAMillisecond", {"--batch", "--timeout", "0.0004", "x"},
                  "model-inspect: --timeout takes seconds from 0.001 to 999999999 (0: none), not 0.0004; see "
                  "model-inspect --help\n"},
        // Options after a path are options: this --resume has no file and no --output.
        UsageCase{"ResumeWithNothingToResumeFrom", {"--batch", "x", "--resume"},
                  "model-inspect: --resume without a FILE resumes from the --output file, and there is none; "
                  "see model-inspect --help\n"},
        UsageCase{"ResumeFromAFolder", {"--batch", "--resume", ".", "x"},
                  "model-inspect: cannot read '.': Is a directory\n"},
        UsageCase{"HintWithAModelFile", {"--hint", "obj", "m.obj"},
                  "model-inspect: --hint names the format of a model read from standard input (-) only; see "
                  "model-inspect --help\n"},
        UsageCase{"SchemaAndBatch", {"--schema", "--batch", "x"},
                  "model-inspect: --schema and --batch exclude each other; see model-inspect --help\n"},
        UsageCase{"CsvAlone", {"--format", "csv", "x"},
                  "model-inspect: --format csv works with --batch only; see model-inspect --help\n"},
        UsageCase{"ListThatIsNotThere", {"--batch", "--files-from", "no_such_list"},
                  "model-inspect: cannot read list 'no_such_list': No such file or directory\n"},
        // The cache
        UsageCase{"CachePruneWithoutACache", {"--cache-prune"},
                  "model-inspect: --cache-prune needs --cache FILE; see model-inspect --help\n"},
        UsageCase{"CacheWithOneModel", {"--cache", "c.db", "m.obj"},
                  "model-inspect: --cache works with --batch, --cache-prune or --cache-merge only; see model-inspect "
                  "--help\n"},
        UsageCase{"CacheMergeWithoutACache", {"--cache-merge", "a.db"},
                  "model-inspect: --cache-merge needs --cache FILE; see model-inspect --help\n"},
        UsageCase{"CacheMergeWithNothingToFold", {"--cache", "c.db", "--cache-merge"},
                  "model-inspect: --cache-merge needs the caches to fold into --cache; see model-inspect --help\n"},
        UsageCase{"CacheMergeAndPrune", {"--cache", "c.db", "--cache-merge", "--cache-prune", "a.db"},
                  "model-inspect: --cache-merge and --cache-prune exclude each other; see model-inspect --help\n"},
        UsageCase{"CachePruneAndBatch", {"--batch", "--cache-prune", "--cache", "c.db", "x"},
                  "model-inspect: --batch and --cache-prune exclude each other; see model-inspect --help\n"},
        // Pictures
        UsageCase{"PreviewInBatchMode", {"--batch", "--preview", "a.png", "x"},
                  "model-inspect: --preview names one model's picture; with --batch, --previews DIR; see "
                  "model-inspect --help\n"},
        UsageCase{"PreviewsWithOneModel", {"--previews", ".", "m.obj"},
                  "model-inspect: --previews works with --batch or --html-report only; see model-inspect --help\n"},
        UsageCase{"PagePicturesInNoFolder", {"--html-report", "p.html", "--previews", "missing", "r.ndjson"},
                  "model-inspect: --previews needs a folder, not missing; see model-inspect --help\n"},
        UsageCase{"EmptyValueNamedAsEmpty", {"--batch", "-j", "", "x"},
                  "model-inspect: --jobs takes a number of workers from 1 to 4096, not \"\"; see model-inspect "
                  "--help\n"},
        UsageCase{"PreviewSizeWithoutAPicture", {"--preview-size", "64", "m.obj"},
                  "model-inspect: --preview-size works with --preview or --previews only; see model-inspect "
                  "--help\n"},
        UsageCase{"PreviewTooSmall", {"--preview", "a.png", "--preview-size", "8", "m.obj"},
                  "model-inspect: --preview-size takes pixels from 16 to 4096, not 8; see model-inspect --help\n"}),
    [](const testing::TestParamInfo<UsageCase>& row) { return std::string(row.param.name); });

TEST(RecordCli, DoubleDashEndsTheOptions) {
  ScratchDir dir;
  fs::copy_file(Fixture("quad.off"), dir.path / "-V");
  const ToolRun run = RunTool(kTool, {"--", "-V"}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.Log(), Golden("quad.off.log"));
}

TEST(RecordCli, SchemaIsTheShippedFileAndAValidSchema) {
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {"--schema"}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, ReadFile(SCHEMA_FILE));
  // The validator checks the schema against the 2020-12 meta-schema first.
  EXPECT_TRUE(ValidRecords(""));
}

TEST(RecordCli, ListFormatsOneExtensionALine) {
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {"--list-formats"}, dir.path);
  EXPECT_EQ(run.status, 0);
  for (const char* extension : {"obj", "ply", "off", "stl", "gltf", "glb", "dae"})
    EXPECT_NE(run.out.find(std::string("\n") + extension + "\n"), std::string::npos) << extension;
  // One extension has a dot of its own: Ogre's "mesh.xml".
  EXPECT_EQ(run.out.find_first_of("*;"), std::string::npos);
}

// A glTF whose buffer lies outside its folder: read without --confine,
// refused and named in the record with it.
TEST(RecordCli, ConfineKeepsTheLibraryInItsFolder) {
  ScratchDir dir;
  fs::create_directory(dir.path / "inside");
  // Three corners as 32-bit floats: (0,0,0) (1,0,0) (0,1,0).
  const float corners[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  WriteFile(dir.path / "outside.bin", std::string(reinterpret_cast<const char*>(corners), sizeof corners));
  WriteFile(dir.path / "inside" / "model.gltf",
            R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)"
            R"("nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
            R"("buffers":[{"byteLength":36,"uri":"../outside.bin"}],)"
            R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
            R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}]})");
  const json free = ParseRecord(RunTool(kTool, {"--format", "json", "inside/model.gltf"}, dir.path));
  EXPECT_EQ(free["status"], "ok");
  EXPECT_EQ(free["scene"]["counts"]["vertices"], 3);

  const json confined =
      ParseRecord(RunTool(kTool, {"--format", "json", "--confine", "inside", "inside/model.gltf"}, dir.path));
  EXPECT_NE(confined["status"], "ok");
  bool named = false;
  for (const json& warning : confined["warnings"]) {
    if (warning["code"] == "PATH_OUTSIDE_CONFINE")
      named = warning["message"].get<std::string>().find("outside.bin") != std::string::npos;
  }
  EXPECT_TRUE(named) << confined.dump();

  // The model itself must be inside too.
  const json model =
      ParseRecord(RunTool(kTool, {"--format", "json", "--confine", "inside", "outside.bin"}, dir.path));
  EXPECT_EQ(model["status"], "import_error");

  // A link inside that leads out is refused once, however the library
  // spells its path.
  fs::create_symlink("../outside.bin", dir.path / "inside" / "link.bin");
  std::string linked = ReadFile(dir.path / "inside" / "model.gltf");
  linked.replace(linked.find("../outside.bin"), 14, "link.bin");
  WriteFile(dir.path / "inside" / "linked.gltf", linked);
  const json refused =
      ParseRecord(RunTool(kTool, {"--format", "json", "--confine", "inside", "inside/linked.gltf"}, dir.path));
  std::vector<std::string> messages;
  for (const json& warning : refused["warnings"])
    if (warning["code"] == "PATH_OUTSIDE_CONFINE") messages.push_back(warning["message"]);
  EXPECT_EQ(messages,
            std::vector<std::string>{"'inside/link.bin' is outside inside; the library was not let read it"});
}

// A texture that is there but outside --confine is said to be kept out,
// not missing; one that is not there at all is not found.
TEST(RecordCli, ConfineSaysWhatItKeptOut) {
  ScratchDir dir;
  fs::create_directory(dir.path / "inside");
  WriteFile(dir.path / "tex.png", "an image");
  WriteFile(dir.path / "inside" / "m.mtl", "newmtl m\nmap_Kd ../tex.png\nmap_Ks gone.png\n");
  WriteFile(dir.path / "inside" / "x.obj", "mtllib m.mtl\nusemtl m\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  const json record =
      ParseRecord(RunTool(kTool, {"--format", "json", "--confine", "inside", "inside/x.obj"}, dir.path));
  std::vector<std::string> missing;
  for (const json& warning : record["warnings"])
    if (warning["code"] == "TEXTURE_FILE_MISSING") missing.push_back(warning["message"]);
  EXPECT_EQ(missing, (std::vector<std::string>{"texture '../tex.png' (diffuse 0) is outside --confine inside: kept "
                                               "out, not read",
                                               "texture 'gone.png' (specular 0) not found"}))
      << record.dump();
  // Without --confine it is found.
  const json free = ParseRecord(RunTool(kTool, {"--format", "json", "inside/x.obj"}, dir.path));
  EXPECT_EQ(free["materials"][1]["textures"][0]["found"], true) << free.dump();
}

// The tangent step of the default post-processing cannot make tangents for
// a mesh without normals or texture coordinates, and the library logs that
// as an error. It is the file's lack, not a fault: an info of the mesh it
// concerns. Every other error the library logs stays one.
struct SeverityCase {
  const char* name;
  const char* obj;
  json tangents;  // the TANGENTS_NOT_COMPUTED warnings: [mesh, message]
  json errors;    // the error-severity warnings' messages
};

void PrintTo(const SeverityCase& c, std::ostream* os) { *os << c.name; }

class Severity : public testing::TestWithParam<SeverityCase> {};

TEST_P(Severity, OfWhatTheLibraryLogs) {
  const SeverityCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / "m.obj", c.obj);
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", "m.obj"}, dir.path);
  const json record = ParseRecord(run);
  ASSERT_EQ(record["status"], "ok") << run.err;
  json tangents = json::array(), errors = json::array();
  for (const json& warning : record["warnings"]) {
    if (warning["code"] == "TANGENTS_NOT_COMPUTED") {
      EXPECT_EQ(warning["severity"], "info");
      tangents.push_back({warning["mesh"], warning["message"]});
    }
    if (warning["severity"] == "error") errors.push_back(warning["message"]);
  }
  EXPECT_EQ(tangents, c.tangents);
  EXPECT_EQ(errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    RecordCli, Severity,
    testing::Values(
        SeverityCase{"NoNormals", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
                     json::array({{0, "tangents not computed: it has no normals"}}), json::array()},
        SeverityCase{"NormalsWithoutUvs", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n",
                     json::array({{0, "tangents not computed: it has no texture coordinates in channel 0"}}),
                     json::array()},
        SeverityCase{"NormalsAndUvs",
                     "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1/1 2/2/1 3/3/1\n",
                     json::array(), json::array()},
        // Lines have no tangents to make: the step passes them over.
        SeverityCase{"LinesOnly", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2 3\n", json::array(), json::array()},
        // Of two objects, only the one without normals.
        SeverityCase{"TwoMeshes",
                     "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\n"
                     "o whole\nf 1/1/1 2/2/1 3/3/1\no bare\nf 1 3 2\n",
                     json::array({{1, "tangents not computed: it has no normals"}}), json::array()},
        // A material library that is not there is a fault of the file.
        SeverityCase{"MissingMaterialLibrary",
                     "mtllib gone.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\n"
                     "f 1/1/1 2/2/1 3/3/1\n",
                     json::array(),
                     json::array({"OBJ: Unable to locate material file gone.mtl",
                                  "OBJ: Unable to locate fallback material file m.mtl"})}),
    [](const testing::TestParamInfo<SeverityCase>& row) { return std::string(row.param.name); });

// No fixture that imports with sound data carries an error.
TEST(RecordCli, FixturesCarryNoError) {
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || ext == ".mtl" || ext == ".png") continue;
    const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", entry.path().string()}, kFixtures);
    const json record = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << name;
    EXPECT_EQ(record["status"], "ok") << name;
    for (const json& warning : record["warnings"]) EXPECT_NE(warning["severity"], "error") << name << ": " << warning;
  }
}

}  // namespace
