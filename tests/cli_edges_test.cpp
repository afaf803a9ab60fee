// The tool end to end under a careless or hostile caller: runs sharing one
// directory, closed and redirected standard streams, paths that are not
// regular files, writes that fail.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "record_check.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kWaiting =
    "model-inspect: waiting for another run to finish with 'assimp_log.txt'\n";

// A grid of side x side vertices as one OBJ object: a short console report
// and a log of about 30 bytes per vertex and per triangle.
std::string GridObject(const char* name, int side) {
  std::string text = std::string("o ") + name + "\n";
  char line[64];
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      std::snprintf(line, sizeof line, "v %d %d 0\n", x, y);
      text += line;
    }
  }
  for (int y = 0; y + 1 < side; ++y) {
    for (int x = 0; x + 1 < side; ++x) {
      const int a = y * side + x + 1;  // OBJ counts vertices from 1
      std::snprintf(line, sizeof line, "f %d %d %d %d\n", a, a + 1, a + side + 1, a + side);
      text += line;
    }
  }
  return text;
}

// A log of more than the writer's 1 MiB buffer, then hundreds of small
// objects: tens of KiB of console report after the log's first write.
std::string ManyObjects() {
  std::string text = GridObject("grid", 200);
  for (int i = 0; i < 300; ++i) {
    text += "o tri" + std::to_string(i) + "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n";
  }
  return text;
}

// What the tool prints and writes for `model` when nothing gets in its way.
struct Reference {
  ToolRun run;
  std::string log;
};

// Whether a run holds the log's lock now.
bool LogTaken(const fs::path& log) {
  const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return taken;
}

Reference RunAlone(const fs::path& model) {
  ScratchDir dir;
  Reference reference{RunTool(kTool, {model.string()}, dir.path), ""};
  reference.log = dir.Log();
  EXPECT_EQ(reference.run.status, 0) << model;
  return reference;
}

// Without taking turns, the short log of a run that started first and
// finished last lands on the start of another run's longer log.
TEST(CliEdges, RunsInOneDirectoryTakeTurnsOverTheLog) {
  ScratchDir models;
  const fs::path slow = models.path / "slow.obj";
  {
    // Three million vertices, three of them used: a long import, a short log.
    FILE* file = std::fopen(slow.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("o slow\n", file);
    for (int i = 0; i < 3000000; ++i) std::fprintf(file, "v %d.5 0.25 1\n", i % 1000);
    std::fputs("f 1 2 3\n", file);
    ASSERT_EQ(std::fclose(file), 0);
  }
  const fs::path fast = models.path / "fast.obj";
  WriteFile(fast, GridObject("fast", 60));
  const Reference slowAlone = RunAlone(slow);
  const Reference fastAlone = RunAlone(fast);
  ASSERT_LT(slowAlone.log.size(), fastAlone.log.size());

  ScratchDir shared;
  StartedTool slowRun;
  StartTool(slowRun, kTool, {slow.string()}, shared.path);
  // The slow run holds the log from before it empties it until its import
  // and listing are done: the fast run starts once the lock is seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
  while (!LogTaken(shared.path / "assimp_log.txt") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  StartedTool fastRun;
  StartTool(fastRun, kTool, {fast.string()}, shared.path);
  const ToolRun fastEnd = WaitTool(fastRun);
  const ToolRun slowEnd = WaitTool(slowRun);

  EXPECT_EQ(slowEnd.status, 0);
  EXPECT_EQ(fastEnd.status, 0);
  EXPECT_TRUE(SameText(slowEnd.out, slowAlone.run.out));
  EXPECT_TRUE(SameText(fastEnd.out, fastAlone.run.out));
  const std::string log = shared.Log();
  EXPECT_TRUE(log == slowAlone.log || SameText(log, fastAlone.log)) << "nor the slow run's";
  // The run that found the log taken said so, once.
  EXPECT_EQ(slowEnd.err + fastEnd.err, kWaiting);
}

// A closed standard descriptor must not become the log's.
TEST(CliEdges, ClosedStandardErrorDoesNotLetTheRefusalIntoTheModel) {
  ScratchDir dir;
  const std::string model = ReadFile(Fixture("quad.off"));
  WriteFile(dir.path / "assimp_log.txt", model);
  RunOptions options;
  options.closeStderr = true;
  const ToolRun run = RunTool(kTool, {"assimp_log.txt"}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(dir.Log(), model);
}

TEST(CliEdges, ClosedStandardOutputIsAWriteErrorNotTheLog) {
  ScratchDir models;
  WriteFile(models.path / "many.obj", ManyObjects());
  const Reference alone = RunAlone(models.path / "many.obj");
  ASSERT_GT(alone.run.out.size(), 4096u);
  ScratchDir dir;
  RunOptions options;
  options.closeStdout = true;
  const ToolRun run = RunTool(kTool, {(models.path / "many.obj").string()}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "model-inspect: error writing standard output: Bad file descriptor\n");
  EXPECT_TRUE(SameText(dir.Log(), alone.log));
}

// "> assimp_log.txt" and ">> assimp_log.txt": refused before anything is
// written or emptied.
TEST(CliEdges, StandardOutputIntoTheLogIsRefused) {
  for (const bool append : {false, true}) {
    ScratchDir dir;
    WriteFile(dir.path / "assimp_log.txt", "earlier listing\n");
    RunOptions options;
    options.stdoutPath = (dir.path / "assimp_log.txt").string();
    options.appendStdout = append;
    const ToolRun run = RunTool(kTool, {Fixture("quad.off")}, dir.path, options);
    EXPECT_EQ(run.status, 1) << append;
    EXPECT_EQ(run.err,
              "model-inspect: standard output is the log file 'assimp_log.txt'; refusing to "
              "write both into it\n");
    // Only the caller's own redirection may have emptied it.
    EXPECT_EQ(dir.Log(), append ? "earlier listing\n" : "");
  }
}

// Standard output on the device the log also names is no conflict.
TEST(CliEdges, StandardOutputAndLogBothOnDevNull) {
  ScratchDir dir;
  fs::create_symlink("/dev/null", dir.path / "assimp_log.txt");
  RunOptions options;
  options.stdoutPath = "/dev/null";
  const ToolRun run = RunTool(kTool, {Fixture("quad.off")}, dir.path, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

enum class NodeKind { kDirectory, kFifo, kSocket };

struct NotAFile {
  const char* name;
  NodeKind kind;
};

void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }

void MakeNode(const fs::path& path, NodeKind kind) {
  switch (kind) {
    case NodeKind::kDirectory:
      fs::create_directory(path);
      break;
    case NodeKind::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case NodeKind::kSocket: {
      const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(sock, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.string().size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(sock);
      break;
    }
  }
}

class NotARegularFile : public testing::TestWithParam<NotAFile> {};

// A FIFO used to stall the run for ever, a directory to "import" as nothing
// with status 0: both are failed imports.
TEST_P(NotARegularFile, IsAFailedImport) {
  const NotAFile& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / "assimp_log.txt", "stale\n");
  MakeNode(dir.path / "x.obj", c.kind);
  RunOptions options;
  options.timeoutSeconds = kPatience;
  const ToolRun run = RunTool(kTool, {"x.obj"}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Error [not a regular file: \"x.obj\"] \n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(dir.Log(), "");
}

INSTANTIATE_TEST_SUITE_P(CliEdges, NotARegularFile,
                         testing::Values(NotAFile{"Directory", NodeKind::kDirectory},
                                         NotAFile{"Fifo", NodeKind::kFifo},
                                         NotAFile{"Socket", NodeKind::kSocket}),
                         [](const testing::TestParamInfo<NotAFile>& row) {
                           return std::string(row.param.name);
                         });

TEST(CliEdges, CharacterDeviceAndLinkToAFileStillImport) {
  ScratchDir dir;
  fs::create_symlink(Fixture("quad.off"), dir.path / "linked.off");
  RunOptions fromStdin;
  fromStdin.stdinPath = Fixture("quad.off");
  for (const auto& [path, options] :
       {std::pair<std::string, RunOptions>{"/dev/stdin", fromStdin}, {"linked.off", {}}}) {
    const ToolRun run = RunTool(kTool, {path}, dir.path, options);
    EXPECT_EQ(run.status, 0) << path;
    EXPECT_EQ(dir.Log(), Golden("quad.off.log")) << path;
  }
}

TEST(CliEdges, LogFifoWithoutReaderFailsAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir.path / "assimp_log.txt").c_str(), 0644), 0);
  RunOptions options;
  options.timeoutSeconds = kPatience;
  const ToolRun run = RunTool(kTool, {Fixture("quad.off")}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "model-inspect: cannot open log file 'assimp_log.txt': No such device or address\n");
}

// The log's write failed first (full disk), standard output's after it
// (closed pipe): each error names its own reason.
TEST(CliEdges, EachWriteErrorNamesItsOwnReason) {
  ScratchDir models;
  WriteFile(models.path / "many.obj", ManyObjects());
  ScratchDir dir;
  fs::create_symlink("/dev/full", dir.path / "assimp_log.txt");
  RunOptions options;
  options.closedPipe = true;
  options.ignoreSigpipe = true;  // as a caller's shell may have it
  const ToolRun run = RunTool(kTool, {(models.path / "many.obj").string()}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "model-inspect: error writing log file 'assimp_log.txt': No space left on device\n"
            "model-inspect: error writing standard output: Broken pipe\n");
}

// "model-inspect many.obj | head -n 3": the report stops early, the log is
// still written whole, and the status and one line say what happened.
TEST(CliEdges, ClosedPipeStillCompletesTheLog) {
  ScratchDir models;
  WriteFile(models.path / "many.obj", ManyObjects());
  const Reference alone = RunAlone(models.path / "many.obj");
  ScratchDir dir;
  RunOptions options;
  options.closedPipe = true;
  const ToolRun run = RunTool(kTool, {(models.path / "many.obj").string()}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "model-inspect: error writing standard output: Broken pipe\n");
  EXPECT_TRUE(SameText(dir.Log(), alone.log));
}

// "ulimit -f 100": the log write fails with its reason instead of a signal.
TEST(CliEdges, FileSizeLimitIsALogWriteError) {
  ScratchDir models;
  WriteFile(models.path / "grid.obj", GridObject("grid", 200));
  const Reference alone = RunAlone(models.path / "grid.obj");
  ASSERT_GT(alone.log.size(), 200u * 1024);
  ScratchDir dir;
  RunOptions options;
  options.fileSizeLimit = 100 * 1024;
  const ToolRun run = RunTool(kTool, {(models.path / "grid.obj").string()}, dir.path, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "model-inspect: error writing log file 'assimp_log.txt': File too large\n");
  EXPECT_TRUE(SameText(run.out, alone.run.out));
  EXPECT_TRUE(SameText(dir.Log(), alone.log.substr(0, 100 * 1024)));
}

// Scenes nested deeper than a default stack holds: the library's readers
// recurse once per level. Under the sanitizer, whose frames are larger,
// a fifth of the depth.
#if defined(MODEL_INSPECT_TEST_SANITIZED)
constexpr int kDepthDivisor = 5;
#else
constexpr int kDepthDivisor = 1;
#endif

// Collada nodes nested `depth` deep, the innermost with the triangle.
std::string NestedCollada(int depth) {
  std::string text = ReadFile(Fixture("shared_mesh.dae"));
  text.erase(text.find("<library_visual_scenes>"));
  text += "<library_visual_scenes><visual_scene id=\"scene\">";
  for (int i = 0; i < depth; ++i) text += "<node id=\"n" + std::to_string(i) + "\">";
  text += "<instance_geometry url=\"#tri\"/>";
  for (int i = 0; i < depth; ++i) text += "</node>";
  return text + "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#scene\"/></scene>"
                "</COLLADA>\n";
}

// A glTF chain of `length` nodes, each the child of the one before, the
// last with a triangle whose buffer is a data URI.
std::string ChainedGltf(int length) {
  std::string nodes;
  for (int i = 0; i + 1 < length; ++i) nodes += "{\"children\":[" + std::to_string(i + 1) + "]},";
  // Three corners as 32-bit floats, (0,0,0) (1,0,0) (0,1,0), in base64.
  return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)" + nodes +
         R"({"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
         R"("buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,)"
         R"(AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],)"
         R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
         R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}]})";
}

struct DeepScene {
  const char* name;
  const char* file;
  std::function<std::string(int)> make;
  int depth;
  int nodes;  // beyond the depth: the library's own root
  const char* meshLine;
};

void PrintTo(const DeepScene& c, std::ostream* os) { *os << c.name; }

class DeepScenes : public testing::TestWithParam<DeepScene> {};

TEST_P(DeepScenes, AreReportedInBothRuns) {
  const DeepScene& c = GetParam();
  ScratchDir dir;
  const int depth = c.depth / kDepthDivisor;
  WriteFile(dir.path / c.file, c.make(depth));
  RunOptions options;
  options.timeoutSeconds = 300;
  const ToolRun text = RunTool(kTool, {c.file}, dir.path, options);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(c.meshLine), std::string::npos);
  int nodeLines = 0;
  for (size_t at = text.out.find("\nNode ["); at != std::string::npos; at = text.out.find("\nNode [", at + 1))
    ++nodeLines;
  EXPECT_EQ(nodeLines, depth + c.nodes);
  EXPECT_EQ(dir.Log().rfind("Has 1 meshes\n", 0), 0u);
  const ToolRun record = RunTool(kTool, {"--format", "json", "--no-timing", c.file}, dir.path, options);
  ASSERT_EQ(record.status, 0) << record.err;
  const nlohmann::json parsed = nlohmann::json::parse(record.out, nullptr, false);
  EXPECT_EQ(parsed["status"], "ok");
  EXPECT_EQ(parsed["scene"]["counts"]["nodes"], depth + c.nodes);
  // A batch worker, forked from the run the launcher started, has the same
  // room: the same record, which also gives the file's key.
  const ToolRun batch = RunTool(kTool, {"--batch", "--no-timing", c.file}, dir.path, options);
  nlohmann::json batchRecord = nlohmann::json::parse(batch.out, nullptr, false);
  ASSERT_TRUE(batchRecord.is_object()) << batch.err;
  EXPECT_EQ(batchRecord["input"]["key"], (dir.path / c.file).string());
  EXPECT_EQ(batchRecord["input"]["key_rooting"], "absolute");
  batchRecord["input"].erase("key");
  batchRecord["input"].erase("key_rooting");
  EXPECT_EQ(batchRecord, parsed);
}

INSTANTIATE_TEST_SUITE_P(
    CliEdges, DeepScenes,
    testing::Values(DeepScene{"NestedCollada", "deep.dae", NestedCollada, 20000, 1,
                              "Mesh 0 [tri] V=3 F=1 Mat=0 Has: Faces Positions\n"},
                    DeepScene{"ChainedGltf", "chain.gltf", ChainedGltf, 100000, 0,
                              "Mesh 0 [meshes[0]] V=3 F=1 Mat=0 Has: Faces Positions\n"}),
    [](const testing::TestParamInfo<DeepScene>& row) { return std::string(row.param.name); });

// No output of the tool takes the place of an input or of another output:
// status 2, one line, every file as it was.
struct Collision {
  const char* name;
  std::vector<std::string> args;
  const char* said;
};

void PrintTo(const Collision& c, std::ostream* os) { *os << c.name; }

class OutputCollisions : public testing::TestWithParam<Collision> {};

TEST_P(OutputCollisions, AreRefusedAndTouchNothing) {
  const Collision& c = GetParam();
  ScratchDir dir;
  const std::string record = RunTool(kTool, {"--format", "json", Fixture("quad.off")}, dir.path).out;
  fs::create_directory(dir.path / "b");
  const std::map<std::string, std::string> files{{"m.off", ReadFile(Fixture("quad.off"))},
                                                 {"b/n.off", ReadFile(Fixture("quad.off"))},
                                                 {"out.ndjson", record},
                                                 {"assimp_log.txt", "an earlier listing\n"}};
  for (const auto& [name, content] : files) WriteFile(dir.path / name, content);
  const ToolRun run = RunTool(kTool, c.args, dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, c.said);
  for (const auto& [name, content] : files) EXPECT_EQ(ReadFile(dir.path / name), content) << name;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 4) << "a file was added";
}

INSTANTIATE_TEST_SUITE_P(
    CliEdges, OutputCollisions,
    testing::Values(
        Collision{"PreviewOverTheModel", {"--preview", "m.off", "m.off"},
                  "model-inspect: 'm.off' is not a picture; refusing to write the preview over it\n"},
        Collision{"PreviewOverTheLog", {"--preview", "assimp_log.txt", "m.off"},
                  "model-inspect: 'assimp_log.txt' is not a picture; refusing to write the preview over it\n"},
        Collision{"PreviewOverTheLogOfAJsonRun", {"--format", "json", "--log", "l.txt", "--preview", "l.txt", "m.off"},
                  "model-inspect: 'l.txt' is not a picture; refusing to write the preview over it\n"},
        Collision{"PageOverTheRecords", {"--batch", "-o", "out.ndjson", "--html-report", "out.ndjson", "m.off"},
                  "model-inspect: --output and --html-report name one file, 'out.ndjson'\n"},
        Collision{"PageOverAnInput", {"--batch", "--html-report", "b/n.off", "b"},
                  "model-inspect: 'b/n.off' is not a page of this tool; refusing to write the page over it\n"},
        Collision{"CacheOverAModel", {"--batch", "--cache", "m.off", "m.off"},
                  "model-inspect: 'm.off' is not a cache of this tool; refusing to use it as --cache (name a new "
                  "file, or one of this tool's caches)\n"},
        Collision{"CacheOverTheRecords", {"--batch", "--cache", "out.ndjson", "-o", "out.ndjson", "m.off"},
                  "model-inspect: --output and --cache name one file, 'out.ndjson'\n"},
        // Neither made yet, the two spell one place two ways.
        Collision{"SarifOverNewRecords", {"--batch", "-o", "./new.ndjson", "--sarif", "new.ndjson", "m.off"},
                  "model-inspect: 'new.ndjson' is a file this run reads or writes; refusing to write the SARIF report "
                  "over it\n"},
        Collision{"JunitOverNewRecords", {"--batch", "-o", "new.ndjson", "--junit", "b/../new.ndjson", "m.off"},
                  "model-inspect: 'b/../new.ndjson' is a file this run reads or writes; refusing to write the JUnit "
                  "report over it\n"}),
    [](const testing::TestParamInfo<Collision>& row) { return std::string(row.param.name); });

// A run that the library crashes ends with one line naming the signal and
// the file, the log empty as a failed import leaves it, and the signal's
// own status.
struct Crash {
  const char* name;
  const char* file;
  std::string content;
  rlim_t stackLimit;  // the hard stack limit; 0: as it is
  int signal;
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class SingleFileCrashes : public testing::TestWithParam<Crash> {};

TEST_P(SingleFileCrashes, SayWhichSignalAndFile) {
  const Crash& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / c.file, c.content);
  WriteFile(dir.path / "assimp_log.txt", "an earlier listing\n");
  RunOptions options;
  options.timeoutSeconds = kPatience;
  if (c.stackLimit != 0) options.limits = {{RLIMIT_STACK, c.stackLimit}};
  const ToolRun run = RunTool(kTool, {c.file}, dir.path, options);
  EXPECT_EQ(run.status, 128 + c.signal);
  const std::string line =
      "model-inspect: killed by SIG" + std::string(sigabbrev_np(c.signal)) + " while inspecting '" + c.file + "'\n";
  ASSERT_GE(run.err.size(), line.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line);
  EXPECT_EQ(dir.Log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    CliEdges, SingleFileCrashes,
    testing::Values(
        // An empty face before a triangle: the triangulation step asserts.
        Crash{"EmptyFacePly", "empty_face.ply",
              "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
              "element face 2\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n0\n3 0 1 2\n",
              0, SIGABRT},
        // 20,000 levels past a 16 MiB stack, which ends near 14,000.
        Crash{"ColladaPastTheStack", "deep.dae", NestedCollada(20000), rlim_t{16} << 20, SIGSEGV}),
    [](const testing::TestParamInfo<Crash>& row) { return std::string(row.param.name); });

}  // namespace
