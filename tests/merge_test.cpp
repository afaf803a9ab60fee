// Record files merged into one: every path once, in byte order, one
// record kept by the rule; anything that is not whole records refuses the
// merge and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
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
  return R"({"schema_version":3,"tool":{"name":"model-inspect","version":"0"},"input":{"path":")" + path +
         R"("},"status":")" +
         status + R"(","note":")" + note + "\"}\n";
}

// A record of `path` with the members that make records comparable:
// `tool` its tool version, `input` more members of its input (after the
// path), `rest` more members after the status ("" or starting with ",").
std::string Made(const std::string& path, const std::string& tool, const std::string& input,
                 const std::string& rest, const std::string& status = "ok") {
  return R"({"schema_version":3,"tool":{"name":"model-inspect","version":")" + tool + R"("},"input":{"path":")" +
         path + "\"" + input + R"(},"status":")" + status + "\"" + rest + "}\n";
}

// What a refusal of two records says.
std::string Differ(const char* earlier, const char* later, const char* member, const char* values) {
  return std::string("model-inspect: ") + earlier + " and " + later + " differ in " + member + " (" + values +
         "): their records are not comparable; refusing to merge\n";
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
                  {{"s1", Record("a.obj", "ok")}, {"s2", Record("b.obj", "ok") + R"({"schema_version":3,"tool":{"na)"}},
                  {"s1", "s2", "-o", "merged.ndjson"}, 2,
                  "model-inspect: 's2' ends in an unfinished line (a run stopped while writing it); refusing to merge "
                  "it\n",
                  "", true},
        MergeCase{"ForeignLineRefused",
                  {{"s1", Record("a.obj", "ok") + "my notes\n"}},
                  {"s1"}, 2,
                  "model-inspect: line 2 of 's1' is no record of this tool (schema version 3); refusing to merge it\n",
                  "", false},
        // Records that would say other things of the same file: each
        // member that makes them comparable, absent being a value too.
        MergeCase{"ToolVersionsDiffer",
                  {{"s1", Record("a.obj", "ok")}, {"s2", Made("b.obj", "1.1.0", "", "")}},
                  {"s1", "s2", "-o", "merged.ndjson"}, 2,
                  Differ("line 1 of 's1'", "line 1 of 's2'", "tool.version", "\"0\" and \"1.1.0\""), "", true},
        MergeCase{"LibraryVersionAbsentInOne",
                  {{"s1", Record("a.obj", "ok") + Record("b.obj", "ok")},
                   {"s2", Made("c.obj", "0", "", R"(,"library":{"version":"5.2.5"})")}},
                  {"s1", "s2"}, 2,
                  Differ("line 1 of 's1'", "line 1 of 's2'", "library.version", "absent and \"5.2.5\""), "", false},
        MergeCase{"PresetsDiffer",
                  {{"s1", Made("a.obj", "0", "", R"(,"postprocess":{"preset":"default","flags":8})") +
                              Made("b.obj", "0", "", R"(,"postprocess":{"preset":"fast","flags":8})")}},
                  {"s1"}, 2,
                  Differ("line 1 of 's1'", "line 2 of 's1'", "postprocess.preset", "\"default\" and \"fast\""), "",
                  false},
        MergeCase{"FlagsDiffer",
                  {{"s1", Made("a.obj", "0", "", R"(,"postprocess":{"preset":"default","flags":8})")},
                   {"s2", Made("b.obj", "0", "", R"(,"postprocess":{"preset":"default","flags":9})")}},
                  {"s1", "s2"}, 2, Differ("line 1 of 's1'", "line 1 of 's2'", "postprocess.flags", "8 and 9"), "",
                  false},
        MergeCase{"KeysRootedApart",
                  {{"s1", Made("/c/coll/a.obj", "0", R"(,"key":"coll/a.obj","key_rooting":"folder")", "")},
                   {"s2", Made("/m/b.obj", "0", R"(,"key":"b.obj","key_rooting":"root")", "")}},
                  {"s1", "s2"}, 2,
                  Differ("line 1 of 's1'", "line 1 of 's2'", "input.key_rooting", "\"folder\" and \"root\""), "",
                  false},
        MergeCase{"ShardSchemesDiffer",
                  {{"s1", Made("a.obj", "0", R"(,"shard":{"scheme":"one","index":1,"count":2})", "") +
                              Made("b.obj", "0", "", "")},
                   {"s2", Made("c.obj", "0", R"(,"shard":{"scheme":"two","index":2,"count":2})", "")}},
                  {"s1", "s2"}, 2,
                  Differ("line 1 of 's1'", "line 1 of 's2'", "input.shard.scheme", "\"one\" and \"two\""), "",
                  false},
        // What is the machine's or the moment's, not the record's content,
        // may differ; a scheme is compared only where both records name one.
        MergeCase{"LimitsTimingsAndOneSchemeAlone",
                  {{"s1", Made("a.obj", "0", R"(,"shard":{"scheme":"one","index":1,"count":2})",
                               R"(,"limits":{"max_memory_mib":1024},"seconds":{"import":1,"total":1})")},
                   {"s2", Made("b.obj", "0", "", R"(,"limits":{"max_memory_mib":4096},"seconds":{"import":2,"total":3})")}},
                  {"s1", "s2"}, 0, "",
                  Made("a.obj", "0", R"(,"shard":{"scheme":"one","index":1,"count":2})",
                       R"(,"limits":{"max_memory_mib":1024},"seconds":{"import":1,"total":1})") +
                      Made("b.obj", "0", "", R"(,"limits":{"max_memory_mib":4096},"seconds":{"import":2,"total":3})"),
                  false},
        MergeCase{"StatusOutsideTheSchemaRefused",
                  {{"s1", Record("a.obj", "ok")}, {"s2", Record("b.obj", "ok") + Record("c.obj", "bogus")}},
                  {"s1", "s2", "-o", "merged.ndjson"}, 2,
                  "model-inspect: line 2 of 's2' is no record of this tool (schema version 3); refusing to merge it\n",
                  "", true},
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

namespace {

// Records of files listed, and the list the runs were given: --expect
// keys each entry as the batch keys a listed file, so the files need not
// be there to be expected.
std::string Keyed(const std::string& key, const std::string& rest = "", const std::string& status = "ok") {
  return Made("/m/coll/" + key, "0", R"(,"key":")" + key + R"(","key_rooting":"root")" + rest, "", status);
}
std::string InShard(unsigned index, unsigned count) {
  return R"(,"shard":{"scheme":"s","index":)" + std::to_string(index) + ",\"count\":" + std::to_string(count) + "}";
}

struct ExpectCase {
  const char* name;
  std::string list;
  std::vector<std::pair<std::string, std::string>> files;  // record files: name, content
  std::vector<std::string> args;                           // after --merge
  int status;
  std::string said;
  std::string merged;  // standard output
};

void PrintTo(const ExpectCase& c, std::ostream* os) { *os << c.name; }

class MergeExpect : public testing::TestWithParam<ExpectCase> {};

// What is expected and missing, or there and not expected, is said one
// line a kind of fault, and nothing is written: not to standard output,
// not to -o.
TEST_P(MergeExpect, EveryExpectedFileOnceOrNothingWritten) {
  const ExpectCase& c = GetParam();
  ScratchDir dir;
  fs::create_directory(dir.path / "coll");
  WriteFile(dir.path / "list", c.list);
  for (const auto& [name, content] : c.files) WriteFile(dir.path / name, content);
  for (const bool toFile : {false, true}) {
    std::vector<std::string> args{"--merge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (toFile) args.insert(args.end(), {"-o", "merged.ndjson"});
    const ToolRun run = RunTool(kTool, args, dir.path);
    EXPECT_EQ(run.status, c.status) << toFile;
    EXPECT_EQ(run.err, c.said) << toFile;
    EXPECT_EQ(toFile ? (fs::exists(dir.path / "merged.ndjson") ? ReadFile(dir.path / "merged.ndjson") : "") : run.out,
              c.merged)
        << toFile;
    EXPECT_EQ(fs::exists(dir.path / "merged.ndjson"), toFile && c.status == 0);
    fs::remove(dir.path / "merged.ndjson");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2 + c.files.size());
}

INSTANTIATE_TEST_SUITE_P(
    MergeExpect, MergeExpect,
    testing::Values(
        // Entries relative to the working folder, keyed below --root; a file
        // recorded twice (a run and its resumption) is one file.
        ExpectCase{"EveryListedFileOnce",
                   "coll/b.obj\ncoll/sub/a.obj\r\n\ncoll/./c.obj\n",
                   {{"s1", Keyed("sub/a.obj") + Keyed("c.obj", "", "crashed")}, {"s2", Keyed("b.obj") + Keyed("c.obj")}},
                   {"--expect", "list", "--root", "coll", "s1", "s2"}, 0,
                   "model-inspect: 1 file had more than one record; one kept for each (an ok over any other, else the "
                   "later)\n",
                   Keyed("b.obj") + Keyed("c.obj") + Keyed("sub/a.obj")},
        ExpectCase{"NulSeparated",
                   std::string("coll/a.obj\0coll/b\nc.obj\0", sizeof "coll/a.obj\0coll/b\nc.obj\0" - 1),
                   {{"s1", Keyed("a.obj") + Keyed("b\\nc.obj")}},
                   {"--expect", "list", "-0", "--root", "coll", "s1"}, 0, "", Keyed("a.obj") + Keyed("b\\nc.obj")},
        // The first three keys of each kind, in key order.
        ExpectCase{"MissingAndNotListed",
                   "coll/a.obj\ncoll/b.obj\ncoll/c.obj\ncoll/d.obj\ncoll/e.obj\n",
                   {{"s1", Keyed("a.obj") + Keyed("x.obj")}, {"s2", Keyed("e.obj")}},
                   {"--expect", "list", "--root", "coll", "s1", "s2"}, 1,
                   "model-inspect: 3 listed files have no record: 'b.obj', 'c.obj', 'd.obj'; nothing written\n"
                   "model-inspect: 1 recorded file is not in the list: 'x.obj'; nothing written\n",
                   ""},
        ExpectCase{"FourMissing",
                   "coll/a.obj\ncoll/b.obj\ncoll/c.obj\ncoll/d.obj\n", {{"s1", ""}},
                   {"--expect", "list", "--root", "coll", "s1"}, 1,
                   "model-inspect: 4 listed files have no record: 'a.obj', 'b.obj', 'c.obj', ...; nothing written\n", ""},
        ExpectCase{"EntryOutsideTheRoot",
                   "coll/a.obj\n../elsewhere/b.obj\n", {{"s1", Keyed("a.obj")}},
                   {"--expect", "list", "--root", "coll", "s1"}, 2,
                   "model-inspect: '../elsewhere/b.obj' is not below --root 'coll'\n", ""},
        ExpectCase{"ListNotThere",
                   "", {{"s1", Keyed("a.obj")}},
                   {"--expect", "no-list", "--root", "coll", "s1"}, 2,
                   "model-inspect: cannot read list 'no-list': No such file or directory\n", ""},
        // Shards: each of 1..N has records, each file is of one shard.
        ExpectCase{"EveryShard",
                   "", {{"s1", Keyed("a.obj", InShard(1, 2))}, {"s2", Keyed("b.obj", InShard(2, 2))}},
                   {"--expect-shards", "2", "s1", "s2"}, 0, "",
                   Keyed("a.obj", InShard(1, 2)) + Keyed("b.obj", InShard(2, 2))},
        ExpectCase{"ShardsMissingDoubledAndNone",
                   "",
                   {{"s1", Keyed("a.obj", InShard(1, 4)) + Keyed("b.obj", InShard(1, 4)) + Keyed("c.obj")},
                    {"s2", Keyed("a.obj", InShard(3, 4)) + Keyed("d.obj", InShard(2, 5))}},
                   {"--expect-shards", "4", "s1", "s2"}, 1,
                   "model-inspect: 2 records name no shard of --expect-shards: 'c.obj', 'd.obj'; nothing written\n"
                   "model-inspect: 1 file was recorded by more than one shard: 'a.obj'; nothing written\n"
                   "model-inspect: 2 of 4 shards have no record: 2, 4; nothing written\n",
                   ""},
        // A shard without the scheme that made it cannot say how its keys
        // were split: not comparable, whatever its index and count.
        ExpectCase{"ShardWithoutItsScheme",
                   "", {{"s1", Keyed("a.obj", InShard(1, 2))}, {"s2", Keyed("b.obj", R"(,"shard":{"index":2,"count":2})")}},
                   {"--expect-shards", "2", "s1", "s2"}, 2,
                   "model-inspect: line 1 of 's2' names its shard without a scheme (input.shard.scheme): it cannot say "
                   "how it was sharded, so it cannot be compared; refusing to merge\n",
                   ""}),
    [](const testing::TestParamInfo<ExpectCase>& row) { return std::string(row.param.name); });

// One standard input cannot be both the list and a record file: refused
// before either is read, whatever it holds.
TEST(MergeExpect, ListAndRecordsBothOnStandardInputRefused) {
  ScratchDir dir;
  fs::create_directory(dir.path / "coll");
  WriteFile(dir.path / "both", "coll/a.obj\n" + Keyed("a.obj"));
  RunOptions options;
  options.stdinPath = (dir.path / "both").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--merge", "--expect", "-", "--root", "coll", "-"},
        std::vector<std::string>{"--merge", "--expect", "-", "--root", "coll", "both", "-", "-o", "merged.ndjson"}}) {
    const ToolRun run = RunTool(kTool, args, dir.path, options);
    EXPECT_EQ(run.status, 2) << args.size();
    EXPECT_EQ(run.err, "model-inspect: --expect - and the record file - cannot both be read from standard input\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(dir.path / "merged.ndjson"));
  }
}

// A file named alone without --root is keyed by its absolute path, as a
// batch run keys it; a walked folder's entry by the folder's name.
TEST(MergeExpect, EntriesKeyedAsTheBatchKeysThem) {
  ScratchDir dir;
  fs::create_directory(dir.path / "coll");
  WriteFile(dir.path / "coll" / "a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(dir.path / "list", "coll/a.obj\n");
  const ToolRun batch = RunTool(kTool, {"--batch", "--no-timing", "--files-from", "list", "-o", "s1"}, dir.path);
  ASSERT_EQ(batch.status, 0) << batch.err;
  const ToolRun merged = RunTool(kTool, {"--merge", "--expect", "list", "s1"}, dir.path);
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, ReadFile(dir.path / "s1"));
  // Walked: "coll/a.obj", which the list keys otherwise.
  const ToolRun walked = RunTool(kTool, {"--batch", "--no-timing", "coll", "-o", "s2"}, dir.path);
  ASSERT_EQ(walked.status, 0) << walked.err;
  const ToolRun apart = RunTool(kTool, {"--merge", "--expect", "list", "s2"}, dir.path);
  EXPECT_EQ(apart.status, 1);
  const std::string whole = (fs::canonical(dir.path) / "coll" / "a.obj").string();
  EXPECT_EQ(apart.err, "model-inspect: 1 listed file has no record: '" + whole +
                           "'; nothing written\nmodel-inspect: 1 recorded file is not in the list: 'coll/a.obj'; "
                           "nothing written\n");
}

// Records say how their keys were made, and runs that made them apart are
// not merged: a folder walked, and the same files below --root.
TEST(MergeExpect, RunsRootedApartRefused) {
  ScratchDir dir;
  fs::create_directory(dir.path / "coll");
  WriteFile(dir.path / "coll" / "a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(dir.path / "coll" / "b.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  const std::string whole = (dir.path / "coll" / "b.obj").string();
  const ToolRun walked = RunTool(kTool, {"--batch", "--no-timing", "coll", "-o", "walked"}, dir.path);
  const ToolRun rooted = RunTool(kTool, {"--batch", "--no-timing", "--root", "coll", "coll/b.obj", "-o", "rooted"}, dir.path);
  const ToolRun alone = RunTool(kTool, {"--batch", "--no-timing", whole, "-o", "alone"}, dir.path);
  ASSERT_EQ(walked.status + rooted.status + alone.status, 0) << walked.err << rooted.err << alone.err;
  for (const auto& [file, rooting] : std::vector<std::pair<const char*, const char*>>{
           {"walked", "folder"}, {"rooted", "root"}, {"alone", "absolute"}}) {
    EXPECT_NE(ReadFile(dir.path / file).find(std::string(R"(,"key_rooting":")") + rooting + "\""), std::string::npos)
        << file;
  }
  const ToolRun merged = RunTool(kTool, {"--merge", "walked", "rooted", "-o", "all"}, dir.path);
  EXPECT_EQ(merged.status, 2);
  EXPECT_EQ(merged.err, Differ("line 1 of 'walked'", "line 1 of 'rooted'", "input.key_rooting",
                               "\"folder\" and \"root\""));
  EXPECT_FALSE(fs::exists(dir.path / "all"));
}

// Enough records for three sorted runs of 128 MiB (two spilled), shared by
// the tests that merge them under limits.
struct ManyRuns {
  ScratchDir dir;
  ManyRuns() {
    const std::string pad(1000, 'x');
    std::string shards[3];
    const unsigned count = 270000;  // about 300 MB of records
    for (unsigned i = 0; i < count; ++i) {
      char path[32];
      std::snprintf(path, sizeof path, "m/%06u.obj", (i * 7919u) % count);
      shards[i % 3] += Record(path, i % 5 == 0 ? "crashed" : "ok", pad);
    }
    for (int k = 0; k < 3; ++k) WriteFile(dir.path / ("s" + std::to_string(k)), shards[k]);
    fs::create_directory(dir.path / "spill");
  }
};
ManyRuns& Runs() {
  static ManyRuns runs;
  return runs;
}

// The descriptors a tool started by RunTool holds when it starts: those
// this process leaves open across exec (a test runner may have closed
// standard input, or left others open), the two RunTool opens for
// standard output and error (the lowest free numbers), and 1 and 2.
std::set<int> InheritedDescriptors() {
  std::set<int> open;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fcntl(fd, F_GETFD) == 0) open.insert(fd);
  }
  for (int opened = 0, fd = 0; opened < 2; ++fd)
    if (open.insert(fd).second) ++opened;
  open.insert({1, 2});
  return open;
}

// The fewest descriptors a merge works with: what it holds, a record file,
// two runs a pass, the run the pass writes and the output: a "ulimit -n"
// that leaves five numbers free below it. With a descriptor a run, three
// runs and the keys' runs would not fit.
rlim_t FewestDescriptors() {
  const std::set<int> held = InheritedDescriptors();
  int limit = 0;
  for (int free = 0; free < 5; ++limit)
    if (held.count(limit) == 0) ++free;
  return static_cast<rlim_t>(limit);
}

// Under that "ulimit -n" the runs, all in one spill, are merged as without
// a limit: the same records, the same bytes.
TEST(MergeLarge, FewDescriptorsMergeInPasses) {
  ManyRuns& runs = Runs();
  const ToolRun free = RunTool(kTool, {"--merge", "s0", "s1", "s2", "-o", "free.ndjson"}, runs.dir.path);
  ASSERT_EQ(free.status, 0) << free.err;
  RunOptions options;
  options.limits = {{RLIMIT_NOFILE, FewestDescriptors()}};
  options.environment = {"TMPDIR=" + (runs.dir.path / "spill").string()};
  const ToolRun held = RunTool(kTool, {"--merge", "s0", "s1", "s2", "-o", "held.ndjson"}, runs.dir.path, options);
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.err, free.err);
  const std::string merged = ReadFile(runs.dir.path / "free.ndjson");
  EXPECT_EQ(std::count(merged.begin(), merged.end(), '\n'), 270000);
  EXPECT_TRUE(SameText(ReadFile(runs.dir.path / "held.ndjson"), merged));
  fs::remove(runs.dir.path / "free.ndjson");
  fs::remove(runs.dir.path / "held.ndjson");
}

// A TMPDIR that fills up while runs are merged (each spill past 100 MB
// fails, as on a full disk) stops the merge with one line, and nothing is
// written.
TEST(MergeLarge, FullTemporarySpaceWritesNothing) {
  ManyRuns& runs = Runs();
  RunOptions options;
  options.limits = {{RLIMIT_NOFILE, FewestDescriptors()}};
  options.fileSizeLimit = 100 << 20;
  options.environment = {"TMPDIR=" + (runs.dir.path / "spill").string()};
  const ToolRun run = RunTool(kTool, {"--merge", "s0", "s1", "s2", "-o", "merged.ndjson"}, runs.dir.path, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "model-inspect: cannot sort the records in a temporary file in '" + (runs.dir.path / "spill").string() +
                         "' (TMPDIR): File too large\n");
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(runs.dir.path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s0", "s1", "s2", "spill"}));
  EXPECT_TRUE(fs::is_empty(runs.dir.path / "spill"));
}

}  // namespace
