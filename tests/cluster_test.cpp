// The cluster recipe on the engine it is for: a one-node Slurm (munge,
// slurmctld, slurmd from Debian's packages) started here on localhost and
// stopped after, running examples/slurm/ over a collection with a name that
// is not UTF-8 and a file that hangs the library, one task requeued in the
// middle of its run. The merged records must be one machine's, byte for
// byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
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

// A one-node Slurm in `dir`: its daemons are stopped, whatever happens,
// when it goes out of scope.
struct SlurmNode {
  fs::path dir;
  std::string env;  // the prefix that points Slurm's commands at it

  ~SlurmNode() {
    if (!env.empty()) Output(env + "scancel --user=root 2>/dev/null");
    for (const char* daemon : {"slurmd", "slurmctld", "munged"}) {
      const std::string pid = ReadFile(dir / (std::string(daemon) + ".pid"));
      const pid_t id = static_cast<pid_t>(std::atol(pid.c_str()));
      if (id <= 0) continue;
      kill(id, SIGTERM);
      if (!Eventually([id] { return kill(id, 0) != 0; }, kPatience)) kill(id, SIGKILL);
    }
  }
};

// Starts the node; false with the reason in `why`.
bool StartSlurm(SlurmNode& node, std::string& why) {
  const fs::path& d = node.dir;
  for (const char* sub : {"state", "spool"}) fs::create_directories(d / sub);
  WriteFile(d / "munge.key", std::string(1024, 'k'));
  fs::permissions(d / "munge.key", fs::perms::owner_read | fs::perms::owner_write);
  const std::string munged = "/usr/sbin/munged --force --key-file=" + (d / "munge.key").string() +
                             " --socket=" + (d / "munge.sock").string() + " --pid-file=" +
                             (d / "munged.pid").string() + " --log-file=" + (d / "munged.log").string() +
                             " --seed-file=" + (d / "munge.seed").string();
  if (std::system(munged.c_str()) != 0) {
    why = "munged does not start";
    return false;
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string p = d.string();
  WriteFile(d / "slurm.conf",
            "ClusterName=test\nSlurmctldHost=" + std::string(host) + "(127.0.0.1)\nSlurmctldPort=" +
                std::to_string(FreePort()) + "\nSlurmdPort=" + std::to_string(FreePort()) +
                "\nAuthType=auth/munge\nAuthInfo=socket=" + p + "/munge.sock\nCredType=cred/munge\n"
                "SlurmUser=root\nSlurmdUser=root\nStateSaveLocation=" + p + "/state\nSlurmdSpoolDir=" + p +
                "/spool\nSlurmctldPidFile=" + p + "/slurmctld.pid\nSlurmdPidFile=" + p +
                "/slurmd.pid\nSlurmctldLogFile=" + p + "/slurmctld.log\nSlurmdLogFile=" + p +
                "/slurmd.log\nProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\nReturnToService=2\nMpiDefault=none\n"
                "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
                "NodeName=" + std::string(host) + " NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN\n"
                "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n");
  node.env = "SLURM_CONF=" + (d / "slurm.conf").string() + " ";
  if (std::system((node.env + "/usr/sbin/slurmctld -i").c_str()) != 0 ||
      std::system((node.env + "/usr/sbin/slurmd").c_str()) != 0) {
    why = "slurmctld or slurmd does not start";
    return false;
  }
  if (!Slowly([&] { return Output(node.env + "sinfo -h -o %t 2>/dev/null") == "idle\n"; }, 120)) {
    why = "the node is not idle within two minutes: " + Output(node.env + "sinfo 2>&1");
    return false;
  }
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
  EXPECT_EQ(ReadFile(dir.path / "out" / "records.ndjson"), sorted.out);
  EXPECT_NE(ReadFile(dir.path / "out" / ("shard-" + std::to_string(hanging) + ".log")).find("DUE TO JOB REQUEUE"),
            std::string::npos)
      << "the task was not requeued in the middle of its run";
}

}  // namespace
