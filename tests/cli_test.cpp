// The tool end to end: fixture models, failures of input and of output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "paths.h"
#include "run_tool.h"

namespace {

// Runs the real tool as a child process over fixture models and compares its exit status, standard
// output, standard error and log text with what is expected. Each test makes its own scratch
// directory and runs the tool inside it, since the tool leaves assimp_log.txt in its working
// directory; RunTool returns the rest. Expected reports are pieced together from the constants
// below, from literals and from golden files. Status 0 stands for a finished report, 1 for a model
// that cannot be imported or output that cannot be written, 2 for a command line that cannot be
// carried out.
constexpr const char* kIdentity =
    "1.000000 0.000000 0.000000 0.000000\n"
    "0.000000 1.000000 0.000000 0.000000\n"
    "0.000000 0.000000 1.000000 0.000000\n"
    "0.000000 0.000000 0.000000 1.000000\n";

// The keys that both materials of the OBJ report begin with. There are twelve, hence "12
// properties" for the default material; the painted one adds two file and two uvwsrc keys,
// numbered 12 to 15, hence its 16.
constexpr const char* kObjMaterialKeys =
    "Prop 0 Key = [?mat.name]\n"
    "Prop 1 Key = [$mat.shadingm]\n"
    "Prop 2 Key = [$mat.illum]\n"
    "Prop 3 Key = [$clr.ambient]\n"
    "Prop 4 Key = [$clr.diffuse]\n"
    "Prop 5 Key = [$clr.specular]\n"
    "Prop 6 Key = [$clr.emissive]\n"
    "Prop 7 Key = [$mat.shininess]\n"
    "Prop 8 Key = [$mat.opacity]\n"
    "Prop 9 Key = [$clr.transparent]\n"
    "Prop 10 Key = [$mat.anisotropyFactor]\n"
    "Prop 11 Key = [$mat.refracti]\n";

// Compares the complete text, so it also fixes the order of the sections: materials, mesh count,
// then nodes with their transform and mesh line. The counts "1 0 0 1" of the second material
// correspond to its one MTD and one MTO line.
TEST(Cli, ObjWithMaterialLibraryWholeReport) {
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {Fixture("quad_textured.obj")}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The OBJ reader always puts its default material first.
  EXPECT_EQ(run.out,
            std::string("Has 2 materials\n"
                        "mat 0 has 12 properties and texture: 0 0 0 0\n"
                        "Material name [DefaultMaterial]\n") +
                kObjMaterialKeys +
                "D colour 0.60 0.60 0.60\n"
                "S colour 0.00 0.00 0.00\n"
                "A colour 0.00 0.00 0.00\n"
                "E colour 0.00 0.00 0.00\n"
                "T colour 1.00 1.00 1.00\n"
                "Opacity 1.00\n"
                "Shininess 0.00\n"
                "mat 1 has 16 properties and texture: 1 0 0 1\n"
                "Material name [painted]\n" +
                kObjMaterialKeys +
                "Prop 12 Key = [$tex.file]\n"
                "Prop 13 Key = [$tex.uvwsrc]\n"
                "Prop 14 Key = [$tex.file]\n"
                "Prop 15 Key = [$tex.uvwsrc]\n"
                "D colour 0.80 0.25 0.12\n"
                "S colour 0.50 0.50 0.50\n"
                "A colour 0.10 0.10 0.10\n"
                "E colour 0.00 0.00 0.00\n"
                "T colour 1.00 1.00 1.00\n"
                "Opacity 0.38\n"
                "Shininess 12.50\n"
                "MTD 0 file [paint.png]\n"
                "MTO 0 file [paint_mask.png]\n"
                "Has 1 meshes\n"
                "Node [quad_textured.obj] With 0 meshes\n"
                "Node [quad] With 1 meshes\n"
                "Mesh 0\nTransform\n" +
                kIdentity + "Mesh 0 [quad] V=4 F=2 Mat=1 Has: Faces Normals TextureCoords=2 Positions\n");
  // The log's mesh line ends in "Has:Vertices" where the console lists what the mesh has. The
  // square's two faces, 0 1 2 and 0 2 3, share the diagonal from corner 0 to corner 2. Tabs and
  // spaces count, as the comparison is exact.
  EXPECT_EQ(dir.Log(),
            "Has 1 meshes\n"
            "Mesh 0 [quad] V=4 F=2 Mat=1 Has:Vertices\n"
            "V=0\t (0.00 0.00 0.00)\t N (0.00 0.00 1.00) \t\t UV (0.00 0.00 0.00)\n"
            "V=1\t (2.00 0.00 0.00)\t N (0.00 0.00 1.00) \t\t UV (1.00 0.00 0.00)\n"
            "V=2\t (2.00 1.00 0.00)\t N (0.00 0.00 1.00) \t\t UV (1.00 0.50 0.00)\n"
            "V=3\t (0.00 1.00 0.00)\t N (0.00 0.00 1.00) \t\t UV (0.00 0.50 0.00)\n"
            "Faces\n"
            "0 [3]  0 1 2\n"
            "1 [3]  0 2 3\n");
}

// The log of quad.off, a square of four corners split into two triangles,
// and its console summary line, as the package test expects them too.
std::string QuadOffLog() { return Golden("quad.off.log"); }

// One model with what the console and the log must say about it. A null member selects the golden
// text, which lets quad.off share its expectations with the package test.
struct FormatCase {
  const char* fixture;
  const char* summary;  // the console's mesh summary line; null: the golden one
  const char* log;      // null: the golden log
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a case would be printed as raw bytes, here pointer values that tell the
// reader nothing.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.fixture; }

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, MeshSummaryAndLog) {
  const FormatCase& c = GetParam();
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {Fixture(c.fixture)}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // A literal summary gets its newline here, while the golden one is used just as it was read.
  // With the newline put in front for the search, a literal must match a whole console line and
  // not merely part of one.
  const std::string summary = c.summary ? std::string(c.summary) + "\n" : Golden("quad.off.summary");
  EXPECT_NE(run.out.find("\n" + summary), std::string::npos) << run.out;
  EXPECT_EQ(dir.Log(), c.log ? c.log : QuadOffLog());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Formats,
    testing::Values(
        FormatCase{"triangle_normals.ply", "Mesh 0 [] V=3 F=1 Mat=0 Has: Faces Normals Positions",
                   "Has 1 meshes\n"
                   "Mesh 0 [] V=3 F=1 Mat=0 Has:Vertices\n"
                   "V=0\t (0.00 0.00 0.00)\t N (0.00 0.00 1.00)\n"
                   "V=1\t (1.50 0.00 0.00)\t N (0.00 0.00 1.00)\n"
                   "V=2\t (0.00 -2.25 0.00)\t N (0.00 0.00 1.00)\n"
                   "Faces\n"
                   "0 [3]  0 1 2\n"},
        FormatCase{"triangle_no_normals.ply", "Mesh 0 [] V=3 F=1 Mat=0 Has: Faces Positions",
                   "Has 1 meshes\n"
                   "Mesh 0 [] V=3 F=1 Mat=0 Has:Vertices\n"
                   "V=0\t (0.00 0.00 0.00)\n"
                   "V=1\t (1.50 0.00 0.00)\n"
                   "V=2\t (0.00 -2.25 0.00)\n"
                   "Faces\n"
                   "0 [3]  0 1 2\n"},
        FormatCase{"quad.off", nullptr, nullptr},
        FormatCase{"triangle.stl", "Mesh 0 [wedge] V=3 F=1 Mat=0 Has: Faces Normals Positions",
                   "Has 1 meshes\n"
                   "Mesh 0 [wedge] V=3 F=1 Mat=0 Has:Vertices\n"
                   "V=0\t (0.00 0.00 0.00)\t N (0.00 0.00 1.00)\n"
                   "V=1\t (1.00 0.00 0.00)\t N (0.00 0.00 1.00)\n"
                   "V=2\t (0.00 1.00 0.00)\t N (0.00 0.00 1.00)\n"
                   "Faces\n"
                   "0 [3]  0 1 2\n"},
        FormatCase{"embedded_texture.gltf", "Mesh 0 [triangle] V=3 F=1 Mat=0 Has: Faces Positions",
                   "Has 1 meshes\n"
                   "Mesh 0 [triangle] V=3 F=1 Mat=0 Has:Vertices\n"
                   "V=0\t (0.00 0.00 0.00)\n"
                   "V=1\t (1.00 0.00 0.00)\n"
                   "V=2\t (0.00 1.00 0.00)\n"
                   "Faces\n"
                   "0 [3]  0 1 2\n"}),
    [](const testing::TestParamInfo<FormatCase>& row) {
      // Test names may hold only letters, digits and underscores, so "quad.off" becomes
      // "quad_off". Names must also be unique within the suite: two fixtures that differ only in
      // punctuation would clash. The cast is needed because isalnum is undefined for negative char
      // values.
      std::string name = row.param.fixture;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Cli, GltfDataUriImageIsAnEmbeddedTexture) {
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {Fixture("embedded_texture.gltf")}, dir.path);
  EXPECT_EQ(run.status, 0);
  // A compressed texture stores its byte size as width and 0 as height; the
  // fixture's PNG is 69 bytes. Its material refers to it as "*0".
  EXPECT_NE(run.out.find("MTD 0 file [*0]\n"), std::string::npos) << run.out;
  // Searching for the lines as one string also checks that the texture section stands directly
  // before the mesh count.
  EXPECT_NE(run.out.find("\nHas 1 embedded textures\nTex 0 W=69 H=0\nHas 1 meshes\n"), std::string::npos)
      << run.out;
}

// The mesh is stored once, so the count stays 1, but it is reported once for each node that refers
// to it, in the console and in the log.
TEST(Cli, TwoNodesInstancingOneMeshListItTwice) {
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {Fixture("shared_mesh.dae")}, dir.path);
  EXPECT_EQ(run.status, 0);
  const std::string summary = "Mesh 0 [tri] V=3 F=1 Mat=0 Has: Faces Positions\n";
  // The nodes differ only in the x translation, -2 and 2, which stands in the last column of the
  // first row. The mesh summary is repeated unchanged under both.
  const std::string meshes =
      "Has 1 meshes\n"
      "Node [scene] With 0 meshes\n"
      "Node [left] With 1 meshes\n"
      "Mesh 0\nTransform\n"
      "1.000000 0.000000 0.000000 -2.000000\n"
      "0.000000 1.000000 0.000000 0.000000\n"
      "0.000000 0.000000 1.000000 0.000000\n"
      "0.000000 0.000000 0.000000 1.000000\n" +
      summary +
      "Node [right] With 1 meshes\n"
      "Mesh 0\nTransform\n"
      "1.000000 0.000000 0.000000 2.000000\n"
      "0.000000 1.000000 0.000000 0.000000\n"
      "0.000000 0.000000 1.000000 0.000000\n"
      "0.000000 0.000000 0.000000 1.000000\n" +
      summary;
  // Keeps the subtraction below from wrapping around, which would make substr throw instead of
  // showing a readable failure. Only the end of the output is compared, so the material lines
  // before it are left open.
  ASSERT_GE(run.out.size(), meshes.size());
  EXPECT_EQ(run.out.substr(run.out.size() - meshes.size()), meshes);
  const std::string listing =
      "Mesh 0 [tri] V=3 F=1 Mat=0 Has:Vertices\n"
      "V=0\t (0.00 0.00 0.00)\n"
      "V=1\t (1.00 0.00 0.00)\n"
      "V=2\t (0.00 1.00 0.00)\n"
      "Faces\n"
      "0 [3]  0 1 2\n";
  // The header comes once and the listing twice. Both listings hold the same coordinates although
  // the nodes are moved apart, so the log shows the mesh's own vertices without the node
  // transform.
  EXPECT_EQ(dir.Log(), "Has 1 meshes\n" + listing + listing);
}

TEST(Cli, ExtraArgumentsChangeNothing) {
  // Separate directories, so that each log can only come from its own run.
  ScratchDir plain;
  ScratchDir extra;
  const ToolRun one = RunTool(kTool, {Fixture("quad.off")}, plain.path);
  const ToolRun three = RunTool(kTool, {Fixture("quad.off"), "--version", "x"}, extra.path);
  EXPECT_EQ(three.status, 0);
  EXPECT_EQ(three.out, one.out);
  EXPECT_EQ(extra.Log(), plain.Log());
  // Two empty outputs would be equal as well; this rules that out.
  EXPECT_NE(one.out, "");
}

TEST(Cli, SceneWithoutMeshesLeavesTheLogEmpty) {
  ScratchDir dir;
  // Old text is planted so that an empty log at the end proves that this run cleared it.
  WriteFile(dir.path / "assimp_log.txt", "stale text from an earlier run\n");
  WriteFile(dir.path / "no_meshes.gltf",
            R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"name":"lonely"}]})");
  const ToolRun run = RunTool(kTool, {"no_meshes.gltf"}, dir.path);
  EXPECT_EQ(run.status, 0);
  // Offset 0 means that the report opens with the materials. The scene does have a node, "lonely",
  // yet neither a node line nor a mesh count may follow.
  EXPECT_EQ(run.out.find("Has 1 materials\n"), 0u) << run.out;
  EXPECT_EQ(run.out.find("Node ["), std::string::npos);
  EXPECT_EQ(run.out.find("meshes"), std::string::npos);
  EXPECT_EQ(dir.Log(), "");
}

// A longer log from an earlier run is emptied before the new listing is
// written, also when the log's name is a symbolic link to it: nothing of the
// old text may survive after the new end, and the link stays a link.
TEST(Cli, LongerEarlierLogIsReplacedWhole) {
  const std::string stale(100000, 'x');
  const std::string expected = QuadOffLog();
  ScratchDir plain;
  WriteFile(plain.path / "assimp_log.txt", stale);
  EXPECT_EQ(RunTool(kTool, {Fixture("quad.off")}, plain.path).status, 0);
  EXPECT_EQ(plain.Log(), expected);

  ScratchDir linked;
  WriteFile(linked.path / "kept.txt", stale);
  // The link's target is relative and is resolved from the link's own directory, so it means
  // kept.txt beside it.
  std::filesystem::create_symlink("kept.txt", linked.path / "assimp_log.txt");
  EXPECT_EQ(RunTool(kTool, {Fixture("quad.off")}, linked.path).status, 0);
  // Writing a new file and renaming it over the log would put a regular file in place of the link
  // and leave kept.txt stale. The log has to be truncated and written through the link.
  EXPECT_TRUE(std::filesystem::is_symlink(linked.path / "assimp_log.txt"));
  EXPECT_EQ(ReadFile(linked.path / "kept.txt"), expected);
}

// Import failures: one "Error [...] " line, an emptied log, status 1.
struct BadInput {
  // Becomes the test's name, so it must be unique and made of letters, digits or underscores; a
  // file name with its dot would not do.
  const char* name;
  // Used both to create the file in the scratch directory and, relative to it, as the tool's
  // argument.
  const char* fileName;
  const char* content;  // nullptr: the file does not exist
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.fileName; }

class ImportFailures : public testing::TestWithParam<BadInput> {};

TEST_P(ImportFailures, PrintOneErrorLineAndEmptyTheLog) {
  const BadInput& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / "assimp_log.txt", "Has 1 meshes\nstale\n");
  if (c.content != nullptr) WriteFile(dir.path / c.fileName, c.content);
  const ToolRun run = RunTool(kTool, {c.fileName}, dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  // "Error [" has 7 characters and "] \n" has 3, so 10 is the least length at which both ends can
  // be present without overlapping. It also keeps the substr below within range.
  ASSERT_GE(run.out.size(), 10u);
  // A reverse search from position 0 can match only at the very start, which makes it a prefix
  // test.
  EXPECT_EQ(run.out.rfind("Error [", 0), 0u) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - 3), "] \n");
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line only";
  EXPECT_EQ(dir.Log(), "");
}

// Three different ways to fail: no file at all, an extension that is not recognised, and a known
// extension with unusable content. In the garbage text the space after \xfe matters, because a hex
// escape swallows every hex digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Cli, ImportFailures,
    testing::Values(BadInput{"Missing", "missing.obj", nullptr},
                    BadInput{"UnknownFormat", "notes.xyz123", "these are not the vertices you want\n"},
                    BadInput{"GarbageWithKnownExtension", "garbage.ply",
                             "\x01\x02\x03\xff\xfe garbage that is not a ply file \x7f\x80"}),
    [](const testing::TestParamInfo<BadInput>& row) { return std::string(row.param.name); });

// The suite above checks only the frame of the error line; this one checks that its text lets the
// user tell which file was meant.
TEST(Cli, MissingFileErrorNamesTheFile) {
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {"no_such_model.obj"}, dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("no_such_model.obj"), std::string::npos) << run.out;
}

TEST(Cli, UsageHelpAndVersion) {
  ScratchDir dir;
  const ToolRun none = RunTool(kTool, {}, dir.path);
  // A missing model is a usage error and gets 2, apart from the 1 of a failed import, and its text
  // goes to standard error only.
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "usage: model-inspect [OPTIONS] MODEL-FILE\nusage: model-inspect --batch [OPTIONS] PATH...\n"
                      "to see what is wrong with a model: model-inspect --format summary MODEL-FILE\ntry 'model-inspect --help'\n");
  // Without a model to inspect, no log may be created. The same directory serves the help and
  // version runs, and the check is repeated after them.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "assimp_log.txt"));

  for (const char* flag : {"-h", "--help"}) {
    const ToolRun help = RunTool(kTool, {flag}, dir.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: model-inspect [OPTIONS] MODEL-FILE\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
  const ToolRun version = RunTool(kTool, {"--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind(std::string("model-inspect ") + MODEL_INSPECT_VERSION + "\n", 0), 0u);
  // Only the library's major version is fixed, so a minor update does not break the test.
  EXPECT_NE(version.out.find("\nOpen Asset Import Library 5."), std::string::npos) << version.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "assimp_log.txt"));
}

// Output failures: a clear line on standard error and status 1, never 0.
TEST(CliOutput, LogFileThatIsADirectory) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path / "assimp_log.txt");
  const ToolRun run = RunTool(kTool, {Fixture("quad.off")}, dir.path);
  EXPECT_EQ(run.status, 1);
  // The log cannot be opened, and the run ends before any of the report is printed.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "model-inspect: cannot open log file 'assimp_log.txt': Is a directory\n");
}

TEST(CliOutput, LogFileOnAFullDevice) {
  ScratchDir dir;
  // /dev/full can be opened but fails each write with "no space left", so this reaches the write
  // error and not the open error of the test before.
  std::filesystem::create_symlink("/dev/full", dir.path / "assimp_log.txt");
  const ToolRun run = RunTool(kTool, {Fixture("quad.off")}, dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "model-inspect: error writing log file 'assimp_log.txt': No space left on device\n");
}

TEST(CliOutput, StandardOutputOnAFullDevice) {
  ScratchDir dir;
  RunOptions options;
  options.stdoutPath = "/dev/full";
  const ToolRun run = RunTool(kTool, {Fixture("quad_textured.obj")}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "model-inspect: error writing standard output: No space left on device\n");
}

TEST(CliOutput, ModelThatIsTheLogFileIsLeftIntact) {
  ScratchDir dir;
  const std::string model = ReadFile(Fixture("quad.off"));
  WriteFile(dir.path / "assimp_log.txt", model);
  std::filesystem::create_symlink("assimp_log.txt", dir.path / "model.off");
  // Three spellings of one file: its plain name, the same with "./", and a symbolic link.
  // Comparing the paths as text would miss the last two. The rounds share one directory, so the
  // log is checked after each to show that the model is still there for the next.
  for (const char* path : {"assimp_log.txt", "./assimp_log.txt", "model.off"}) {
    const ToolRun run = RunTool(kTool, {path}, dir.path);
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("model-inspect: '") + path +
                           "' is the log file; refusing to overwrite it\n");
    EXPECT_EQ(dir.Log(), model);
  }
}

TEST(CliOutput, StandardOutputPipeClosedEarly) {
  // Whether or not the caller left SIGPIPE at its default, the write error
  // is reported and the status says the report did not arrive.
  ScratchDir dir;
  RunOptions options;
  options.closedPipe = true;
  // At its default action SIGPIPE would kill the tool before it could print anything; when it is
  // ignored, the write fails with "Broken pipe" instead. Both rounds must end with the same
  // message and status.
  for (const bool ignoreSigpipe : {false, true}) {
    options.ignoreSigpipe = ignoreSigpipe;
    const ToolRun run = RunTool(kTool, {Fixture("quad_textured.obj")}, dir.path, options);
    EXPECT_EQ(run.status, 1) << ignoreSigpipe;
    EXPECT_EQ(run.err, "model-inspect: error writing standard output: Broken pipe\n");
  }
}

TEST(CliOutput, DirectoryTheUserCannotWriteTo) {
  // Root may write anywhere, so run as nobody; the tool and the model are
  // copied where nobody can read them.
  constexpr uid_t kNobody = 65534;
  // Only root can switch to another user, so anyone else but nobody skips the test.
  if (geteuid() != 0 && geteuid() != kNobody) {
    GTEST_SKIP() << "needs root (to become nobody)";
  }
  ScratchDir readable;
  ScratchDir work;
  namespace fs = std::filesystem;
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  // These permissions amount to 0755: everyone may enter and read, only the owner may write. With
  // directories made by root, nobody can thus run the tool and read the model but cannot create
  // the log in the work directory.
  fs::permissions(readable.path, open);
  fs::permissions(work.path, open);
  const std::string tool = CopyTool(readable.path);
  fs::copy_file(Fixture("quad.off"), readable.path / "quad.off");
  RunOptions options;
  options.user = geteuid() == 0 ? kNobody : 0;
  const ToolRun run = RunTool(tool,
                              {(readable.path / "quad.off").string()}, work.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "model-inspect: cannot open log file 'assimp_log.txt': Permission denied\n");
  EXPECT_FALSE(fs::exists(work.path / "assimp_log.txt"));
}

// What a newcomer tries first: options after the model are not read, and
// the run says so in one line while its report, log and status are those
// of the model alone; --previews into a folder not yet there makes it.
TEST(Cli, NewcomerCommands) {
  ScratchDir dir;
  const std::string sample = std::string(SOURCE_DIR) + "/examples/sample.obj";
  const ToolRun plain = RunTool(kTool, {sample}, dir.path);
  // Taken now because the next run works in the same directory.
  const std::string log = dir.Log();
  const ToolRun trailing = RunTool(kTool, {sample, "--format", "json", "--no-log"}, dir.path);
  EXPECT_EQ(trailing.status, plain.status);
  EXPECT_EQ(trailing.out, plain.out);
  EXPECT_EQ(dir.Log(), log);
  EXPECT_EQ(trailing.err, plain.err + "model-inspect: ignored after the model file (options go before it): --format "
                                      "json --no-log\n");
  // Neither "out" nor "pictures" exists yet, so both levels have to be made.
  const ToolRun pictures =
      RunTool(kTool, {"--batch", "--no-timing", "--previews", "out/pictures", sample}, dir.path);
  EXPECT_EQ(pictures.status, 0) << pictures.err;
  // The picture's name is derived from the hash of the model's path, here the same string that was
  // given on the command line.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "out/pictures" / PreviewFileName(PathHash(sample))));
  // A regular file where a parent folder is needed makes creating the folder fail for every user,
  // root included, so the outcome does not depend on who runs the test.
  WriteFile(dir.path / "a-file", "");
  const ToolRun blocked = RunTool(kTool, {"--batch", "--previews", "a-file/pictures", sample}, dir.path);
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.err, "model-inspect: cannot make the --previews folder 'a-file/pictures': Not a directory\n");
}

}  // namespace
