// The cluster recipe on the engine it is for: a one-node Slurm (munge,
// slurmctld, slurmd from Debian's packages) started here on localhost and
// stopped after, running examples/slurm/ over a collection with a name that
// is not UTF-8 and a file that hangs the library, one task requeued in the
// middle of its run. The merged records must be one machine's, byte for
// byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch.h"
#include "batch_check.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = TOOL_PATH;
const fs::path kSlurmExample = fs::path(SOURCE_DIR) / "examples" / "slurm";

// A command's standard output; empty when it cannot be run.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
    pclose(pipe);
  }
  return text;
}

// Polls `condition` every half second, up to `seconds`: each look starts
// Slurm's commands, which is too much for Eventually's pace.
template <typename Condition>
bool Slowly(Condition condition, double seconds) {
  return Eventually(
      [&] {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return false;
      },
      seconds);
}

// A one-node Slurm in `dir`, started by the recipe's own script: its
// daemons are stopped, whatever happens, when it goes out of scope.
struct SlurmNode {
  fs::path dir;
  std::string env;  // the prefix that points Slurm's commands at it

  ~SlurmNode() { Output("'" + (kSlurmExample / "one-node").string() + "' stop '" + dir.string() + "' 2>&1"); }
};

// Starts the node; false with the reason in `why`.
bool StartSlurm(SlurmNode& node, std::string& why) {
  const std::string said = Output("'" + (kSlurmExample / "one-node").string() + "' start '" + node.dir.string() + "' 2>&1");
  if (said.rfind("SLURM_CONF=", 0) != 0) {
    why = said;
    return false;
  }
  node.env = said.substr(0, said.find('\n')) + " ";
  return true;
}

TEST(Slurm, ArrayWithARequeuedTaskThenMergeIsOneMachinesRun) {
  if (geteuid() != 0) GTEST_SKIP() << "a Slurm node needs root to start here";
  for (const char* daemon : {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch"})
    if (access(daemon, X_OK) != 0) GTEST_SKIP() << "no " << daemon << ": scripts/setup test installs Slurm";
  ScratchDir dir;
  SlurmNode node{dir.path / "slurm", ""};
  std::string why;
  ASSERT_TRUE(StartSlurm(node, why)) << why;

  const fs::path coll = dir.path / "coll";
  fs::create_directory(coll);
  for (const char* fixture : {"quad.off", "triangle.stl", "shared_mesh.dae", "triangle_normals.ply"})
    fs::copy_file(Fixture(fixture), coll / fixture);
  fs::copy_file(Fixture("quad.off"), coll / "caf\xe9.off");  // Latin-1, not UTF-8
  WriteFile(coll / "hang.ply", kHangingPly);
  std::string list;
  for (const char* name : {"caf\xe9.off", "hang.ply", "quad.off", "shared_mesh.dae", "triangle.stl",
                           "triangle_normals.ply"})
    list += (coll / name).string() + '\0';
  WriteFile(dir.path / "list", list);

  const unsigned shards = 3;
  // Every task keys its files by their path below the collection.
  const std::string options = " --no-timing --timeout 5 --root '" + coll.string() + "'";
  const std::string ids = Output(node.env + "MODEL_INSPECT='" + kTool + "' '" + (kSlurmExample / "run").string() +
                                 "' '" + (dir.path / "list").string() + "' '" + (dir.path / "out").string() + "' " +
                                 std::to_string(shards) + " " + std::to_string(shards) + options);
  const std::string array = ids.substr(0, ids.find(' '));
  ASSERT_FALSE(array.empty()) << ids;
  // The task with the hanging file is stopped in the middle of its run and
  // requeued, as a preempted job is; at once, not after Slurm's usual wait.
  unsigned hanging = 1;
  while (!InShard("hang.ply", hanging, shards)) ++hanging;
  const std::string task = array + "_" + std::to_string(hanging);
  ASSERT_TRUE(Slowly([&] { return Output(node.env + "squeue -h -j " + task + " -o %T") == "RUNNING\n"; }, kPatience))
      << Output(node.env + "squeue");
  ASSERT_EQ(std::system((node.env + "scontrol requeue " + task).c_str()), 0);
  Slowly([&] { return Output(node.env + "squeue -h -j " + task + " -o %T") == "PENDING\n"; }, kPatience);
  std::system((node.env + "scontrol update jobid=" + task + " StartTime=now").c_str());
  ASSERT_TRUE(Slowly([&] { return Output(node.env + "squeue -h").empty(); }, kPatience))
      << Output(node.env + "squeue");

  const ToolRun one = RunTool(kTool, {"--batch", "--no-timing", "--timeout", "5", "--fail-on", "never", "--root",
                                      coll.string(), "--files-from", "list", "-0", "-o", "one.ndjson"},
                              dir.path);
  ASSERT_EQ(one.status, 0) << one.err;
  const ToolRun sorted = RunTool(kTool, {"--merge", "one.ndjson"}, dir.path);
  ASSERT_EQ(LineCount(dir.path / "out" / "records.ndjson"), 6u) << ReadFile(dir.path / "out" / "merge.log");
  // Each task's records say its shard; else they are one machine's.
  std::istringstream merged(ReadFile(dir.path / "out" / "records.ndjson"));
  std::string unsharded;
  for (std::string line; std::getline(merged, line);) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    const nlohmann::json& input = record["input"];
    std::string key = input["key"];
    if (input.contains("key_bytes")) {  // the key's own bytes
      const std::string hex = input["key_bytes"];
      key.clear();
      for (size_t i = 0; i + 1 < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    unsigned shard = 1;
    while (!InShard(key, shard, shards)) ++shard;
    const std::string member =
        R"(,"shard":{"scheme":"xxh3-64","index":)" + std::to_string(shard) + ",\"count\":" + std::to_string(shards) + "}";
    const size_t at = line.find(member);
    ASSERT_NE(at, std::string::npos) << line;
    unsharded += line.erase(at, member.size()) + "\n";
  }
  EXPECT_EQ(unsharded, sorted.out);
  EXPECT_NE(ReadFile(dir.path / "out" / ("shard-" + std::to_string(hanging) + ".log")).find("DUE TO JOB REQUEUE"),
            std::string::npos)
      << "the task was not requeued in the middle of its run";
}

}  // namespace
