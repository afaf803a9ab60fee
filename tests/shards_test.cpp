// Shards: how keys split (evenly, each into one shard), what records say
// of the split that made them, and lists of paths relative to --root that
// nodes with their own mounts share.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch_check.h"
#include "record_check.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = TOOL_PATH;

// The sample models' layout: each model in a folder of its name, once a
// variant, the file named as the folder (Name/glTF/Name.gltf).
std::vector<std::string> SampleLayoutKeys(size_t count) {
  const char* variants[][2] = {
      {"glTF", ".gltf"}, {"glTF-Binary", ".glb"}, {"glTF-Embedded", ".gltf"}, {"glTF-Draco", ".gltf"}};
  std::vector<std::string> keys;
  for (size_t model = 0; keys.size() < count; ++model) {
    const std::string name = "Sample" + std::to_string(model);
    for (const auto& [folder, extension] : variants)
      if (keys.size() < count) keys.push_back(name + "/" + folder + "/" + name + extension);
  }
  return keys;
}

// One folder of numbered files.
std::vector<std::string> FlatKeys(size_t count) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%06zu.obj", i);
    keys.push_back(name);
  }
  return keys;
}

struct Split {
  const char* name;
  bool sampleLayout;
  unsigned shards;
};

void PrintTo(const Split& c, std::ostream* os) { *os << c.name; }

class ShardSplit : public ::testing::TestWithParam<Split> {};

// Every key falls into exactly one shard, and with 500 keys a shard on
// average none holds more than 1.2 times that, whatever N: FNV-1a modulo
// an even N kept only a parity of the sample layout's keys (N = 2: every
// key in one shard).
TEST_P(ShardSplit, EveryKeyOnceAndEven) {
  const Split& c = GetParam();
  const size_t perShard = 500;
  const std::vector<std::string> keys =
      c.sampleLayout ? SampleLayoutKeys(perShard * c.shards) : FlatKeys(perShard * c.shards);
  std::vector<size_t> counts(c.shards, 0);
  for (const std::string& key : keys) {
    unsigned in = 0, which = 0;
    for (unsigned shard = 1; shard <= c.shards; ++shard)
      if (InShard(key, shard, c.shards)) ++in, which = shard;
    ASSERT_EQ(in, 1u) << key;
    ++counts[which - 1];
  }
  const size_t largest = *std::max_element(counts.begin(), counts.end());
  EXPECT_LE(largest * 10, perShard * 12) << largest << " keys in one shard, " << perShard << " on average";
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardSplit,
                         ::testing::Values(Split{"SampleLayout2", true, 2}, Split{"SampleLayout4", true, 4},
                                           Split{"SampleLayout64", true, 64}, Split{"SampleLayout100", true, 100},
                                           Split{"Flat2", false, 2}, Split{"Flat4", false, 4},
                                           Split{"Flat64", false, 64}, Split{"Flat100", false, 100}),
                         [](const ::testing::TestParamInfo<Split>& param) { return std::string(param.param.name); });

// models/: three that import and one past --max-file-size 1 (skipped, a
// record made without a worker).
struct Models {
  ScratchDir dir;
  Models() {
    fs::create_directory(dir.path / "models");
    fs::copy_file(Fixture("quad.off"), dir.path / "models/a.off");
    fs::copy_file(Fixture("quad.off"), dir.path / "models/b.off");
    fs::copy_file(Fixture("triangle.stl"), dir.path / "models/c.stl");
    WriteFile(dir.path / "models/big.obj", "");
    fs::resize_file(dir.path / "models/big.obj", 2 << 20);
  }
};

const std::multiset<std::string> kModels{"models/a.off", "models/b.off", "models/big.obj", "models/c.stl"};

nlohmann::json ShardMember(unsigned index, unsigned count) {
  return {{"scheme", "xxh3-64"}, {"index", index}, {"count", count}};
}

std::vector<std::string> RunArgs(const std::vector<std::string>& more) {
  std::vector<std::string> args{"--batch", "--no-timing", "--fail-on", "never", "--max-file-size", "1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The records of a run with --shard K/N say so, those a worker made and
// those made without one alike; a run without --shard says nothing of
// shards. The shards' records together are every file's, once.
TEST(Shards, RecordsSayTheirShard) {
  Models models;
  std::multiset<std::string> covered;
  for (unsigned shard = 1; shard <= 2; ++shard) {
    const ToolRun run = RunTool(kTool, RunArgs({"--shard", std::to_string(shard) + "/2", "models"}), models.dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ValidRecords(run.out));
    for (const nlohmann::json& record : Records(run.out)) {
      EXPECT_EQ(record["input"]["shard"], ShardMember(shard, 2)) << record["input"]["path"];
      covered.insert(record["input"]["key"].get<std::string>());
    }
  }
  EXPECT_EQ(covered, kModels);
  const ToolRun whole = RunTool(kTool, RunArgs({"models"}), models.dir.path);
  ASSERT_EQ(Records(whole.out).size(), kModels.size());
  for (const nlohmann::json& record : Records(whole.out)) EXPECT_FALSE(record["input"].contains("shard")) << record;
  EXPECT_EQ(Statuses(whole.out)[2], (std::pair<std::string, std::string>{"models/big.obj", "skipped"}));
}

// A record the cache serves says the shard of the run it is served in, as
// a fresh record there does, not that of the run that stored it.
TEST(Shards, CachedRecordSaysTheServingRunsShard) {
  Models models;
  AgeFiles(models.dir.path / "models");  // a file changed just now is not kept
  const ToolRun stored = RunTool(kTool, RunArgs({"--cache", "c.db", "--shard", "1/1", "models"}), models.dir.path);
  ASSERT_EQ(stored.status, 0) << stored.err;
  for (const std::vector<std::string>& shard : {std::vector<std::string>{"--shard", "1/2"},
                                                std::vector<std::string>{"--shard", "2/2"}, std::vector<std::string>{}}) {
    std::vector<std::string> fresh = shard;
    fresh.push_back("models");
    std::vector<std::string> cached = fresh;
    cached.insert(cached.begin(), {"--cache", "c.db"});
    const std::vector<nlohmann::json> expected = Records(RunTool(kTool, RunArgs(fresh), models.dir.path).out);
    const ToolRun served = RunTool(kTool, RunArgs(cached), models.dir.path);
    ASSERT_EQ(served.status, 0) << served.err;
    std::vector<nlohmann::json> got = Records(served.out);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The skipped file is not kept; the rest are served.
      EXPECT_EQ(got[i].value("cached", false), got[i]["status"] == "ok") << got[i];
      got[i].erase("cached");
      EXPECT_EQ(got[i], expected[i]);
    }
  }
}

struct ResumeSplit {
  const char* name;
  std::string recorded;  // the input.shard member of a record of models/a.off; empty: none
  std::string shard;     // this run's --shard; empty: none
  std::string said;      // the refusal; empty: the run goes on
};

void PrintTo(const ResumeSplit& c, std::ostream* os) { *os << c.name; }

class ResumeAcrossSplits : public ::testing::TestWithParam<ResumeSplit> {};

// --resume refuses records split by another scheme or into another count,
// with one line, exit 2, before a record is written; records of another
// shard of the same split, or of a run without --shard, are taken.
TEST_P(ResumeAcrossSplits, RefusesAnotherSplit) {
  const ResumeSplit& c = GetParam();
  Models models;
  const std::string shard = c.recorded.empty() ? "" : R"(,"shard":)" + c.recorded;
  const std::string before =
      R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":"models/b.off","key":"models/b.off"},)"
      R"("status":"ok"})" "\n"
      R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":"models/a.off","key":"models/a.off")" +
      shard + R"(},"status":"ok"})" "\n";
  WriteFile(models.dir.path / "out", before);
  std::vector<std::string> more{"-o", "out", "--resume", "models"};
  if (!c.shard.empty()) more.insert(more.end(), {"--shard", c.shard});
  const ToolRun run = RunTool(kTool, RunArgs(more), models.dir.path);
  if (c.said.empty()) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(ReadFile(models.dir.path / "out").size(), before.size());
  } else {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.said);
    EXPECT_EQ(ReadFile(models.dir.path / "out"), before);
  }
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Shards, ResumeAcrossSplits,
    ::testing::Values(
        ResumeSplit{"AnotherScheme", R"({"scheme":"fnv1a","index":1,"count":2})", "1/2",
                    "model-inspect: line 2 of 'out' was made with --shard K/2 by shard scheme 'fnv1a', this run's "
                    "--shard 1/2 is by 'xxh3-64': a run resumes with the shards it began with; refusing to resume "
                    "from it\n"},
        ResumeSplit{"AnotherCount", R"({"scheme":"xxh3-64","index":1,"count":4})", "1/2",
                    "model-inspect: line 2 of 'out' was made with --shard K/4 by shard scheme 'xxh3-64', this run's "
                    "--shard 1/2 is by 'xxh3-64': a run resumes with the shards it began with; refusing to resume "
                    "from it\n"},
        // A member this tool never wrote cannot be told alike.
        ResumeSplit{"SchemeNoText", R"({"scheme":7,"index":1})", "2/3",
                    "model-inspect: line 2 of 'out' was made with --shard K/? by shard scheme '7', this run's "
                    "--shard 2/3 is by 'xxh3-64': a run resumes with the shards it began with; refusing to resume "
                    "from it\n"},
        ResumeSplit{"AnotherShardOfTheSameSplit", R"({"scheme":"xxh3-64","index":2,"count":2})", "1/2", ""},
        ResumeSplit{"RecordsOfARunWithoutShards", "", "1/2", ""},
        ResumeSplit{"ARunWithoutShards", R"({"scheme":"fnv1a","index":1,"count":2})", "", ""}),
    [](const ::testing::TestParamInfo<ResumeSplit>& param) { return std::string(param.param.name); });

// Of two earlier runs' files, what each says comes in the order it is
// read: the first file's cut last line is noted, then the second's record
// split another way refuses the run; before anything is inspected.
TEST(Shards, ResumedFilesSayTheirNotesAndRefusalInTheOrderRead) {
  Models models;
  const std::string record =
      R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":"models/b.off","key":"models/b.off"},)"
      R"("status":"ok"})";
  WriteFile(models.dir.path / "first", record + "\n" + R"({"schema_version":3,"tool")");
  WriteFile(models.dir.path / "second",
            R"({"schema_version":3,"tool":{"name":"model-inspect"},"input":{"path":"models/a.off","key":"models/a.off",)"
            R"("shard":{"scheme":"fnv1a","index":1,"count":2}},"status":"ok"})" "\n");
  const ToolRun run =
      RunTool(kTool, RunArgs({"--resume", "first", "--resume", "second", "--shard", "1/2", "models"}), models.dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "model-inspect: 'first' ends in an unfinished line (a run stopped while writing it)\n"
            "model-inspect: line 1 of 'second' was made with --shard K/2 by shard scheme 'fnv1a', this run's "
            "--shard 1/2 is by 'xxh3-64': a run resumes with the shards it began with; refusing to resume from it\n");
  EXPECT_EQ(run.out, "");
}

// coll/top.off and coll/sub/t.stl at one place, a copy of them at another
// under another name (b/place/coll2), a link to the first, and a folder to
// run from that is neither.
struct TwoMounts {
  ScratchDir dir;
  TwoMounts() {
    fs::create_directories(dir.path / "a/coll/sub");
    fs::copy_file(Fixture("quad.off"), dir.path / "a/coll/top.off");
    fs::copy_file(Fixture("triangle.stl"), dir.path / "a/coll/sub/t.stl");
    fs::create_directories(dir.path / "b/place");
    fs::copy(dir.path / "a/coll", dir.path / "b/place/coll2", fs::copy_options::recursive);
    fs::create_directory_symlink("a/coll", dir.path / "link");
    fs::create_directory(dir.path / "work");
    WriteFile(dir.path / "list", "top.off\nsub/t.stl\n");
  }
};

// What does not depend on where the collection is: the record without
// the paths it was reached at.
nlohmann::json Placeless(nlohmann::json record) {
  record["input"].erase("path");
  for (nlohmann::json& file : record["files"]) file.erase("path");
  return record;
}

// One list of paths relative to the collection serves every node: each
// gives its own --root (another place, another name, another spelling)
// and gets the same keys and records, each file opened below its root,
// from whichever folder it runs (a daemon's is /, above every root). An
// entry that, read from the working folder, is below the root keeps that
// meaning, as lists written for earlier versions had it.
TEST(Shards, RelativeListReadFromEachRoot) {
  TwoMounts mounts;
  const fs::path& dir = mounts.dir.path;
  struct Node {
    std::string root, from, list;
    std::vector<std::string> paths;  // the records' paths, in list order
  };
  const std::vector<Node> nodes{
      {"../a/coll", "work", "../list", {"../a/coll/top.off", "../a/coll/sub/t.stl"}},
      {(dir / "a/coll/").string(), "work", "../list",
       {(dir / "a/coll/top.off").string(), (dir / "a/coll/sub/t.stl").string()}},
      {"../link", "work", "../list", {"../link/top.off", "../link/sub/t.stl"}},
      {"../b/place/coll2", "work", "../list", {"../b/place/coll2/top.off", "../b/place/coll2/sub/t.stl"}},
      {".", "a/coll", "../../list", {"top.off", "sub/t.stl"}},
      {"a/coll", ".", "old-list", {"a/coll/top.off", "./a/coll/sub/t.stl"}},
      {"..", "a/coll/sub", "../../../inside-list", {"../top.off", "t.stl"}},
      {(dir / "a/coll").string(), "/", (dir / "list").string(),
       {(dir / "a/coll/top.off").string(), (dir / "a/coll/sub/t.stl").string()}},
  };
  WriteFile(dir / "old-list", "a/coll/top.off\n./a/coll/sub/t.stl\n");
  WriteFile(dir / "inside-list", "../top.off\nt.stl\n");
  std::vector<nlohmann::json> first;
  for (const Node& node : nodes) {
    const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "--root", node.root, "--files-from", node.list},
                                node.from == "/" ? fs::path("/") : dir / node.from);
    ASSERT_EQ(run.status, 0) << node.root << ": " << run.err;
    std::vector<nlohmann::json> records = Records(run.out);
    ASSERT_EQ(records.size(), 2u) << node.root;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["status"], "ok") << node.root;
      EXPECT_EQ(records[i]["input"]["path"], node.paths[i]) << node.root;
      EXPECT_EQ(records[i]["input"]["key"], i == 0 ? "top.off" : "sub/t.stl") << node.root;
      records[i] = Placeless(records[i]);
    }
    if (first.empty()) first = records;
    EXPECT_EQ(records, first) << node.root;
  }
}

// ListedPath keys a listed path by comparing names, as KeyOf keys it by
// making it normal: the same answer for every spelling, from a working
// folder above the root, from /, and from one apart from it.
TEST(Shards, ListedPathKeysAsKeyOf) {
  ScratchDir dir;
  fs::create_directories(dir.path / "coll/sub");
  const std::string coll = (dir.path / "coll").string();
  struct Entry {
    std::string entry, path, key;  // key empty: not below the root
  };
  const std::vector<std::pair<std::string, std::vector<Entry>>> fromFolders{
      {dir.path.string(),
       {{"coll/a.obj", "coll/a.obj", "a.obj"},
        {"./coll//sub/./b.obj", "./coll//sub/./b.obj", "sub/b.obj"},
        {"coll/sub/", "coll/sub/", "sub"},
        {"a.obj", coll + "/a.obj", "a.obj"},
        {"./sub//b.obj/", coll + "/./sub//b.obj/", "sub/b.obj"},
        {"coll/sub/../a.obj", "coll/sub/../a.obj", "a.obj"},
        {"sub/../a.obj", "sub/../a.obj", ""},
        {"../x.obj", "../x.obj", ""},
        {"/elsewhere/x.obj", "/elsewhere/x.obj", ""},
        {coll + "/sub/c.obj", coll + "/sub/c.obj", "sub/c.obj"}}},
      {"/", {{"sub/b.obj", coll + "/sub/b.obj", "sub/b.obj"}, {coll.substr(1) + "/a.obj", coll.substr(1) + "/a.obj", "a.obj"}}},
      {(dir.path / "coll/sub").string(), {{"b.obj", "b.obj", "sub/b.obj"}, {"../a.obj", "../a.obj", "a.obj"}}},
  };
  for (const auto& [here, entries] : fromFolders) {
    KeyRoot root;
    ASSERT_TRUE(StartKeys(coll, root));
    root.workingFolder = here;
    for (const Entry& e : entries) {
      bool below = false;
      std::string key, keyOf;
      const std::string path = ListedPath(root, e.entry, below, key);
      EXPECT_EQ(path, e.path) << here << " " << e.entry;
      EXPECT_EQ(below, !e.key.empty()) << here << " " << e.entry;
      EXPECT_EQ(KeyOf(root, path, false, keyOf), below) << here << " " << e.entry;
      if (below) {
        EXPECT_EQ(key, e.key) << here << " " << e.entry;
        EXPECT_EQ(keyOf, e.key) << here << " " << e.entry;
      }
    }
  }
}

// A relative entry that leaves the root (../x) is refused as any path not
// below it is: from a list read ahead before anything is inspected, from
// one that streams in where it comes.
TEST(Shards, RelativeEntryOutsideTheRootRefused) {
  TwoMounts mounts;
  const fs::path& dir = mounts.dir.path;
  WriteFile(dir / "list", "top.off\n../coll2/x.off\n");
  const ToolRun ahead = RunTool(kTool, {"--batch", "--no-timing", "--root", "../a/coll", "--files-from", "../list"},
                                dir / "work");
  EXPECT_EQ(ahead.status, 2);
  EXPECT_EQ(ahead.out, "");
  EXPECT_EQ(ahead.err, "model-inspect: '../coll2/x.off' is not below --root '../a/coll'\n");
  const ToolRun stream = RunTool(
      "/bin/sh", {"-c", "cat ../list | '" + kTool + "' --batch --no-timing --root ../a/coll --files-from -"},
      dir / "work");
  EXPECT_EQ(stream.status, 2);
  EXPECT_EQ(Statuses(stream.out), (PathStatuses{{"../a/coll/top.off", "ok"}}));
  EXPECT_NE(stream.err.find("model-inspect: '../coll2/x.off' is not below --root '../a/coll'; the run stopped there\n"),
            std::string::npos)
      << stream.err;
}

}  // namespace
