// Batch mode end to end: a folder with every kind of trouble, lists,
// shards, resumed runs and their output files, progress, output errors and
// CSV.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch.h"
#include "batch_check.h"
#include "record_check.h"
#include "paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json& RecordOf(const std::vector<json>& records, const std::string& path) {
  static const json kNone;
  for (const json& record : records)
    if (record["input"]["path"] == path) return record;
  return kNone;
}

// A chain of folders with 250-byte names below `folder`, one more than a
// path may hold, with a model at its end; returns the first path of the
// chain (as the walk spells it from `shown`) that is past PATH_MAX.
std::string MakeChainPastPathMax(const fs::path& folder, const std::string& shown) {
  const std::string name(250, 'd');
  std::string path = shown;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string tooLong;
  while (tooLong.empty() && fd >= 0) {
    path += "/" + name;
    if (path.size() >= PATH_MAX) tooLong = path;
    mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd >= 0) {
    const int model = openat(fd, "m.obj", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (model >= 0) close(model);
    close(fd);
  }
  return tooLong;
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
  // Two names that differ in a byte that is no UTF-8.
  fs::copy_file(Fixture("quad.off"), folder / "bad\xfe.off");
  fs::copy_file(Fixture("quad.off"), folder / "bad\xff.off");
  fs::create_directory(folder / "locked");
  fs::copy_file(Fixture("quad.off"), folder / "locked" / "inside.off");
  fs::permissions(folder / "locked", fs::perms::none);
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
    options.timeoutSeconds = kPatience;
  }
};

TEST(Batch, FolderWithEveryTrouble) {
  Runner runner;
  const fs::path models = runner.home.path / "models";
  MakeTroubledFolder(models);
  fs::create_directory(models / "deep");
  const std::string tooLong = MakeChainPastPathMax(models / "deep", "models/deep");
  fs::copy_file(Fixture("quad.off"), runner.home.path / "-");  // a file named "-", not standard input
  const std::vector<std::string> common{"--batch", "--no-timing", "--timeout", kTimeLimit, "--max-file-size", "1"};
  std::vector<std::string> one = common, two = common;
  one.insert(one.end(), {"-j", "1", "models", "-"});
  two.insert(two.end(), {"-j", "2", "models", "-"});
  std::vector<std::string> cold = one;
  cold.insert(cold.end(), {"--files-per-worker", "1"});
  const ToolRun serial = RunTool(runner.tool, one, runner.home.path, runner.options);
  const ToolRun parallel = RunTool(runner.tool, two, runner.home.path, runner.options);
  const ToolRun fresh = RunTool(runner.tool, cold, runner.home.path, runner.options);
  const std::string replaced = "\xef\xbf\xbd";  // U+FFFD
  const PathStatuses expected{
      {"models/bad" + replaced + ".off", "ok"},  // bytes 0xfe and 0xff
      {"models/bad" + replaced + ".off", "ok"},
      {"models/big.obj", "skipped"},
      {"models/caf" + replaced + ".off", "ok"},  // byte 0xe9
      {"models/crash.ply", "crashed"},
      {tooLong, "unreadable"},
      {"models/hang.ply", "timeout"},
      {"models/locked", "unreadable"},
      {"models/loop1.obj", "import_error"},
      {"models/loop2.obj", "import_error"},
      {"models/quad.off", "ok"},
      {"models/sub/shared_mesh.dae", "ok"},
      {"models/triangle.stl", "ok"},
      {"models/unreadable.obj", "unreadable"},
      {"-", "ok"},
  };
  ASSERT_EQ(Statuses(serial.out), expected) << serial.err;
  // Warm workers or a fresh one a file: the same records.
#if !defined(MODEL_INSPECT_TEST_SANITIZED)
  EXPECT_EQ(parallel.out, serial.out);
  EXPECT_EQ(fresh.out, serial.out);
#else
  // The sanitizer's report of the crash, kept in its record, names pids and addresses.
  EXPECT_EQ(Statuses(parallel.out), expected);
  EXPECT_EQ(Statuses(fresh.out), expected);
#endif
  EXPECT_TRUE(ValidRecords(serial.out));
  EXPECT_EQ(serial.status, 1);
  const std::vector<json> records = Records(serial.out);
  EXPECT_EQ(records[0]["input"]["path_bytes"], "6d6f64656c732f626164fe2e6f6666");
  EXPECT_EQ(records[1]["input"]["path_bytes"], "6d6f64656c732f626164ff2e6f6666");
  EXPECT_FALSE(records[2]["input"].contains("path_bytes"));
  EXPECT_EQ(records[14]["input"]["from_stdin"], false);
#if !defined(MODEL_INSPECT_TEST_SANITIZED)
  // (The sanitizer's own handler ends the worker with a status instead,
  // after its report, which the record keeps.)
  EXPECT_EQ(RecordOf(records, "models/crash.ply")["error"], "killed by SIGSEGV");
#else
  EXPECT_NE(RecordOf(records, "models/crash.ply").dump().find("WORKER_STDERR"), std::string::npos);
#endif
  EXPECT_EQ(RecordOf(records, "models/hang.ply")["error"], "no record within " + kTimeLimit + " s");
  EXPECT_EQ(RecordOf(records, "models/locked")["error"], "Permission denied");
  EXPECT_EQ(RecordOf(records, tooLong)["error"], "File name too long");
  // A file no one may read is the machine's fault, found before the library is asked.
  EXPECT_EQ(RecordOf(records, "models/unreadable.obj")["error"], "Permission denied");
  EXPECT_EQ(RecordOf(records, "models/big.obj")["input"]["size_bytes"], 1536 * 1024 + 9);
  // The summary, then the files that were not ok.
  EXPECT_NE(serial.err.find("model-inspect: 15 files in "), std::string::npos) << serial.err;
  EXPECT_NE(serial.err.find("  crashed: models/crash.ply\n"), std::string::npos) << serial.err;
  EXPECT_NE(serial.err.find("  unreadable: models/locked\n"), std::string::npos) << serial.err;

  // Resumed from those records, the run finds every path done but the
  // unreadable ones, which it inspects again (still unreadable), and the
  // files that were not ok still fail it.
  WriteFile(runner.home.path / "first.ndjson", serial.out);
  std::vector<std::string> again = one;
  again.insert(again.end(), {"--resume", "first.ndjson"});
  const ToolRun resumed = RunTool(runner.tool, again, runner.home.path, runner.options);
  EXPECT_EQ(Statuses(resumed.out), (PathStatuses{{tooLong, "unreadable"},
                                                 {"models/locked", "unreadable"},
                                                 {"models/unreadable.obj", "unreadable"}}));
  EXPECT_EQ(resumed.status, 1) << resumed.err;
  EXPECT_NE(resumed.err.find("model-inspect: and 12 files recorded in 'first.ndjson': ok 7, skipped 1, crashed 1, "
                             "timeout 1, import_error 2\n"),
            std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.err.find("  crashed: models/crash.ply\n"), std::string::npos) << resumed.err;
  fs::permissions(models / "locked", fs::perms::owner_all);
  EXPECT_EQ(system(("rm -rf '" + (models / "deep").string() + "'").c_str()), 0);

  std::vector<std::string> never = common;
  never.insert(never.end(), {"--fail-on", "never", "models/quad.off", "models/crash.ply"});
  const ToolRun tolerant = RunTool(runner.tool, never, runner.home.path, runner.options);
  EXPECT_EQ(tolerant.status, 0);
  EXPECT_EQ(Statuses(tolerant.out).size(), 2u);
}

// Failures in the middle of a warm worker's run: each is inspected again in
// a fresh worker before its record is written, and the files after it are
// inspected as usual. The records are those of a fresh worker a file.
TEST(Batch, FailuresInAWarmWorkerAreConfirmedInAFreshOne) {
  ScratchDir dir;
  fs::create_directory(dir.path / "models");
  PathStatuses expected;
  const auto good = [&](const std::string& name) {
    fs::copy_file(Fixture("quad.off"), dir.path / "models" / name);
    expected.emplace_back("models/" + name, "ok");
  };
  const auto bad = [&](const std::string& name, const std::string& content, const char* status) {
    WriteFile(dir.path / "models" / name, content);
    expected.emplace_back("models/" + name, status);
  };
  for (const char* name : {"a0.off", "a1.off", "a2.off"}) good(name);
  bad("b-crash.ply", kCrashingPly, "crashed");
  for (const char* name : {"c0.off", "c1.off", "c2.off"}) good(name);
  WriteStalledObj(dir.path / "models" / "d-stall.obj");  // waits: a loop would take a core three times over
  expected.emplace_back("models/d-stall.obj", "timeout");
  for (const char* name : {"e0.off", "e1.off", "e2.off"}) good(name);
  unsigned failures = 2;
#if !defined(MODEL_INSPECT_TEST_SANITIZED)
  bad("f-huge.ply", HugePly(), "memory_limit");
  ++failures;
#endif
  for (const char* name : {"g0.off", "g1.off"}) good(name);
  // A worker that dies after its record, freeing the scene: its record is
  // not trusted, in a warm worker nor in the fresh one that confirms it.
  // The library's reader frees the memory it then uses, and whether its
  // process dies of it depends on what that memory holds by then: the file
  // is crashed when it does, ok when it does not, in either worker.
  bad("g2-thumbnail.3mf", OneTriangleThreeMf(true), "crashed");
  ++failures;
  std::vector<std::string> args{"--batch", "--no-timing", "-j", "1", "--timeout", kTimeLimit, "--max-memory", "512", "models"};
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  args.erase(args.begin() + 6, args.begin() + 8);  // address space limits break the sanitizer
#endif
  const ToolRun warm = RunTool(kTool, args, dir.path);
  PathStatuses statuses = Statuses(warm.out);
  const bool thumbnailSurvived = !statuses.empty() && statuses.back() == PathStatuses::value_type{"models/g2-thumbnail.3mf", "ok"};
  if (thumbnailSurvived) statuses.back().second = "crashed";
  EXPECT_EQ(statuses, expected) << warm.err;
  const bool counted = warm.err.find("; " + std::to_string(failures) + " inspected again in a fresh worker\n") != std::string::npos;
  const bool countedButOne =
      warm.err.find("; " + std::to_string(failures - 1) + " inspected again in a fresh worker\n") != std::string::npos;
  EXPECT_TRUE(counted || (thumbnailSurvived && countedButOne)) << warm.err;
  args.insert(args.end(), {"--files-per-worker", "1"});
  const ToolRun fresh = RunTool(kTool, args, dir.path);
  EXPECT_EQ(fresh.err.find("inspected again"), std::string::npos) << fresh.err;
#if !defined(MODEL_INSPECT_TEST_SANITIZED)
  // Record for record the same, the thumbnail's as the library's fault fell.
  const std::vector<nlohmann::json> warmRecords = Records(warm.out), freshRecords = Records(fresh.out);
  ASSERT_EQ(freshRecords.size(), warmRecords.size());
  for (size_t i = 0; i + 1 < warmRecords.size(); ++i) EXPECT_EQ(freshRecords[i], warmRecords[i]);
#endif
  EXPECT_TRUE(ValidRecords(warm.out));
}

// The scene reader numbers unnamed nodes from a counter of the process:
// each of its files gets a worker that has read no other.
TEST(Batch, ReaderWithStateGetsAWorkerAFile) {
  ScratchDir dir;
  std::vector<std::string> args{"--batch", "--no-timing", "-j", "1"};
  for (const char* name : {"a.obj", "b.irr", "c.irr", "d.obj", "e.irr"}) {
    const bool scene = std::string(name).find(".irr") != std::string::npos;
    WriteFile(dir.path / name, scene ? "<node type=\"empty\"></node>\n" : "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    args.push_back(name);
  }
  const ToolRun run = RunTool(kTool, args, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<nlohmann::json> records = Records(run.out);
  ASSERT_EQ(records.size(), 5u);
  for (const size_t i : {1u, 2u, 4u}) {
    ASSERT_EQ(records[i]["nodes"].size(), 2u) << records[i].dump();
    EXPECT_EQ(records[i]["nodes"][1]["name"], "IrrNode_1") << records[i]["input"]["path"];
  }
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
    const PathStatuses expected{{Fixture("triangle.stl"), "ok"},
                                                                    {Fixture("quad.off"), "ok"}};
    EXPECT_EQ(Statuses(run.out), expected) << nul;
  }
}

// No path holds a NUL: a line list with one (written for -0, read without
// it) fails there as a list that cannot be read, never naming the path cut
// at the NUL (which walked a listed folder into itself without end).
TEST(Batch, LineListWithANulFailsThere) {
  ScratchDir dir;
  WriteFile(dir.path / "list", Fixture("triangle.stl") + "\n" + std::string("x\0y\n", 4) + Fixture("quad.off") + "\n");
  const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "--files-from", "list"}, dir.path);
  EXPECT_EQ(run.status, 1) << run.err;
  const PathStatuses expected{{Fixture("triangle.stl"), "ok"}, {"list", "unreadable"}};
  EXPECT_EQ(Statuses(run.out), expected);
  const std::vector<nlohmann::json> records = Records(run.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["error"], "Invalid argument");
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
      for (const nlohmann::json& record : Records(run.out)) {
        covered.insert(record["input"]["path"].get<std::string>());
        EXPECT_TRUE(InShard(record["input"]["key"], shard, shards)) << record["input"]["key"];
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
  first.timeoutSeconds = kPatience;
  StartedTool started;
  StartTool(started, kTool, {"--batch", "--no-timing", "-j", "1", "models"}, dir.path, first);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
  while (ReadFile(dir.path / "first.ndjson").find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // b.ply is hanging by now
  kill(started.pid, SIGTERM);
  const ToolRun stopped = WaitTool(started);
  EXPECT_EQ(stopped.status, 128 + SIGTERM);
  const std::string done = ReadFile(dir.path / "first.ndjson");
  EXPECT_EQ(Statuses(done), (PathStatuses{{"models/a.off", "ok"}}));
  EXPECT_NE(stopped.err.find("model-inspect: 1 file in "), std::string::npos) << stopped.err;

  const ToolRun rest = RunTool(kTool,
                               {"--batch", "--no-timing", "-j", "1", "--timeout", kTimeLimit, "--resume",
                                (dir.path / "first.ndjson").string(), "models"},
                               dir.path);
  EXPECT_EQ(Statuses(rest.out), (PathStatuses{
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

// The total is counted ahead of the walk, so the line shows it from the
// start; records written to the same terminal start a line of their own.
TEST(Batch, ProgressKnowsTheTotal) {
  ScratchDir dir;
  fs::create_directories(dir.path / "models" / "sub");
  fs::copy_file(Fixture("quad.off"), dir.path / "models" / "a.off");
  fs::copy_file(Fixture("triangle.stl"), dir.path / "models" / "sub" / "b.stl");
  fs::copy_file(Fixture("quad.off"), dir.path / "models" / "sub" / "c.off");
  WriteFile(dir.path / "models" / "notes.txt", "no model\n");
  const ToolRun run = RunTool(kTool, {"--batch", "--progress", "models"}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("/?"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/3  "), std::string::npos) << run.err;

  if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  const std::string command = "cd '" + dir.path.string() + "' && script -qec \"'" + kTool +
                              "' --batch --no-timing models\" /dev/null > terminal";
  ASSERT_EQ(system(command.c_str()), 0);
  const std::string terminal = ReadFile(dir.path / "terminal");
  size_t seen = 0;
  for (size_t at = terminal.find("{\"schema_version\""); at != std::string::npos;
       at = terminal.find("{\"schema_version\"", at + 1), ++seen)
    EXPECT_TRUE(at == 0 || terminal[at - 1] == '\n' || terminal.compare(at - 4, 4, "\r\033[K") == 0)
        << "a record on the end of the line: " << terminal.substr(at >= 40 ? at - 40 : 0, 40);
  EXPECT_EQ(seen, 3u) << terminal;
}

// Lists as people write them: CRLF line ends, folders among the files;
// options after the paths.
TEST(Batch, ListsAndArgumentsAsWritten) {
  ScratchDir dir;
  fs::create_directory(dir.path / "folder");
  fs::copy_file(Fixture("quad.off"), dir.path / "quad.off");
  fs::copy_file(Fixture("triangle.stl"), dir.path / "folder" / "triangle.stl");
  fs::copy_file(Fixture("shared_mesh.dae"), dir.path / "shared_mesh.dae");
  WriteFile(dir.path / "list", "quad.off\r\nfolder\r\n");
  const ToolRun run =
      RunTool(kTool, {"--batch", "--no-timing", "--files-from", "list", "shared_mesh.dae", "-j", "1"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Statuses(run.out),
            (PathStatuses{{"shared_mesh.dae", "ok"}, {"quad.off", "ok"}, {"folder/triangle.stl", "ok"}}));
  // "--" ends the options: what follows is a path, however it looks.
  const ToolRun ended = RunTool(kTool, {"--batch", "--no-timing", "quad.off", "--", "-j"}, dir.path);
  EXPECT_EQ(Statuses(ended.out), (PathStatuses{{"quad.off", "ok"}, {"-j", "unreadable"}}));
}

// Every --resume counts: a file recorded in any of them is not inspected
// again; recorded twice, an ok stands over a crash.
TEST(Batch, EveryResumedFileCounts) {
  ScratchDir dir;
  fs::create_directory(dir.path / "models");
  for (const char* name : {"a.off", "b.off", "c.off"}) fs::copy_file(Fixture("quad.off"), dir.path / "models" / name);
  const auto record = [](const char* path, const char* status) {
    return std::string(R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":")") + path +
           R"("},"status":")" + status + "\"}\n";
  };
  WriteFile(dir.path / "one", record("models/a.off", "ok") + record("models/b.off", "crashed"));
  WriteFile(dir.path / "two", record("models/b.off", "ok"));
  const ToolRun run =
      RunTool(kTool, {"--batch", "--no-timing", "--resume=one", "--resume=two", "models"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Statuses(run.out), (PathStatuses{{"models/c.off", "ok"}}));
  EXPECT_NE(run.err.find("model-inspect: and 2 files recorded in 'one', 'two': ok 2\n"), std::string::npos) << run.err;
}

// Files that cannot be examined or opened are the machine's fault, each
// with the system's reason, found before the library is asked: a missing
// file, one no one may read, one below a file, a listed folder no one may
// read. --fail-on unreadable fails the run for them alone, not for a
// broken file; --resume inspects them again, and once the collection is
// whole again they are ok.
TEST(Batch, UnreadableFilesAreTheMachinesFault) {
  Runner runner;
  const fs::path& home = runner.home.path;
  fs::create_directories(home / "coll" / "locked");
  fs::copy_file(Fixture("quad.off"), home / "coll" / "quad.off");
  fs::copy_file(Fixture("quad.off"), home / "coll" / "forbidden.off");
  fs::copy_file(Fixture("quad.off"), home / "coll" / "locked" / "inside.off");
  WriteFile(home / "coll" / "broken.ply", "ply\nthis is no model\n");
  fs::permissions(home / "coll" / "forbidden.off", fs::perms::none);
  fs::permissions(home / "coll" / "locked", fs::perms::none);
  fs::permissions(home, fs::perms::all);  // nobody writes the records here
  WriteFile(home / "list", "coll/quad.off\ncoll/broken.ply\ncoll/gone.off\ncoll/forbidden.off\n"
                           "coll/quad.off/below.off\ncoll/locked\n");
  WriteFile(home / "broken-only", "coll/quad.off\ncoll/broken.ply\n");
  const PathStatuses firstRun{{"coll/quad.off", "ok"},      {"coll/broken.ply", "import_error"},
                              {"coll/gone.off", "unreadable"}, {"coll/forbidden.off", "unreadable"},
                              {"coll/quad.off/below.off", "unreadable"}, {"coll/locked", "unreadable"}};
  const std::vector<std::string> common{"--batch", "--no-timing", "-j", "2", "--files-from"};
  const auto run = [&](const std::string& list, std::vector<std::string> more) {
    std::vector<std::string> args = common;
    args.push_back(list);
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(runner.tool, args, home, runner.options);
  };
  // --fail-on over a run with unreadable files and over one with a broken file only.
  const struct {
    const char* failOn;
    int withUnreadable, brokenOnly;
  } table[] = {{"error", 1, 1}, {"unreadable", 1, 0}, {"never", 0, 0}, {"rule", 1, 1}};
  for (const auto& row : table) {
    const ToolRun unreadable = run("list", {"--fail-on", row.failOn});
    EXPECT_EQ(unreadable.status, row.withUnreadable) << row.failOn << ": " << unreadable.err;
    EXPECT_EQ(Statuses(unreadable.out), firstRun) << row.failOn;
    EXPECT_EQ(run("broken-only", {"--fail-on", row.failOn}).status, row.brokenOnly) << row.failOn;
  }
  const ToolRun first = run("list", {"--fail-on", "unreadable", "-o", "records.ndjson"});
  ASSERT_EQ(first.status, 1) << first.err;
  const std::vector<json> records = Records(ReadFile(home / "records.ndjson"));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2]["error"], "No such file or directory");
  EXPECT_EQ(records[3]["error"], "Permission denied");
  EXPECT_EQ(records[4]["error"], "Not a directory");
  EXPECT_EQ(records[5]["error"], "Permission denied");
  EXPECT_TRUE(ValidRecords(ReadFile(home / "records.ndjson")));
  EXPECT_NE(first.err.find("  unreadable: coll/gone.off\n"), std::string::npos) << first.err;

  // The collection made whole: the run resumed inspects the unreadable
  // files again (the locked folder's file among them), and passes.
  fs::permissions(home / "coll" / "forbidden.off", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(home / "coll" / "locked", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(Fixture("quad.off"), home / "coll" / "gone.off");
  WriteFile(home / "list", "coll/quad.off\ncoll/broken.ply\ncoll/gone.off\ncoll/forbidden.off\ncoll/locked\n");
  const ToolRun resumed = run("list", {"--fail-on", "unreadable", "-o", "records.ndjson", "--resume"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  const std::string all = ReadFile(home / "records.ndjson");
  PathStatuses appended = Statuses(all);
  ASSERT_EQ(appended.size(), 9u) << all;
  appended.erase(appended.begin(), appended.begin() + 6);
  EXPECT_EQ(appended, (PathStatuses{{"coll/gone.off", "ok"}, {"coll/forbidden.off", "ok"}, {"coll/locked/inside.off", "ok"}}));
  EXPECT_NE(resumed.err.find("model-inspect: and 2 files recorded in 'records.ndjson': ok 1, import_error 1\n"),
            std::string::npos)
      << resumed.err;
}

// --retry STATUS,... with --resume: the files whose record has one of those
// statuses are inspected again (an unreadable one always is), the new record
// appended, and the merge keeps it (an ok over any other).
TEST(Batch, RetryInspectsAgainTheStatusesNamed) {
  ScratchDir dir;
  fs::create_directory(dir.path / "m");
  const std::vector<std::pair<std::string, std::string>> earlier{
      {"timeout", "a.off"}, {"crashed", "b.off"}, {"memory_limit", "c.off"}, {"unreadable", "d.off"},
      {"import_error", "e.off"}, {"skipped", "f.off"}, {"ok", "g.off"}};
  for (const auto& [status, name] : earlier) fs::copy_file(Fixture("quad.off"), dir.path / "m" / name);
  // This tool's own records of the files, each given the status of the table.
  const ToolRun clean = RunTool(kTool, {"--batch", "--no-timing", "m"}, dir.path);
  ASSERT_EQ(clean.status, 0) << clean.err;
  std::string records;
  for (json record : Records(clean.out)) {
    for (const auto& [status, name] : earlier)
      if (record["input"]["path"] == "m/" + name) record["status"] = status;
    records += record.dump() + "\n";
  }
  const struct {
    const char* retry;  // nullptr: no --retry
    std::vector<std::string> inspected;
  } table[] = {
      {nullptr, {"m/d.off"}},
      {"timeout", {"m/a.off", "m/d.off"}},
      {"crashed,memory_limit", {"m/b.off", "m/c.off", "m/d.off"}},
      {"unreadable", {"m/d.off"}},
      {"import_error,skipped", {"m/d.off", "m/e.off", "m/f.off"}},
      {"timeout,crashed,memory_limit,unreadable,import_error,skipped",
       {"m/a.off", "m/b.off", "m/c.off", "m/d.off", "m/e.off", "m/f.off"}},
  };
  for (const auto& row : table) {
    WriteFile(dir.path / "out.ndjson", records);
    std::vector<std::string> args{"--batch", "--no-timing", "-o", "out.ndjson", "--resume", "m"};
    if (row.retry != nullptr) args.insert(args.end(), {"--retry", row.retry});
    const ToolRun run = RunTool(kTool, args, dir.path);
    const char* shown = row.retry != nullptr ? row.retry : "(none)";
    // The records resumed and not inspected again fail the run unless all are ok.
    EXPECT_EQ(run.status, row.inspected.size() + 1 == earlier.size() ? 0 : 1) << shown << ": " << run.err;
    const std::string all = ReadFile(dir.path / "out.ndjson");
    ASSERT_EQ(all.compare(0, records.size(), records), 0) << shown;
    PathStatuses expected;
    for (const std::string& path : row.inspected) expected.emplace_back(path, "ok");
    EXPECT_EQ(Statuses(all.substr(records.size())), expected) << shown;
    // The merge keeps the new record of each file inspected again.
    const ToolRun merged = RunTool(kTool, {"--merge", "out.ndjson"}, dir.path);
    unsigned okAfter = 0;
    for (const auto& [path, status] : Statuses(merged.out)) okAfter += status == "ok";
    EXPECT_EQ(okAfter, row.inspected.size() + 1) << shown << merged.err;
  }
  // Unknown names, ok, an empty one, and --retry without --resume are usage errors.
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"--resume=out.ndjson", "--retry", "bogus"},
                                             {"--resume=out.ndjson", "--retry", "ok"},
                                             {"--resume=out.ndjson", "--retry", "timeout,"},
                                             {"--resume=out.ndjson", "--retry", "Timeout"},
                                             {"--retry", "timeout"}}) {
    std::vector<std::string> args{"--batch", "m"};
    args.insert(args.end(), wrong.begin(), wrong.end());
    const ToolRun run = RunTool(kTool, args, dir.path);
    EXPECT_EQ(run.status, 2) << wrong.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("--retry"), std::string::npos) << run.err;
  }
}

// Earlier records as --resume reads them and as --output appends to them.
struct ResumeCase {
  const char* name;
  const char* file;  // the earlier records
  std::string content;
  std::vector<std::string> args;  // between --batch and the folder
  int status;
  const char* said;        // all of standard error but the summary
  PathStatuses written;    // the records this run writes
  bool toFile;             // into `file` (--output), after what it keeps
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// A record as small as the schema's name for it allows: the tool, its
// version of the record, the path, the status.
const std::string kRecordOfA =
    R"({"schema_version":3,"tool":{"name":"model-inspect","version":"0"},"input":{"path":"models/a.off"},)"
    R"("status":"ok"})";
const std::string kCutRecord = R"({"schema_version":3,"tool":{"na)";

class ResumeAndOutput : public testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeAndOutput, KeepEveryRecordOnce) {
  const ResumeCase& c = GetParam();
  ScratchDir dir;
  fs::create_directory(dir.path / "models");
  fs::copy_file(Fixture("quad.off"), dir.path / "models" / "a.off");
  fs::copy_file(Fixture("quad.off"), dir.path / "models" / "b.off");
  fs::copy_file(Fixture("triangle.stl"), dir.path / "models" / "c.stl");
  WriteFile(dir.path / c.file, c.content);
  std::vector<std::string> args{"--batch", "--no-timing"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("models");
  if (c.toFile) args.push_back("--resume");  // bare, after the paths: from --output
  const ToolRun run = RunTool(kTool, args, dir.path);
  EXPECT_EQ(run.status, c.status) << run.err;
  const size_t summary = run.err.find("model-inspect: " + std::to_string(c.written.size()) + " files in ");
  EXPECT_EQ(run.err.substr(0, summary), c.said);
  std::string written = run.out;
  if (c.toFile) {
    const std::string kept = c.content.substr(0, c.content.rfind('\n') + 1);
    written = ReadFile(dir.path / c.file);
    ASSERT_EQ(written.substr(0, kept.size()), kept);
    written.erase(0, kept.size());
  } else {
    EXPECT_EQ(ReadFile(dir.path / c.file), c.content);
  }
  EXPECT_EQ(Statuses(written), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Batch, ResumeAndOutput,
    testing::Values(
        ResumeCase{"CutLineRemovedFromOutput", "out", kRecordOfA + "\n" + kCutRecord, {"-o", "out"}, 0,
                   "model-inspect: removed the unfinished last line of 'out'\n",
                   {{"models/b.off", "ok"}, {"models/c.stl", "ok"}}, true},
        // With -o, a bare --resume resumes from it: the word after it is a path.
        ResumeCase{"BareResumeNeverTakesAPath", "out", kRecordOfA + "\n", {"-o", "out", "--resume"}, 0, "",
                   {{"models/b.off", "ok"}, {"models/c.stl", "ok"}}, true},
        // A file that crashed in the run resumed from fails the last run too.
        ResumeCase{"ResumedCrashCounts", "old",
                   R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":"models/a.off"},)"
                   R"("status":"crashed"})"
                   "\n",
                   {"--resume", "old"}, 1, "", {{"models/b.off", "ok"}, {"models/c.stl", "ok"}}, false},
        ResumeCase{"CutLineIgnored", "old", kRecordOfA + "\n" + kCutRecord, {"--resume", "old"}, 0,
                   "model-inspect: 'old' ends in an unfinished line (a run stopped while writing it)\n",
                   {{"models/b.off", "ok"}, {"models/c.stl", "ok"}}, false},
        ResumeCase{"CsvRefused", "old.csv", "path,status\r\nmodels/a.off,ok\r\n", {"--resume", "old.csv"}, 2,
                   "model-inspect: line 1 of 'old.csv' is no record of this tool (schema version 3); refusing to "
                   "resume from it\n",
                   {}, false},
        ResumeCase{"OtherSchemaVersionRefused", "old",
                   R"({"schema_version":1,"tool":{"name":"model-inspect"},"input":{"path":"models/a.off"}})"
                   "\n",
                   {"--resume", "old"}, 2,
                   "model-inspect: line 1 of 'old' is no record of this tool (schema version 3); refusing to "
                   "resume from it\n",
                   {}, false},
        ResumeCase{"ForeignOutputLeftAlone", "notes.txt", "my notes\na last line without its end", {"-o", "notes.txt"},
                   2,
                   "model-inspect: line 1 of 'notes.txt' is no record of this tool (schema version 3); refusing "
                   "to append to it\n",
                   {}, false},
        // One line without its end that does not begin as a record does:
        // notes, or a minified glTF named by mistake, not a cut record.
        ResumeCase{"OneLineOfNotesLeftAlone", "notes.txt", "my notes, no newline at the end", {"-o", "notes.txt"}, 2,
                   "model-inspect: line 1 of 'notes.txt' is no record of this tool (schema version 3); refusing "
                   "to append to it\n",
                   {}, false},
        ResumeCase{"OneLineGltfLeftAlone", "scene.gltf", R"({"asset":{"version":"2.0"},"scenes":[{}]})",
                   {"-o", "scene.gltf"}, 2,
                   "model-inspect: line 1 of 'scene.gltf' is no record of this tool (schema version 3); refusing "
                   "to append to it\n",
                   {}, false},
        // Fields of another type than the tool writes, as a hand-edited
        // file may have: no record of this tool, said as such.
        ResumeCase{"StatusThatIsNoTextRefused", "old",
                   R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":"models/a.off"},)"
                   R"("status":5})"
                   "\n",
                   {"--resume", "old"}, 2,
                   "model-inspect: line 1 of 'old' is no record of this tool (schema version 3); refusing to "
                   "resume from it\n",
                   {}, false},
        ResumeCase{"VersionAndNameThatAreNoNumberOrTextRefused", "out",
                   R"({"schema_version":"1","tool":{"name":7},"input":{"path":"models/a.off"},"status":"ok"})"
                   "\n",
                   {"-o", "out"}, 2,
                   "model-inspect: line 1 of 'out' is no record of this tool (schema version 3); refusing to "
                   "append to it\n",
                   {}, false},
        ResumeCase{"NotesAfterRecordsNotTakenForACutRecord", "old", kRecordOfA + "\nmy notes", {"--resume", "old"}, 2,
                   "model-inspect: line 2 of 'old' is no record of this tool (schema version 3); refusing to "
                   "resume from it\n",
                   {}, false}),
    [](const testing::TestParamInfo<ResumeCase>& row) { return std::string(row.param.name); });

// The content columns of quad.off's row: its bytes' hash and its set's
// (the reference library's XXH3-128 of the file, and of that hash and a
// line end), and its shape's fingerprint as its record gives it.
std::string QuadContentColumns() {
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", Fixture("quad.off")}, fs::temp_directory_path());
  return "9895a4ba5ba597d53395856d652ec2f3,987b158874a5d58c476e4cee3d73875b," +
         nlohmann::json::parse(run.out)["content"]["geometry"].get<std::string>();
}

// A row cut inside a quoted line break is cut by CSV's rules: the part
// before the break is no whole row.
TEST(Batch, CsvCutRowRemovedWhole) {
  ScratchDir dir;
  fs::copy_file(Fixture("quad.off"), dir.path / "a.off");
  const std::string header =
      "path,status,error,size_bytes,seconds,nodes,meshes,materials,vertices,faces,"
      "min_x,min_y,min_z,max_x,max_y,max_z,warnings,model_hash,set_hash,geometry,texture_pixels,texture_gpu_bytes,generator,metres_per_unit,up_axis,cached,path_bytes,"
            "topology_meshes,closed_meshes,open_meshes,non_manifold_meshes,inconsistent_meshes,inside_out_meshes,"
            "boundary_edges,non_manifold_edges,non_manifold_vertices,degenerate_faces,duplicate_faces,area,volume\r\n";
  const std::string row = "b.off,ok,,44,,1,1,1,4,2,0.0,0.0,0.0,1.0,1.0,0.0,1,,,,0,0,,,,,,1,0,1,0,0,0,4,0,0,0,0,1.0,\r\n";
  WriteFile(dir.path / "out.csv", header + row + "\"dir/new\nline.obj\",ok,,32");
  const ToolRun run = RunTool(kTool, {"--batch", "--format", "csv", "--no-timing", "-o", "out.csv", "a.off"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.path / "out.csv"), header + row + "a.off,ok,,44,,1,1,1,4,2,0.0,0.0,0.0,1.0,1.0,0.0,1," +
                                                QuadContentColumns() + ",0,0,,,,,,1,0,1,0,0,0,4,0,0,0,0,1.0,\r\n");
}

// -o naming a pipe whose reader is gone (-o /dev/stdout | head) ends the
// run as standard output would, instead of writing on into a pipe that
// the run itself holds open for reading.
TEST(Batch, OutputPipeWithoutReaderEndsTheRun) {
  ScratchDir dir;
  RunOptions options;
  options.closedPipe = true;
  options.timeoutSeconds = kPatience;
  const ToolRun run =
      RunTool(kTool, {"--batch", "-o", "/dev/stdout", Fixture("quad.off"), Fixture("triangle.stl")}, dir.path, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "model-inspect: error writing '/dev/stdout': Broken pipe\n");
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
  WriteFile(dir.path / "huge.ply", HugePly());
  const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "--max-memory", "256", "huge.ply"}, dir.path);
  EXPECT_EQ(Statuses(run.out), (PathStatuses{{"huge.ply", "memory_limit"}}));
  EXPECT_TRUE(ValidRecords(run.out));
}

struct LimitCase {
  const char* name;
  std::vector<std::string> options;
  const char* file;  // "huge.ply" or "quad.off"
  const char* status;
  unsigned long long limitMiB;  // the record's limits.max_memory_mib; 0: no limits
  rlim_t outerGiB;              // the run's own address space limit; 0: none
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class WorkerMemory : public testing::TestWithParam<LimitCase> {};

// Without --max-memory a worker still has a limit: the machine's memory
// shared among the CPUs (or among more workers, when -j asks for more),
// never below 1 GiB; the record says which. A run over the file that asks
// for 2.4 GB is held under a limit from outside too: a worker without a
// limit of its own meets that one.
TEST_P(WorkerMemory, EveryRecordSaysItsLimit) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  const LimitCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.path / "huge.ply", HugePly());
  fs::copy_file(Fixture("quad.off"), dir.path / "quad.off");
  RunOptions outer;
  outer.addressSpaceLimit = c.outerGiB << 30;
  std::vector<std::string> args{"--batch", "--no-timing"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(c.file);
  const ToolRun run = RunTool(kTool, args, dir.path, outer);
  const std::vector<json> records = Records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.err;
  const json& record = records[0];
  EXPECT_EQ(record["status"], c.status) << run.out;
  const unsigned long long expected = c.limitMiB == 1 ? ExpectedDefaultMemoryMiB() : c.limitMiB;
  if (expected == 0) {
    EXPECT_FALSE(record.contains("limits")) << run.out;
  } else {
    EXPECT_EQ(record["limits"], json({{"max_memory_mib", expected}})) << run.out;
  }
  if (std::string(c.status) == "memory_limit") {
    EXPECT_EQ(record["error"], "the import needed more than " + std::to_string(expected) + " MiB");
  }
  EXPECT_TRUE(ValidRecords(run.out));
}

INSTANTIATE_TEST_SUITE_P(
    Batch, WorkerMemory,
    testing::Values(
        // limitMiB 1: the machine's memory divided by its CPUs.
        LimitCase{"DefaultOfTheMachine", {}, "quad.off", "ok", 1, 0},
        // More workers than CPUs share the memory among them; 4096 workers
        // leave each the floor on any machine under 4 TiB.
        LimitCase{"DefaultAmongManyWorkers", {"-j", "4096"}, "huge.ply", "memory_limit", 1024, 4},
        LimitCase{"Asked", {"--max-memory", "256"}, "huge.ply", "memory_limit", 256, 4},
        // None: the import meets the limit from outside, the machine's.
        LimitCase{"NoneAsked", {"--max-memory", "0"}, "huge.ply", "import_error", 0, 1}),
    [](const testing::TestParamInfo<LimitCase>& row) { return std::string(row.param.name); });

// A run that has a lower limit from outside (ulimit -v) keeps it as the
// machine's: the default gives its workers no more room, and no limit of
// its own.
TEST(Batch, DefaultMemoryLimitNeverRaisesTheRunsOwn) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  ScratchDir dir;
  WriteFile(dir.path / "huge.ply", HugePly());
  RunOptions outer;
  outer.addressSpaceLimit = rlim_t{512} << 20;
  const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "-j", "4096", "huge.ply"}, dir.path, outer);
  const std::vector<json> records = Records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.err;
  EXPECT_EQ(records[0]["status"], "import_error");
  EXPECT_EQ(records[0]["error"], "std::bad_alloc");
  EXPECT_FALSE(records[0].contains("limits"));
}

// RFC 4180: a header, then a row a file; a field with a comma or a quote
// is quoted and its quotes doubled. A name that is not UTF-8 reads the same
// in every row, whoever made the record, and its bytes are in path_bytes.
TEST(Batch, CsvRows) {
  ScratchDir dir;
  fs::copy_file(Fixture("quad.off"), dir.path / "a,\"b\".off");
  fs::copy_file(Fixture("quad.off"), dir.path / "bad\xff.off");
  WriteFile(dir.path / "big\xfe.obj", std::string((1 << 20) + 1, '\n'));
  const ToolRun run = RunTool(kTool,
                              {"--batch", "--format", "csv", "--no-timing", "--max-file-size", "1", "a,\"b\".off",
                               "bad\xff.off", "big\xfe.obj", "gone.obj"},
                              dir.path);
  EXPECT_EQ(run.status, 1);
  const std::string quad = QuadContentColumns();
  EXPECT_EQ(run.out,
            "path,status,error,size_bytes,seconds,nodes,meshes,materials,vertices,faces,"
            "min_x,min_y,min_z,max_x,max_y,max_z,warnings,model_hash,set_hash,geometry,texture_pixels,texture_gpu_bytes,generator,metres_per_unit,up_axis,cached,path_bytes,"
            "topology_meshes,closed_meshes,open_meshes,non_manifold_meshes,inconsistent_meshes,inside_out_meshes,"
            "boundary_edges,non_manifold_edges,non_manifold_vertices,degenerate_faces,duplicate_faces,area,volume\r\n"
            "\"a,\"\"b\"\".off\",ok,,44,,1,1,1,4,2,0.0,0.0,0.0,1.0,1.0,0.0,1," + quad + ",0,0,,,,,,1,0,1,0,0,0,4,0,0,0,0,1.0,\r\n"
            "bad\xef\xbf\xbd.off,ok,,44,,1,1,1,4,2,0.0,0.0,0.0,1.0,1.0,0.0,1," + quad + ",0,0,,,,,626164ff2e6f6666,1,0,1,0,0,0,4,0,0,0,0,1.0,\r\n"
            "big\xef\xbf\xbd.obj,skipped,larger than 1 MiB,1048577,,,,,,,,,,,,,0,,,,,,,,,,626967fe2e6f626a,,,,,,,,,,,,,\r\n"
            "gone.obj,unreadable,No such file or directory,,,,,,,,,,,,,,0,,,,,,,,,,,,,,,,,,,,,,,\r\n");
}

// A picture folder the user may not write into is said at the start, not
// found out file by file.
TEST(Batch, UnwritablePictureFolderIsRefused) {
  Runner runner;
  fs::copy_file(Fixture("quad.off"), runner.home.path / "quad.off");
  fs::create_directory(runner.home.path / "pics");
  fs::permissions(runner.home.path / "pics", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
  const ToolRun run = RunTool(runner.tool, {"--batch", "--previews", "pics", "quad.off"}, runner.home.path, runner.options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "model-inspect: --previews needs a folder this user may write pictures into, not pics; see "
                     "model-inspect --help\n");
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
