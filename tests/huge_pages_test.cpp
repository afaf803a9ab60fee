// Huge pages: the launcher starts the tool's program with glibc's malloc on
// transparent huge pages, unless told not to or where it cannot help.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "record_check.h"
#include "run_tool.h"

namespace {

bool KernelHasHugePages() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(setting, modes) && modes.find("[never]") == std::string::npos;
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
