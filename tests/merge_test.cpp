// Record files merged into one: every path once, in byte order, one
// record kept by the rule; anything that is not whole records refuses the
// merge and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "batch_check.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = TOOL_PATH;

// A record as small as the tool reads one: the tool, its version of the
// record, the path, the status, and `note` to tell records of one path apart.
std::string Record(const std::string& path, const std::string& status, const std::string& note = "") {
  return R"({"schema_version":2,"tool":{"name":"model-inspect","version":"0"},"input":{"path":")" + path +
         R"("},"status":")" +
         status + R"(","note":")" + note + "\"}\n";
}

struct MergeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::vector<std::string> args;                           // after --merge
  int status;
  std::string said;     // standard error
  std::string merged;   // standard output, or -o's file
  bool toFile;          // -o merged.ndjson
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

const char* kRule = "; one kept for each (an ok over any other, else the later)\n";

class Merge : public testing::TestWithParam<MergeCase> {};

TEST_P(Merge, KeepsEveryPathOnceOrWritesNothing) {
  const MergeCase& c = GetParam();
  ScratchDir dir;
  for (const auto& [name, content] : c.files) WriteFile(dir.path / name, content);
  std::vector<std::string> args{"--merge"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ToolRun run = RunTool(kTool, args, dir.path);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, c.said);
  if (c.toFile) {
    EXPECT_EQ(run.out, "");
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir.path / "merged.ndjson"), c.merged);
    }
  } else {
    EXPECT_EQ(run.out, c.merged);
  }
  // What is refused leaves every file as it was, and no temporary one.
  std::set<std::string> expected, found;
  for (const auto& [name, content] : c.files) expected.insert(name);
  if (c.toFile && c.status == 0) expected.insert("merged.ndjson");
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path)) found.insert(entry.path().filename());
  EXPECT_EQ(found, expected);
  for (const auto& [name, content] : c.files) {
    if (!(c.toFile && c.status == 0 && name == "merged.ndjson")) {
      EXPECT_EQ(ReadFile(dir.path / name), content);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Merge, Merge,
    testing::Values(
        // Byte order: upper case before lower, a folder's files after a
        // name that has a dot where the folder has its slash.
        MergeCase{"ShardsInByteOrder",
                  {{"s1", Record("m/b.obj", "ok") + Record("m/a/x.obj", "ok")},
                   {"s2", Record("m/a.obj", "timeout") + Record("m/B.obj", "ok")}},
                  {"s1", "s2"}, 0, "",
                  Record("m/B.obj", "ok") + Record("m/a.obj", "timeout") + Record("m/a/x.obj", "ok") +
                      Record("m/b.obj", "ok"),
                  false},
        MergeCase{"OkOverAnyOther",
                  {{"s1", Record("a.obj", "ok", "first") + Record("b.obj", "crashed", "first")},
                   {"s2", Record("a.obj", "crashed", "second") + Record("b.obj", "ok", "second")}},
                  {"s1", "s2", "-o", "merged.ndjson"}, 0, std::string("model-inspect: 2 files had more than one record") + kRule,
                  Record("a.obj", "ok", "first") + Record("b.obj", "ok", "second"), true},
        MergeCase{"ElseTheLaterFileThenTheLaterLine",
                  {{"s1", Record("a.obj", "crashed", "1") + Record("b.obj", "timeout", "1") + Record("b.obj", "crashed", "2")},
                   {"s2", Record("a.obj", "timeout", "2")}},
                  {"s1", "s2"}, 0, std::string("model-inspect: 2 files had more than one record") + kRule,
                  Record("a.obj", "timeout", "2") + Record("b.obj", "crashed", "2"), false},
        // The output may be one of the inputs: it is replaced when whole.
        MergeCase{"IntoOneOfItsInputs",
                  {{"merged.ndjson", Record("b.obj", "ok")}, {"s2", Record("a.obj", "ok")}},
                  {"merged.ndjson", "s2", "-o", "merged.ndjson"}, 0, "",
                  Record("a.obj", "ok") + Record("b.obj", "ok"), true},
        MergeCase{"CutLineRefused",
                  {{"s1", Record("a.obj", "ok")}, {"s2", Record("b.obj", "ok") + R"({"schema_version":2,"tool":{"na)"}},
                  {"s1", "s2", "-o", "merged.ndjson"}, 2,
                  "model-inspect: 's2' ends in an unfinished line (a run stopped while writing it); refusing to merge "
                  "it\n",
                  "", true},
        MergeCase{"ForeignLineRefused",
                  {{"s1", Record("a.obj", "ok") + "my notes\n"}},
                  {"s1"}, 2,
                  "model-inspect: line 2 of 's1' is no record of this tool (schema version 2); refusing to merge it\n",
                  "", false},
        MergeCase{"ForeignOutputLeftAlone",
                  {{"s1", Record("a.obj", "ok")}, {"merged.ndjson", "my notes\n"}},
                  {"s1", "-o", "merged.ndjson"}, 2,
                  "model-inspect: 'merged.ndjson' is not a file of this tool's records; refusing to write the merge "
                  "over it\n",
                  "", true}),
    [](const testing::TestParamInfo<MergeCase>& row) { return std::string(row.param.name); });

// More records than one sorted run holds in memory (64 MiB): the runs
// spilled to temporary files are merged, and a path's records in different
// runs are still one.
TEST(MergeLarge, RunsSpilledToDiskMergeAsOne) {
  ScratchDir dir;
  const std::string pad(1000, 'x');
  std::string first, second;
  const unsigned count = 80000;  // about 88 MB of records
  for (unsigned i = 0; i < count; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "m/%06u.obj", (i * 7919u) % count);  // every number once, shuffled
    (i % 2 == 0 ? first : second) += Record(path, "ok", pad);
  }
  first += Record("m/000000.obj", "crashed", "again");  // a repeat, read last: the ok stays
  WriteFile(dir.path / "s1", first);
  WriteFile(dir.path / "s2", second);
  const ToolRun run = RunTool(kTool, {"--merge", "s1", "s2", "-o", "merged.ndjson"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, std::string("model-inspect: 1 file had more than one record") + kRule);
  const PathStatuses merged = Statuses(ReadFile(dir.path / "merged.ndjson"));
  ASSERT_EQ(merged.size(), count);
  for (unsigned i = 0; i < count; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "m/%06u.obj", i);
    ASSERT_EQ(merged[i], (std::pair<std::string, std::string>{path, "ok"})) << i;
  }
}

}  // namespace
