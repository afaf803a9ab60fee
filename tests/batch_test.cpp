// Batch mode end to end: a folder with every kind of trouble, lists,
// shards, a stopped run resumed, progress, output errors and CSV.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "record_check.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t kNobody = 65534;

// An ASCII PLY whose header ends after a property line: the library loops.
constexpr const char* kHangingPly = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n";
// A face index far outside the vertices: the library crashes joining them.
constexpr const char* kCrashingPly =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
    "0 0 0\n1 0 0\n0 1 0\n3 0 1 70000000\n";

std::vector<json> Records(const std::string& ndjson) {
  std::vector<json> records;
  std::istringstream lines(ndjson);
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line, nullptr, false));
  return records;
}

// path -> status, in output order
std::vector<std::pair<std::string, std::string>> Statuses(const std::string& ndjson) {
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const json& record : Records(ndjson))
    statuses.emplace_back(record["input"]["path"], record["status"]);
  return statuses;
}

// A folder of models with one of each trouble, readable to nobody too.
void MakeTroubledFolder(const fs::path& folder) {
  fs::create_directories(folder / "sub");
  fs::copy_file(Fixture("quad.off"), folder / "quad.off");
  fs::copy_file(Fixture("triangle.stl"), folder / "triangle.stl");
  fs::copy_file(Fixture("shared_mesh.dae"), folder / "sub" / "shared_mesh.dae");
  fs::copy_file(Fixture("quad.off"), folder / "caf\xe9.off");
  WriteFile(folder / "hang.ply", kHangingPly);
  WriteFile(folder / "crash.ply", kCrashingPly);
  WriteFile(folder / "big.obj", std::string(1536 * 1024, '#') + "\nv 0 0 0\n");  // over 1 MiB
  WriteFile(folder / "unreadable.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  fs::permissions(folder / "unreadable.obj", fs::perms::none);
  WriteFile(folder / "readme.txt", "not a model\n");
  fs::create_symlink("loop2.obj", folder / "loop1.obj");
  fs::create_symlink("loop1.obj", folder / "loop2.obj");
  fs::create_symlink("sub", folder / "linked");  // a link to a folder: not followed
}

// The tool copied where nobody can run it, and options that run it as
// nobody when the tests run as root (who could read the unreadable file).
struct Runner {
  ScratchDir home;
  std::string tool;
  RunOptions options;
  Runner() {
    fs::permissions(home.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                   fs::perms::group_read | fs::perms::others_read);
    tool = CopyTool(home.path);
    if (geteuid() == 0) options.user = kNobody;
    options.timeoutSeconds = 120;
  }
};

TEST(Batch, FolderWithEveryTrouble) {
  Runner runner;
  MakeTroubledFolder(runner.home.path / "models");
  const std::vector<std::string> common{"--batch", "--no-timing", "--timeout", "2", "--max-file-size", "1"};
  std::vector<std::string> one = common, two = common;
  one.insert(one.end(), {"-j", "1", "models"});
  two.insert(two.end(), {"-j", "2", "models"});
  const ToolRun serial = RunTool(runner.tool, one, runner.home.path, runner.options);
  const ToolRun parallel = RunTool(runner.tool, two, runner.home.path, runner.options);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"models/big.obj", "skipped"},
      {"models/caf\xef\xbf\xbd.off", "ok"},  // the name's byte 0xe9 is no UTF-8
      {"models/crash.ply", "crashed"},
      {"models/hang.ply", "timeout"},
      {"models/loop1.obj", "import_error"},
      {"models/loop2.obj", "import_error"},
      {"models/quad.off", "ok"},
      {"models/sub/shared_mesh.dae", "ok"},
      {"models/triangle.stl", "ok"},
      {"models/unreadable.obj", "import_error"},
  };
  ASSERT_EQ(Statuses(serial.out), expected) << serial.err;
  EXPECT_EQ(parallel.out, serial.out);
  EXPECT_TRUE(ValidRecords(serial.out));
  EXPECT_EQ(serial.status, 1);
  const std::vector<json> records = Records(serial.out);
#if !defined(MODEL_INSPECT_TEST_SANITIZED)
  // (The sanitizer's own handler ends the worker with a status instead.)
  EXPECT_EQ(records[2]["error"], "killed by SIGSEGV");
#endif
  EXPECT_EQ(records[3]["error"], "no record within 2 s");
  EXPECT_EQ(records[0]["input"]["size_bytes"], 1536 * 1024 + 9);
  // The summary, then the files that were not ok.
  EXPECT_NE(serial.err.find("model-inspect: 10 files in "), std::string::npos) << serial.err;
  EXPECT_NE(serial.err.find("  crashed: models/crash.ply\n"), std::string::npos) << serial.err;

  std::vector<std::string> never = common;
  never.insert(never.end(), {"--fail-on", "never", "models/quad.off", "models/crash.ply"});
  const ToolRun tolerant = RunTool(runner.tool, never, runner.home.path, runner.options);
  EXPECT_EQ(tolerant.status, 0);
  EXPECT_EQ(Statuses(tolerant.out).size(), 2u);
}

TEST(Batch, ListFromStandardInputByLinesOrNuls) {
  ScratchDir dir;
  for (const bool nul : {false, true}) {
    const char separator = nul ? '\0' : '\n';
    WriteFile(dir.path / "list", Fixture("triangle.stl") + separator + separator + Fixture("quad.off") + separator);
    RunOptions options;
    options.stdinPath = (dir.path / "list").string();
    std::vector<std::string> args{"--batch", "--no-timing", "--files-from", "-"};
    if (nul) args.push_back("-0");
    const ToolRun run = RunTool(kTool, args, dir.path, options);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::pair<std::string, std::string>> expected{{Fixture("triangle.stl"), "ok"},
                                                                    {Fixture("quad.off"), "ok"}};
    EXPECT_EQ(Statuses(run.out), expected) << nul;
  }
}

TEST(Batch, ShardsCoverEveryInputOnce) {
  ScratchDir dir;
  const ToolRun all = RunTool(kTool, {"--batch", "--no-timing", "--fail-on", "never", kFixtures.string()}, dir.path);
  std::multiset<std::string> everything;
  for (const auto& [path, status] : Statuses(all.out)) everything.insert(path);
  ASSERT_GE(everything.size(), 8u);
  for (unsigned shards = 1; shards <= 3; ++shards) {
    std::multiset<std::string> covered;
    for (unsigned shard = 1; shard <= shards; ++shard) {
      const std::string which = std::to_string(shard) + "/" + std::to_string(shards);
      const ToolRun run = RunTool(
          kTool, {"--batch", "--no-timing", "--fail-on", "never", "--shard", which, kFixtures.string()}, dir.path);
      for (const auto& [path, status] : Statuses(run.out)) {
        covered.insert(path);
        EXPECT_TRUE(InShard(path, shard, shards)) << path;
      }
    }
    EXPECT_EQ(covered, everything) << shards << " shards";
  }
}

// FNV-1a, 64 bits: the published offset basis and the hash of "a".
TEST(Batch, PathHashIsFnv1a) {
  EXPECT_EQ(PathHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(PathHash("a"), 0xaf63dc4c8601ec8cull);
}

// Stopped by SIGTERM while a file hangs: the finished record is written,
// and a run with --resume does the rest, with no record twice.
TEST(Batch, StoppedRunResumes) {
  ScratchDir dir;
  fs::create_directory(dir.path / "models");
  fs::copy_file(Fixture("quad.off"), dir.path / "models" / "a.off");
  WriteFile(dir.path / "models" / "b.ply", kHangingPly);
  fs::copy_file(Fixture("triangle.stl"), dir.path / "models" / "c.stl");
  RunOptions first;
  first.stdoutPath = (dir.path / "first.ndjson").string();
  first.timeoutSeconds = 120;
  StartedTool started;
  StartTool(started, kTool, {"--batch", "--no-timing", "-j", "1", "models"}, dir.path, first);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(dir.path / "first.ndjson").find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // b.ply is hanging by now
  kill(started.pid, SIGTERM);
  const ToolRun stopped = WaitTool(started);
  EXPECT_EQ(stopped.status, 128 + SIGTERM);
  const std::string done = ReadFile(dir.path / "first.ndjson");
  EXPECT_EQ(Statuses(done), (std::vector<std::pair<std::string, std::string>>{{"models/a.off", "ok"}}));
  EXPECT_NE(stopped.err.find("model-inspect: 1 files in "), std::string::npos) << stopped.err;

  const ToolRun rest = RunTool(kTool,
                               {"--batch", "--no-timing", "-j", "1", "--timeout", "1", "--resume",
                                (dir.path / "first.ndjson").string(), "models"},
                               dir.path);
  EXPECT_EQ(Statuses(rest.out), (std::vector<std::pair<std::string, std::string>>{
                                    {"models/b.ply", "timeout"}, {"models/c.stl", "ok"}}));
}

// The progress line goes to the terminal, never into the records.
TEST(Batch, ProgressOnATerminalOnly) {
  if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  ScratchDir dir;
  const std::string command = "script -qec \"'" + kTool + "' --batch --no-timing '" + Fixture("quad.off") +
                              "' '" + Fixture("triangle.stl") + "' > records\" /dev/null > terminal";
  ASSERT_EQ(system(("cd '" + dir.path.string() + "' && " + command).c_str()), 0);
  const std::string terminal = ReadFile(dir.path / "terminal");
  EXPECT_NE(terminal.find("\r\033[K"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("model-inspect: 2 files in "), std::string::npos) << terminal;
  const std::string records = ReadFile(dir.path / "records");
  EXPECT_EQ(Statuses(records).size(), 2u);
  EXPECT_EQ(records.find('\r'), std::string::npos);
  // Not a terminal: no progress unless asked.
  const ToolRun quiet = RunTool(kTool, {"--batch", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(quiet.err.find('\r'), std::string::npos);
  const ToolRun asked = RunTool(kTool, {"--batch", "--progress", Fixture("quad.off")}, dir.path);
  EXPECT_NE(asked.err.find("files/s"), std::string::npos) << asked.err;
}

TEST(Batch, StandardOutputThatFailsEndsTheRun) {
  ScratchDir dir;
  RunOptions options;
  options.stdoutPath = "/dev/full";
  const ToolRun run = RunTool(kTool, {"--batch", Fixture("quad.off"), Fixture("triangle.stl")}, dir.path, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "model-inspect: error writing standard output: No space left on device\n");
}

TEST(Batch, MemoryLimit) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  ScratchDir dir;
  // A header that promises 200 million vertices: the reader allocates for them.
  WriteFile(dir.path / "huge.ply",
            "ply\nformat binary_little_endian 1.0\nelement vertex 200000000\nproperty float x\n"
            "property float y\nproperty float z\nend_header\n" + std::string(1000, '\0'));
  const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "--max-memory", "256", "huge.ply"}, dir.path);
  EXPECT_EQ(Statuses(run.out), (std::vector<std::pair<std::string, std::string>>{{"huge.ply", "memory_limit"}}));
  EXPECT_TRUE(ValidRecords(run.out));
}

// RFC 4180: a header, then a row a file; a field with a comma or a quote
// is quoted and its quotes doubled.
TEST(Batch, CsvRows) {
  ScratchDir dir;
  fs::copy_file(Fixture("quad.off"), dir.path / "a,\"b\".off");
  const ToolRun run = RunTool(kTool, {"--batch", "--format", "csv", "--no-timing", "a,\"b\".off", "gone.obj"}, dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "path,status,error,size_bytes,seconds,nodes,meshes,materials,vertices,faces,"
            "min_x,min_y,min_z,max_x,max_y,max_z,warnings\r\n"
            "\"a,\"\"b\"\".off\",ok,,44,,1,1,1,4,2,0.0,0.0,0.0,1.0,1.0,0.0,1\r\n"
            "gone.obj,import_error,\"Unable to open file \"\"gone.obj\"\".\",,,,,,,,,,,,,,1\r\n");
}

// Whatever the files do, no worker outlives the run.
TEST(Batch, NoWorkerOutlivesTheRun) {
  Runner runner;
  WriteFile(runner.home.path / "hang.ply", kHangingPly);
  WriteFile(runner.home.path / "crash.ply", kCrashingPly);
  RunOptions options = runner.options;
  options.user = 0;
  const ToolRun run = RunTool(runner.tool, {"--batch", "--timeout", "1", "-j", "2", "hang.ply", "crash.ply"},
                              runner.home.path, options);
  EXPECT_EQ(run.status, 1);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    EXPECT_TRUE(error || exe.parent_path() != runner.home.path) << "still running: " << entry.path();
  }
}

}  // namespace
