// Huge pages: the launcher starts the tool's program with glibc's malloc on
// transparent huge pages, unless told not to or where it cannot help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include "record_check.h"
#include "run_tool.h"

namespace {

// The transparent huge pages mode, as the kernel shows it selected: "always", "madvise" or "never".
std::string KernelHugePagesMode() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(setting, modes);
  const size_t open = modes.find('['), close = modes.find(']');
  return open == std::string::npos || close == std::string::npos ? "" : modes.substr(open + 1, close - open - 1);
}

bool KernelHasHugePages() {
  const std::string mode = KernelHugePagesMode();
  return mode == "always" || mode == "madvise";
}

// What --version says of huge pages: "on" or "off".
std::string HugePagesOf(const RunOptions& options, const std::vector<std::string>& extra = {}) {
  ScratchDir dir;
  std::vector<std::string> args = extra;
  args.push_back("--version");
  const ToolRun run = RunTool(kTool, args, dir.path, options);
  EXPECT_EQ(run.status, 0);
  const size_t at = run.out.find("\nHuge pages: ");
  return at == std::string::npos ? run.out : run.out.substr(at + 13, run.out.find('\n', at + 1) - at - 13);
}

RunOptions WithEnvironment(std::vector<std::string> environment) {
  RunOptions options;
  options.environment = std::move(environment);
  options.timeoutSeconds = kPatience;  // a start that repeated itself for ever would end here
  return options;
}

TEST(HugePages, OnByDefaultAndOffWhenAsked) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator takes the place of malloc";
#endif
  if (!KernelHasHugePages()) GTEST_SKIP() << "this kernel has no transparent huge pages";
  EXPECT_EQ(HugePagesOf(WithEnvironment({"MODEL_INSPECT_HUGE_PAGES", "GLIBC_TUNABLES"})), "on");
  for (const char* off : {"0", "no", "False", "OFF"})
    EXPECT_EQ(HugePagesOf(WithEnvironment({std::string("MODEL_INSPECT_HUGE_PAGES=") + off})), "off") << off;
  EXPECT_EQ(HugePagesOf(WithEnvironment({"MODEL_INSPECT_HUGE_PAGES=yes"})), "on");
  EXPECT_EQ(HugePagesOf(WithEnvironment({}), {"--no-huge-pages"}), "off");
  // The user's own setting of the tunable stands.
  EXPECT_EQ(HugePagesOf(WithEnvironment({"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"})), "off");
}

// The kernel's count of huge pages (AnonHugePages, kB) in a run of the
// tool that holds 64 MiB it read from standard input. With `patience`,
// waits (up to kPatience) for the count to be above 0.
long AnonHugePagesKb(const std::vector<std::string>& environment, bool patience) {
  ScratchDir dir;
  const std::string fifo = (dir.path / "model.obj").string();
  if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
  RunOptions options = WithEnvironment(environment);
  options.stdinPath = fifo;
  options.stdoutPath = "/dev/null";
  StartedTool run;
  // The text run, which reads the model in the process started (the
  // record run reads it in a worker).
  StartTool(run, kTool, {"--no-log", "-"}, dir.path, options);
  signal(SIGPIPE, SIG_IGN);  // a tool that ended early fails the writes, not the test
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  std::string chunk;
  for (int i = 0; i < (1 << 17); ++i) chunk += "v 0 0 0\n";  // 1 MiB
  bool written = fd >= 0;
  for (int i = 0; written && i < 64; ++i) written = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  // All but what the pipe holds is in the tool's memory now.
  long kb = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
  while (written) {
    std::ifstream rollup("/proc/" + std::to_string(run.pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("AnonHugePages:", 0) == 0) kb = std::stol(line.substr(14));
    if (!patience || kb > 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(run.pid, SIGKILL);
  if (fd >= 0) close(fd);
  WaitTool(run);
  return kb;
}

// What the launcher says is what malloc does: the kernel counts huge pages
// in a run that holds a large input, and none when they are off (where
// the kernel gives them only to memory that asks).
TEST(HugePages, TheKernelCountsThemWhenOn) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator takes the place of malloc";
#endif
  if (!KernelHasHugePages()) GTEST_SKIP() << "this kernel has no transparent huge pages";
  EXPECT_GT(AnonHugePagesKb({"MODEL_INSPECT_HUGE_PAGES", "GLIBC_TUNABLES"}, true), 0);
  if (KernelHugePagesMode() == "madvise") {
    EXPECT_EQ(AnonHugePagesKb({"MODEL_INSPECT_HUGE_PAGES=0"}, false), 0);
  }
}

// Where huge pages cannot be had or are not wanted, the run goes on as
// before, and the tool's program never starts anything itself: run without
// the launcher, it is a plain run.
TEST(HugePages, UnavailableMeansAPlainRun) {
#if !defined(MODEL_INSPECT_TEST_SANITIZED)  // the sanitizer cannot start under the limit
  RunOptions limited = WithEnvironment({"MODEL_INSPECT_HUGE_PAGES", "GLIBC_TUNABLES"});
  limited.addressSpaceLimit = rlim_t{8} << 30;
  EXPECT_EQ(HugePagesOf(limited), "off");
#endif
  const std::string program = (std::filesystem::path(kTool).parent_path() / "model-inspect-run").string();
  ScratchDir dir;
  const ToolRun direct = RunTool(program, {"--version"}, dir.path, WithEnvironment({"GLIBC_TUNABLES"}));
  EXPECT_NE(direct.out.find("\nHuge pages: off\n"), std::string::npos) << direct.out;
  const ToolRun run = RunTool(program, {Fixture("quad.off")}, dir.path, WithEnvironment({"GLIBC_TUNABLES"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.Log(), Golden("quad.off.log"));
}

// A launcher without its program says so, instead of running nothing.
TEST(HugePages, LauncherWithoutItsProgram) {
  ScratchDir dir;
  std::filesystem::copy_file(kTool, dir.path / "model-inspect");
  const ToolRun run = RunTool((dir.path / "model-inspect").string(), {"--version"}, dir.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "model-inspect: cannot find model-inspect-run beside this program or in ../libexec/model-inspect\n");
}

// The launcher hands on the arguments, standard input (not yet read) and
// the exit status.
TEST(HugePages, LauncherKeepsArgumentsInputAndStatus) {
  RunOptions options = WithEnvironment({"MODEL_INSPECT_HUGE_PAGES", "GLIBC_TUNABLES"});
  options.stdinPath = Fixture("quad.off");
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", "--hint", "off", "-", "extra arg"},
                              dir.path, options);
  EXPECT_EQ(run.status, 0);
  const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_EQ(record["input"], nlohmann::json({{"path", "-"}, {"size_bytes", 44}, {"from_stdin", true}}));
  EXPECT_EQ(record["scene"]["counts"]["faces"], 2);

  const ToolRun failed = RunTool(kTool, {"no_such_model.obj"}, dir.path, options);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "Error [Unable to open file \"no_such_model.obj\".] \n");
  const ToolRun usage = RunTool(kTool, {"--pp"}, dir.path, options);
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
