// A file's key names it in its collection whatever the spelling of the
// path it was reached by: the shards, --resume, --merge and the cache
// match files by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch_check.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = TOOL_PATH;

// coll/top.off, coll/sub/t.stl and coll/sub/deep/n.ply (a name that is not
// UTF-8), reached also through mnt/coll, a link to it, as another mount
// point of the same tree is, and through alias, a link of another name.
struct Collection {
  ScratchDir dir;
  Collection() {
    fs::create_directories(dir.path / "coll/sub/deep");
    fs::copy_file(Fixture("quad.off"), dir.path / "coll/top.off");
    fs::copy_file(Fixture("triangle.stl"), dir.path / "coll/sub/t.stl");
    fs::copy_file(Fixture("triangle_normals.ply"), dir.path / "coll/sub/deep/n\xe9.ply");
    fs::create_directories(dir.path / "mnt");
    fs::create_directory_symlink("../coll", dir.path / "mnt/coll");
    fs::create_directory_symlink("coll", dir.path / "alias");
  }
};

std::string KeyOfRecord(const nlohmann::json& record) {
  const nlohmann::json& input = record["input"];
  if (!input.contains("key_bytes")) return input.value("key", "");
  const std::string hex = input["key_bytes"];
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::multiset<std::string> Keys(const std::string& ndjson) {
  std::multiset<std::string> keys;
  for (const nlohmann::json& record : Records(ndjson)) keys.insert(KeyOfRecord(record));
  return keys;
}

struct Spelling {
  const char* name;
  std::vector<std::string> args;  // after --batch; "@" is the scratch folder's absolute path
  std::string list;               // --files-from's lines; "@" as in args
  std::multiset<std::string> keys;
};

void PrintTo(const Spelling& c, std::ostream* os) { *os << c.name; }

std::string Absolute(std::string text, const fs::path& dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, dir.string());
    at += dir.string().size();
  }
  return text;
}

const std::multiset<std::string> kNamed{"coll/sub/deep/n\xe9.ply", "coll/sub/t.stl", "coll/top.off"};
const std::multiset<std::string> kBelow{"sub/deep/n\xe9.ply", "sub/t.stl", "top.off"};

class KeysAcrossSpellings : public ::testing::TestWithParam<Spelling> {};

// Every spelling gives the same keys, and the same split: each shard of
// three holds the files whose keys fall into it, whatever the spelling.
TEST_P(KeysAcrossSpellings, SameKeysAndSameShards) {
  const Spelling& c = GetParam();
  Collection coll;
  std::vector<std::string> args{"--batch", "--no-timing", "--fail-on", "never"};
  for (const std::string& arg : c.args) args.push_back(Absolute(arg, coll.dir.path));
  if (!c.list.empty()) {
    WriteFile(coll.dir.path / "list", Absolute(c.list, coll.dir.path));
    args.insert(args.end(), {"--files-from", "list"});
  }
  std::multiset<std::string> keys;
  for (const std::string& key : c.keys) keys.insert(Absolute(key, coll.dir.path));
  const ToolRun all = RunTool(kTool, args, coll.dir.path);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Keys(all.out), keys);
  std::multiset<std::string> split;
  for (unsigned shard = 1; shard <= 3; ++shard) {
    std::vector<std::string> sharded = args;
    sharded.insert(sharded.end(), {"--shard", std::to_string(shard) + "/3"});
    const ToolRun run = RunTool(kTool, sharded, coll.dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& key : Keys(run.out)) {
      EXPECT_TRUE(InShard(key, shard, 3)) << key;
      split.insert(key);
    }
  }
  EXPECT_EQ(split, keys);
}

INSTANTIATE_TEST_SUITE_P(
    Batch, KeysAcrossSpellings,
    ::testing::Values(
        Spelling{"Relative", {"coll"}, "", kNamed},
        Spelling{"Dotted", {"./coll"}, "", kNamed},
        Spelling{"Absolute", {"@/coll"}, "", kNamed},
        Spelling{"TrailingSlash", {"coll/"}, "", kNamed},
        Spelling{"UpAndBack", {"coll/sub/../../coll"}, "", kNamed},
        Spelling{"ThroughAnotherMountPoint", {"mnt/coll"}, "", kNamed},
        Spelling{"ThroughALinkOfAnotherName", {"alias"}, "", kNamed},
        Spelling{"RootGiven", {"--root", "coll", "coll"}, "", kBelow},
        Spelling{"RootThroughALinkFilesNot", {"--root", "mnt/coll", "./coll"}, "", kBelow},
        Spelling{"RootAndAFolderBelowIt", {"--root", "@/coll", "coll/sub", "coll/top.off"}, "", kBelow},
        Spelling{"ListUnderRootInEverySpelling",
                 {"--root", "coll"},
                 "coll/top.off\n./coll/sub/t.stl\n@/coll/sub/deep/n\xe9.ply\n",
                 kBelow},
        Spelling{"ListFolderUnderRoot", {"--root", "mnt/coll"}, "mnt/coll/sub\ncoll/top.off\n", kBelow},
        Spelling{"FilesAloneByTheirAbsolutePath",
                 {"coll/top.off", "./coll/sub/../sub/t.stl"},
                 "",
                 {"@/coll/top.off", "@/coll/sub/t.stl"}}),
    [](const ::testing::TestParamInfo<Spelling>& param) { return std::string(param.param.name); });

// A run resumed under another spelling skips what the first one did, and
// a merge of the two keeps each file once.
TEST(Batch, ResumeAndMergeMatchFilesByKey) {
  Collection coll;
  const fs::path& dir = coll.dir.path;
  const ToolRun first = RunTool(kTool, {"--batch", "--no-timing", "coll", "-o", "first.ndjson"}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(LineCount(dir / "first.ndjson"), 3u);
  const ToolRun resumed =
      RunTool(kTool, {"--batch", "--no-timing", (dir / "mnt/coll/").string(), "--resume=first.ndjson"}, dir);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "");
  const ToolRun again = RunTool(kTool, {"--batch", "--no-timing", "./alias", "-o", "again.ndjson"}, dir);
  ASSERT_EQ(again.status, 0) << again.err;
  const ToolRun merged = RunTool(kTool, {"--merge", "first.ndjson", "again.ndjson"}, dir);
  EXPECT_EQ(merged.status, 0) << merged.err;
  const std::vector<nlohmann::json> records = Records(merged.out);
  ASSERT_EQ(records.size(), 3u) << merged.err;
  // One record a file, in the byte order of its key; the later file's.
  EXPECT_EQ(KeyOfRecord(records[0]), "coll/sub/deep/n\xe9.ply");
  EXPECT_EQ(KeyOfRecord(records[1]), "coll/sub/t.stl");
  EXPECT_EQ(KeyOfRecord(records[2]), "coll/top.off");
  EXPECT_EQ(records[2]["input"]["path"], "./alias/top.off");
  EXPECT_NE(merged.err.find("3 files"), std::string::npos) << merged.err;
}

// The cache serves a record only under the key it was made with: the same
// path reached from another root is inspected again, then served as that.
TEST(Cache, ServesARecordUnderItsOwnKeyOnly) {
  Collection coll;
  const fs::path& dir = coll.dir.path;
  const std::vector<std::string> base{"--batch", "--no-timing", "--cache", "c.db"};
  const auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(kTool, args, dir);
  };
  AgeFiles(dir / "coll");  // files older than the cache's doubt
  ASSERT_EQ(run({"coll"}).status, 0);
  for (int round = 0; round < 2; ++round) {
    const ToolRun below = run({"coll/sub"});
    ASSERT_EQ(below.status, 0) << below.err;
    const std::vector<nlohmann::json> records = Records(below.out);
    ASSERT_EQ(records.size(), 2u);
    for (const nlohmann::json& record : records) {
      EXPECT_EQ(KeyOfRecord(record).rfind("sub/", 0), 0u) << record["input"];
      EXPECT_EQ(record.value("cached", false), round == 1) << record["input"];
    }
  }
}

struct BadRoot {
  const char* name;
  std::vector<std::string> args;  // after --batch
  std::string list;               // --files-from list, when not empty
  std::string said;
};

void PrintTo(const BadRoot& c, std::ostream* os) { *os << c.name; }

// A name longer than PATH_MAX, of names each short enough.
const std::string kLongName = [] {
  std::string name;
  while (name.size() <= 4096) name += "coll/../";
  return name + "coll";
}();

class RootRefused : public ::testing::TestWithParam<BadRoot> {};

// One line, exit 2, and nothing written: no record, no output file.
TEST_P(RootRefused, BeforeAnythingIsWritten) {
  const BadRoot& c = GetParam();
  Collection coll;
  std::vector<std::string> args{"--batch", "-o", "out.ndjson"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (!c.list.empty()) {
    WriteFile(coll.dir.path / "list", c.list);
    args.insert(args.end(), {"--files-from", "list"});
  }
  const ToolRun run = RunTool(kTool, args, coll.dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, c.said);
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(coll.dir.path / "out.ndjson"));
}

INSTANTIATE_TEST_SUITE_P(
    Batch, RootRefused,
    ::testing::Values(
        BadRoot{"NoSuchRoot", {"--root", "nowhere", "coll"}, "", "model-inspect: --root needs a folder, not nowhere\n"},
        BadRoot{"RootIsAFile", {"--root", "coll/top.off", "coll"}, "",
                "model-inspect: --root needs a folder, not coll/top.off\n"},
        BadRoot{"FolderAboveTheRoot", {"--root", "coll/sub", "coll"}, "",
                "model-inspect: 'coll' is not below --root 'coll/sub'\n"},
        BadRoot{"ListedPathOutside", {"--root", "coll/sub"}, "coll/sub/t.stl\ncoll/sub/../top.off\n",
                "model-inspect: 'coll/sub/../top.off' is not below --root 'coll/sub'\n"},
        BadRoot{"AbsoluteListedPathOutside", {"--root", "coll"}, "coll/top.off\n/etc/passwd\n",
                "model-inspect: '/etc/passwd' is not below --root 'coll'\n"},
        // An unset variable must not silently take the root away.
        BadRoot{"EmptyRoot", {"--root", "", "coll"}, "",
                "model-inspect: --root needs a folder, not \"\"; see model-inspect --help\n"},
        BadRoot{"EmptyList", {"--files-from", "", "coll"}, "",
                "model-inspect: --files-from needs a file name; see model-inspect --help\n"},
        BadRoot{"RootNameTooLong", {"--root", kLongName, "coll"}, "",
                "model-inspect: cannot use --root '" + kLongName + "': File name too long\n"}),
    [](const ::testing::TestParamInfo<BadRoot>& param) { return std::string(param.param.name); });

// A list that streams in cannot be read ahead: the run stops at the first
// path outside the root, exit 2, and says so.
TEST(Batch, StreamedListStopsAtAPathOutsideTheRoot) {
  Collection coll;
  const ToolRun run = RunTool("/bin/sh",
                              {"-c", "printf 'coll/top.off\\n/etc/passwd\\ncoll/sub/t.stl\\n' | '" + kTool +
                                         "' --batch --no-timing --root coll --files-from -"},
                              coll.dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "model-inspect: '/etc/passwd' is not below --root 'coll'; the run stopped there\n");
  const std::vector<nlohmann::json> records = Records(run.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["input"]["key"], "top.off");
}

// one/models/x.off and two/models/x.off: two folders of one name, each a
// root of its own without --root, so that their files would share keys.
struct TwoOfOneName {
  ScratchDir dir;
  TwoOfOneName() {
    for (const char* folder : {"one/models", "two/models"}) {
      fs::create_directories(dir.path / folder);
      fs::copy_file(Fixture("quad.off"), dir.path / folder / "x.off");
    }
    fs::create_directory_symlink("one/models", dir.path / "models");
  }
};

struct KeysAlike {
  const char* name;
  std::vector<std::string> args;  // after --batch
  std::string list;               // --files-from's lines, when not empty
  std::string earlier, later, key;  // as the refusal names them
};

void PrintTo(const KeysAlike& c, std::ostream* os) { *os << c.name; }

class KeysAlikeRefused : public ::testing::TestWithParam<KeysAlike> {};

// Inputs that would give two files one key are refused before anything
// is inspected or written: one line naming both and --root, exit 2.
TEST_P(KeysAlikeRefused, BeforeAnythingIsWritten) {
  const KeysAlike& c = GetParam();
  TwoOfOneName two;
  std::vector<std::string> args{"--batch", "-o", "out.ndjson"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (!c.list.empty()) {
    WriteFile(two.dir.path / "list", c.list);
    args.insert(args.end(), {"--files-from", "list"});
  }
  const ToolRun run = RunTool(kTool, args, two.dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "model-inspect: '" + c.earlier + "' and '" + c.later + "' would give two files one key (under '" +
                         c.key + "'): give --root a folder above both\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(two.dir.path / "out.ndjson"));
}

INSTANTIATE_TEST_SUITE_P(
    Batch, KeysAlikeRefused,
    ::testing::Values(
        KeysAlike{"TwoFoldersNamed", {"one/models", "two/models"}, "", "one/models", "two/models", "models"},
        KeysAlike{"TheSecondThroughALink", {"two/models", "models"}, "", "two/models", "models", "models"},
        KeysAlike{"OneNamedOneListed", {"one/models"}, "two/models\n", "one/models", "two/models", "models"},
        // The list is read ahead: a folder listed after a file in it too.
        KeysAlike{"BothListed", {}, "one/models/x.off\none/models\ntwo/models\n", "one/models", "two/models",
                  "models"}),
    [](const ::testing::TestParamInfo<KeysAlike>& param) { return std::string(param.param.name); });

// The same folder named twice, also through a link, and two folders of one
// name under a root above both, give every file a key of its own.
TEST(Batch, OneFolderTwiceOrTwoUnderARootAreNoClash) {
  TwoOfOneName two;
  const ToolRun same = RunTool(kTool, {"--batch", "--no-timing", "one/models", "models/"}, two.dir.path);
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(Keys(same.out), (std::multiset<std::string>{"models/x.off", "models/x.off"}));
  const ToolRun rooted =
      RunTool(kTool, {"--batch", "--no-timing", "--root", ".", "one/models", "two/models"}, two.dir.path);
  EXPECT_EQ(rooted.status, 0) << rooted.err;
  EXPECT_EQ(Keys(rooted.out), (std::multiset<std::string>{"one/models/x.off", "two/models/x.off"}));
}

// A list that streams in cannot be read ahead: the run stops at the first
// entry that keys files as an earlier input does, exit 2, and says so.
TEST(Batch, StreamedListStopsAtKeysAlike) {
  TwoOfOneName two;
  const ToolRun run = RunTool(
      "/bin/sh", {"-c", "printf 'one/models\\ntwo/models\\n' | '" + kTool + "' --batch --no-timing --files-from -"},
      two.dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "model-inspect: 'one/models' and 'two/models' would give two files one key (under 'models'): "
                     "give --root a folder above both; the run stopped there\n");
  EXPECT_EQ(Keys(run.out), (std::multiset<std::string>{"models/x.off"}));
}

struct Claim {
  const char* name;
  std::string folder, folderKey;  // claimed; "@" is the scratch folder's absolute path
  std::string path, key;          // the input asked about
  bool alike;
};

void PrintTo(const Claim& c, std::ostream* os) { *os << c.name; }

class FolderClaims : public ::testing::TestWithParam<Claim> {};

// A folder's key claims every key below it: an input there must be the
// place the folder's walk would reach by that key.
TEST_P(FolderClaims, AnInputBelowAClaimedKeyIsTheSamePlace) {
  const Claim& c = GetParam();
  TwoOfOneName two;
  KeyRoot root;
  ASSERT_TRUE(StartKeys("", root));
  root.workingFolder = two.dir.path.string();
  KeyClaims claims;
  ClaimFolder(claims, Absolute(c.folder, two.dir.path), c.folderKey);
  std::string other;
  EXPECT_EQ(KeyClaimedAlike(root, claims, Absolute(c.path, two.dir.path), Absolute(c.key, two.dir.path), other),
            c.alike);
  EXPECT_EQ(other, c.alike ? "" : Absolute(c.folder, two.dir.path));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, FolderClaims,
    ::testing::Values(
        Claim{"FileInTheFolder", "@/one/models", "models", "@/one/models/x.off", "models/x.off", true},
        Claim{"FileThroughALinkToIt", "@/one/models", "models", "@/models/x.off", "models/x.off", true},
        Claim{"FileElsewhere", "@/one/models", "models", "@/two/models/x.off", "models/x.off", false},
        Claim{"FileOfAnotherKey", "@/one/models", "models", "@/two/models/x.off", "modelsx/x.off", true},
        // "/" walked without a root keys its entries by their bare names.
        Claim{"FolderBelowTheTopFolder", "/", "", "@/two/models", "models", false},
        Claim{"FileAloneBelowTheTopFolder", "/", "", "@/two/models/x.off", "@/two/models/x.off", true}),
    [](const ::testing::TestParamInfo<Claim>& param) { return std::string(param.param.name); });

// Two runs over one collection, the second named as the first was not.
struct TwoRuns {
  const char* name;
  std::vector<std::string> first;   // after --batch; "@" is the scratch folder's absolute path
  std::vector<std::string> second;  // the same, started in `secondIn`
  std::string secondIn;             // below the scratch folder
  std::string list;                 // --files-from's lines for either; "@" as in args
  bool apart;                       // the runs keyed one path apart
  std::string said;                 // by the resumed run, when apart
  size_t merged;                    // records in the merge, when not apart
  const char* rooting = nullptr;    // the runs' key rootings, when they differ: the merge refuses them first
};

void PrintTo(const TwoRuns& c, std::ostream* os) { *os << c.name; }

class RunsKeyedApart : public ::testing::TestWithParam<TwoRuns> {};

// Runs that named the root apart keep one file under two keys: a resume
// or a merge of them refuses with one line, exit 2, nothing written; runs
// that keyed each path once go on.
TEST_P(RunsKeyedApart, RefuseToResumeOrMerge) {
  const TwoRuns& c = GetParam();
  Collection coll;
  const fs::path& dir = coll.dir.path;
  WriteFile(dir / "list", Absolute(c.list, dir));
  const auto args = [&](const std::vector<std::string>& given, const std::string& out) {
    std::vector<std::string> all{"--batch", "--no-timing", "-o", (dir / out).string()};
    for (const std::string& arg : given) all.push_back(arg == "list" ? (dir / "list").string() : Absolute(arg, dir));
    return all;
  };
  ASSERT_EQ(RunTool(kTool, args(c.first, "a.ndjson"), dir).status, 0);
  ASSERT_EQ(RunTool(kTool, args(c.second, "b.ndjson"), dir / c.secondIn).status, 0);
  const std::string before = ReadFile(dir / "a.ndjson");

  const ToolRun merged = RunTool(kTool, {"--merge", "a.ndjson", "b.ndjson"}, dir);
  std::vector<std::string> again = args(c.second, "a.ndjson");
  again.push_back("--resume");
  const ToolRun resumed = RunTool(kTool, again, dir / c.secondIn);
  if (c.rooting != nullptr) {
    EXPECT_EQ(merged.status, 2);
    EXPECT_EQ(merged.out, "");
    EXPECT_EQ(merged.err, std::string("model-inspect: line 1 of 'a.ndjson' and line 1 of 'b.ndjson' differ in "
                                      "input.key_rooting (") +
                              c.rooting + "): their records are not comparable; refusing to merge\n");
  }
  if (c.apart) {
    if (c.rooting == nullptr) {
      EXPECT_EQ(merged.status, 2);
      EXPECT_EQ(merged.out, "");
      EXPECT_EQ(merged.err, "model-inspect: 'a.ndjson' and 'b.ndjson' record one path under different keys: the runs "
                            "named the collection's root apart (name it the same way: the same folder, or the same "
                            "--root); refusing to merge\n");
    }
    EXPECT_EQ(resumed.status, 2);
    EXPECT_EQ(resumed.err, Absolute(c.said, dir));
    EXPECT_EQ(ReadFile(dir / "a.ndjson"), before);
  } else {
    if (c.rooting == nullptr) {
      EXPECT_EQ(merged.status, 0) << merged.err;
      EXPECT_EQ(Records(merged.out).size(), c.merged);
    }
    EXPECT_EQ(resumed.status, 0) << resumed.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, RunsKeyedApart,
    ::testing::Values(
        TwoRuns{"FolderWalkedThenListedUnderIt", {"coll"}, {"--root", "coll", "--files-from", "list"}, "",
                "coll/top.off\ncoll/sub/t.stl\n", true,
                "model-inspect: the run resumed recorded 'coll/top.off' under another key than this run's 'top.off': "
                "the two runs named the collection's root apart (name it as that run did: the same folder, or the "
                "same --root); the run stopped there\n",
                0, "\"folder\" and \"root\""},
        // Both below a root, named at two depths.
        TwoRuns{"RootsAtTwoDepths", {"--root", ".", "--files-from", "list"}, {"--root", "coll", "--files-from", "list"},
                "", "coll/top.off\n", true,
                "model-inspect: the run resumed recorded 'coll/top.off' under another key than this run's 'top.off': "
                "the two runs named the collection's root apart (name it as that run did: the same folder, or the "
                "same --root); the run stopped there\n",
                0},
        TwoRuns{"AbsolutePathAloneThenUnderARoot", {"@/coll/top.off"}, {"--root", "@/coll", "--files-from", "list"},
                "", "@/coll/top.off\n", true,
                "model-inspect: the run resumed recorded '@/coll/top.off' under another key than this run's "
                "'top.off': the two runs named the collection's root apart (name it as that run did: the same "
                "folder, or the same --root); the run stopped there\n",
                0, "\"absolute\" and \"root\""},
        // The same relative path from two folders may name two files.
        TwoRuns{"RelativePathsAloneFromTwoFolders", {"coll/top.off"}, {"coll/top.off"}, "mnt", "", false, "", 2},
        // Keys alike, made two ways: a resume takes them, a merge does not.
        TwoRuns{"OneRootNamedTwoWays", {"coll"}, {"--root", ".", "--files-from", "list"}, "", "coll/top.off\n", false,
                "", 3, "\"folder\" and \"root\""}),
    [](const ::testing::TestParamInfo<TwoRuns>& param) { return std::string(param.param.name); });

}  // namespace
