// Out of memory while a file is written through a temporary beside it: one
// line, status 1, and neither the temporary nor a half-written file left.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// A record as small as the tool reads one, of a file whose path and key
// are `size` bytes long each: what the page, the merge and the reports
// hold of it grows with them.
std::string LongRecord(int number, size_t size) {
  const std::string name = std::to_string(number) + "/" + std::string(size, 'p');
  return R"({"schema_version":3,"tool":{"name":"model-inspect","version":"0"},"input":{"path":"m/)" + name +
         R"(","key":"k/)" + name + R"("},"status":"ok","scene":{"counts":{"triangles":3}},"warnings":[{"code":"TANGENTS_NOT_COMPUTED","severity":)"
         R"("info","message":"tangents not computed","count":1}]})" "\n";
}

std::vector<std::string> LeftOver(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(entry.path().filename());
  return names;
}

// The smallest address space (in steps of 4 MiB) in which the command
// `args` runs over one record here: what it needs to start, whatever its
// libraries; what it wrote is removed.
rlim_t StartingSpace(const fs::path& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& outputs) {
  WriteFile(dir / "records.ndjson", LongRecord(0, 10));
  WriteFile(dir / "rules.toml", "max_triangles = 2\n");
  for (rlim_t mib = 16; mib <= 1024; mib += 4) {
    RunOptions limited;
    limited.addressSpaceLimit = mib << 20;
    limited.stdoutPath = "/dev/null";
    const int status = RunTool(kTool, args, dir, limited).status;
    for (const std::string& output : outputs) fs::remove(dir / output);
    if (status == 0 || status == 1) return mib << 20;  // 1: the record breaks the rule
  }
  return 0;
}

struct OutOfMemoryCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> outputs;  // not there after the run
  bool appendsToAFile = false;       // standard output appended to a file, which keeps what it held
};

void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public testing::TestWithParam<OutOfMemoryCase> {};

// 4,000 records of 16 KB (64 MB): each command holds some 60 MB or more of
// them or of what it makes of them (the merge a sorted run, --check its
// reports), past 32 MiB over what it needs to start.
TEST_P(OutOfMemory, EndsInOneLineAndLeavesNoTemporary) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "no address space limit under the sanitizers";
#endif
  ScratchDir dir;
  const rlim_t start = StartingSpace(dir.path, GetParam().args, GetParam().outputs);
  ASSERT_NE(start, 0u) << "the tool did not start in 1 GiB";
  {
    std::string records;
    for (int i = 0; i < 4000; ++i) records += LongRecord(i, 8000);
    WriteFile(dir.path / "records.ndjson", records);
  }
  RunOptions limited;
  limited.addressSpaceLimit = start + (rlim_t{32} << 20);
  limited.stdoutPath = "/dev/null";
  if (GetParam().appendsToAFile) {
    WriteFile(dir.path / "held.ndjson", "held\n");
    limited.stdoutPath = dir.path / "held.ndjson";
    limited.appendStdout = true;
  }
  const ToolRun run = RunTool(kTool, GetParam().args, dir.path, limited);
  if (GetParam().appendsToAFile) {
    EXPECT_EQ(ReadFile(dir.path / "held.ndjson"), "held\n");
  }
  // Memory runs out where the command holds what it read (status 1), or,
  // as that takes the rest, in the reading of a line (the file refused,
  // status 2): either way one line, its own status.
  const std::string line = "model-inspect: out of memory (Cannot allocate memory); the run stopped there\n";
  const std::regex reading("model-inspect: cannot read line [0-9]+ of 'records\\.ndjson': Cannot allocate memory\n");
  std::smatch last;
  const size_t last_line = run.err.rfind("model-inspect: ");
  ASSERT_NE(last_line, std::string::npos) << run.err;
  const std::string ending = run.err.substr(last_line);
  if (std::regex_match(ending, last, reading)) {
    EXPECT_EQ(run.status, 2) << run.err;
  } else {
    EXPECT_EQ(ending, line);
    EXPECT_EQ(run.status, 1) << run.err;
  }
  EXPECT_EQ(run.err.find("model-inspect: "), last_line) << "one line: " << run.err.substr(0, 2000);
  EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
  EXPECT_EQ(LeftOver(dir.path), std::vector<std::string>{});
  for (const std::string& output : GetParam().outputs) EXPECT_FALSE(fs::exists(dir.path / output)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    WritingThroughATemporary, OutOfMemory,
    testing::Values(OutOfMemoryCase{"page", {"--html-report", "page.html", "records.ndjson"}, {"page.html"}},
                    OutOfMemoryCase{"merge", {"--merge", "-o", "merged.ndjson", "records.ndjson"}, {"merged.ndjson"}},
                    OutOfMemoryCase{"check_reports",
                                    {"--check", "--rules", "rules.toml", "--junit", "j.xml", "--sarif", "s.sarif",
                                     "records.ndjson"},
                                    {"j.xml", "s.sarif"}},
                    OutOfMemoryCase{"check_into_a_file",
                                    {"--check", "--rules", "rules.toml", "--junit", "j.xml", "--sarif", "s.sarif",
                                     "records.ndjson"},
                                    {"j.xml", "s.sarif"},
                                    true}),
    [](const testing::TestParamInfo<OutOfMemoryCase>& shown) { return std::string(shown.param.name); });

}  // namespace
