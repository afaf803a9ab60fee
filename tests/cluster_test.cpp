// The cluster recipe on the engine it is for: a one-node Slurm (munge,
// slurmctld, slurmd from Debian's packages) started here on localhost and
// stopped after, running examples/slurm/ over a collection with a name that
// is not UTF-8 and a file that hangs the library, one task requeued in the
// middle of its run; and over one whose files one task cannot read. The
// merged records must be one machine's, byte for byte.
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

// Why a one-node Slurm cannot start here; empty when it can.
std::string SlurmMissing() {
  if (geteuid() != 0) return "a Slurm node needs root to start here";
  for (const char* daemon : {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch"})
    if (access(daemon, X_OK) != 0) return std::string("no ") + daemon + ": scripts/setup test installs Slurm";
  return "";
}

// `records` (lines of a sharded run) with each line's input.shard, which
// must be the shard of N that its key falls in, taken out: one machine's
// records of the same files.
std::string Unsharded(const std::string& records, unsigned shards) {
  std::istringstream lines(records);
  std::string unsharded;
  for (std::string line; std::getline(lines, line);) {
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
    if (at == std::string::npos) return "a record without its shard: " + line + "\n";
    unsharded += line.erase(at, member.size()) + "\n";
  }
  return unsharded;
}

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
  if (const std::string missing = SlurmMissing(); !missing.empty()) GTEST_SKIP() << missing;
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

  // The recipe's tasks give their one worker the task's 2 GiB.
  const ToolRun one = RunTool(kTool, {"--batch", "--no-timing", "--timeout", "5", "--fail-on", "never", "--max-memory",
                                      "2048", "--root", coll.string(), "--files-from", "list", "-0", "-o", "one.ndjson"},
                              dir.path);
  ASSERT_EQ(one.status, 0) << one.err;
  const ToolRun sorted = RunTool(kTool, {"--merge", "one.ndjson"}, dir.path);
  ASSERT_EQ(LineCount(dir.path / "out" / "records.ndjson"), 6u) << ReadFile(dir.path / "out" / "merge.log");
  // Each task's records say its shard; else they are one machine's.
  EXPECT_EQ(Unsharded(ReadFile(dir.path / "out" / "records.ndjson"), shards), sorted.out);
  EXPECT_NE(ReadFile(dir.path / "out" / ("shard-" + std::to_string(hanging) + ".log")).find("DUE TO JOB REQUEUE"),
            std::string::npos)
      << "the task was not requeued in the middle of its run";
}

// Submits the recipe over `list` into `out` and waits until no job is left.
void SubmitAndWait(const SlurmNode& node, const fs::path& list, const fs::path& out, const std::string& options,
                   unsigned shards, std::string& array) {
  const std::string ids = Output(node.env + "MODEL_INSPECT='" + kTool + "' '" + (kSlurmExample / "run").string() +
                                 "' '" + list.string() + "' '" + out.string() + "' " + std::to_string(shards) + " " +
                                 std::to_string(shards) + options);
  array = ids.substr(0, ids.find(' '));
  ASSERT_FALSE(array.empty()) << ids;
  ASSERT_TRUE(Slowly([&] { return Output(node.env + "squeue -h").empty(); }, kPatience))
      << Output(node.env + "squeue");
}

// A node that cannot read a task's files (its mount missing, as here the
// files moved away): the task fails, so the merge does not run, and its
// records say unreadable with the system's reason; the tasks with broken
// files only succeed. The collection back, the resubmit as the README says
// (the same command) repairs them: the merged records are one machine's.
TEST(Slurm, ATaskThatCannotReadItsFilesFailsAndTheResubmitRepairsThem) {
  if (const std::string missing = SlurmMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  SlurmNode node{dir.path / "slurm", ""};
  std::string why;
  ASSERT_TRUE(StartSlurm(node, why)) << why;

  const fs::path coll = dir.path / "coll", away = dir.path / "away";
  fs::create_directories(away);
  fs::create_directory(coll);
  const std::vector<std::string> names{"a.off", "b.off", "c.off", "d.off", "e.off", "f.off", "g.off", "h.off", "broken.ply"};
  for (const std::string& name : names) {
    if (name == "broken.ply")
      WriteFile(coll / name, "ply\nthis is no model\n");  // an import error, no failure
    else
      fs::copy_file(Fixture("quad.off"), coll / name);
  }
  std::string list;
  for (const std::string& name : names) list += (coll / name).string() + '\0';
  WriteFile(dir.path / "list", list);
  const unsigned shards = 3;
  unsigned brokenShard = 1;
  while (!InShard("broken.ply", brokenShard, shards)) ++brokenShard;
  // The task that cannot read its files: one with files, none of them broken.
  unsigned lost = 0;
  std::vector<std::string> lostNames;
  for (unsigned shard = 1; shard <= shards && lost == 0; ++shard) {
    if (shard == brokenShard) continue;
    for (const std::string& name : names)
      if (InShard(name, shard, shards)) lostNames.push_back(name);
    if (!lostNames.empty()) lost = shard;
  }
  ASSERT_NE(lost, 0u) << "no shard without the broken file has files";
  for (const std::string& name : lostNames) fs::rename(coll / name, away / name);

  const std::string options = " --no-timing --root '" + coll.string() + "'";
  const fs::path out = dir.path / "out";
  std::string array;
  ASSERT_NO_FATAL_FAILURE(SubmitAndWait(node, dir.path / "list", out, options, shards, array));
  for (unsigned shard = 1; shard <= shards; ++shard) {
    const std::string state = Output(node.env + "scontrol show job " + array + "_" + std::to_string(shard));
    EXPECT_NE(state.find(shard == lost ? "JobState=FAILED" : "JobState=COMPLETED"), std::string::npos)
        << "task " << shard << ": " << state << ReadFile(out / ("shard-" + std::to_string(shard) + ".log"));
  }
  EXPECT_FALSE(fs::exists(out / "records.ndjson")) << "the merge ran after a failed task";
  const std::vector<nlohmann::json> unread = Records(ReadFile(out / ("shard-" + std::to_string(lost) + ".ndjson")));
  ASSERT_EQ(unread.size(), lostNames.size());
  for (const nlohmann::json& record : unread) {
    EXPECT_EQ(record["status"], "unreadable") << record.dump();
    EXPECT_EQ(record["error"], "No such file or directory") << record.dump();
  }

  for (const std::string& name : lostNames) fs::rename(away / name, coll / name);
  ASSERT_NO_FATAL_FAILURE(SubmitAndWait(node, dir.path / "list", out, options, shards, array));
  const ToolRun one = RunTool(kTool, {"--batch", "--no-timing", "--fail-on", "never", "--max-memory", "2048", "--root",
                                      coll.string(), "--files-from", "list", "-0", "-o", "one.ndjson"},
                              dir.path);
  ASSERT_EQ(one.status, 0) << one.err;
  const ToolRun sorted = RunTool(kTool, {"--merge", "one.ndjson"}, dir.path);
  ASSERT_EQ(LineCount(out / "records.ndjson"), names.size()) << ReadFile(out / "merge.log");
  EXPECT_EQ(Unsharded(ReadFile(out / "records.ndjson"), shards), sorted.out);
  // The lost task's resubmission inspected its files again; the others had nothing left to do.
  EXPECT_EQ(LineCount(out / ("shard-" + std::to_string(lost) + ".ndjson")), 2 * lostNames.size());
}

}  // namespace
