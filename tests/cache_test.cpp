// The batch cache: a record is served again only while the model and every
// file its import read are as they were, and the cache survives what runs
// do to it (two at once, a kill, a damaged file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch_check.h"
#include "cache/cache.h"
#include "cache/place.h"
#include "import.h"
#include "preview/preview.h"
#include "record_check.h"
#include "run_tool.h"
#include "paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kTool = TOOL_PATH;

// A triangle in an OBJ whose material library names a texture that is
// there and one that is not; a glTF whose vertices are in a buffer file.
void WriteTree(const fs::path& tree) {
  fs::create_directories(tree);
  WriteFile(tree / "model.obj", "mtllib model.mtl\nusemtl paint\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(tree / "model.mtl", "newmtl paint\nKd 1 0 0\nmap_Kd wood.png\nmap_Ks gone.png\n");
  WriteFile(tree / "wood.png", "png1");
  const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  WriteFile(tree / "scene.bin", std::string(reinterpret_cast<const char*>(positions), sizeof positions));
  WriteFile(tree / "scene.gltf", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],
"nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],
"buffers":[{"uri":"scene.bin","byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})");
}

std::vector<std::string> BatchArgs(std::vector<std::string> extra, const std::vector<std::string>& paths) {
  std::vector<std::string> args{"--batch", "--no-timing", "-j", "2", "--cache", "cache.db"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// Record by path; `cached` tells which were served from the cache.
std::map<std::string, json> ByPath(const std::string& ndjson, std::map<std::string, bool>* cached = nullptr) {
  std::map<std::string, json> records;
  for (json record : Records(ndjson)) {
    const std::string path = record["input"]["path"];
    if (cached != nullptr) (*cached)[path] = record.value("cached", false);
    record.erase("cached");
    records[path] = record;
  }
  return records;
}

void SetCacheVersion(const fs::path& file, const char* version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql = std::string("UPDATE meta SET value = '") + version + "' WHERE key = 'version'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

struct Change {
  const char* name;
  std::function<void(const fs::path& dir)> apply;
  std::vector<std::string> options;  // of the second run
  bool objServed;
  bool gltfServed;
};

const Change kChanges[] = {
    {"Unchanged", [](const fs::path&) {}, {}, true, true},
    {"ModelChanged", [](const fs::path& d) { WriteFile(d / "t/model.obj", ReadFile(d / "t/model.obj") + "v 2 2 2\n"); },
     {}, false, true},
    // The same size, so that only the content can tell.
    {"MaterialLibraryChanged",
     [](const fs::path& d) { WriteFile(d / "t/model.mtl", "newmtl paint\nKd 0 1 0\nmap_Kd wood.png\nmap_Ks gone.png\n"); },
     {}, false, true},
    {"BufferChanged",
     [](const fs::path& d) {
       const float positions[9] = {0, 0, 0, 2, 0, 0, 0, 2, 0};
       WriteFile(d / "t/scene.bin", std::string(reinterpret_cast<const char*>(positions), sizeof positions));
     },
     {}, true, false},
    {"FoundTextureChanged", [](const fs::path& d) { WriteFile(d / "t/wood.png", "png2"); }, {}, false, true},
    {"MissingTextureAppears", [](const fs::path& d) { WriteFile(d / "t/gone.png", "png3"); }, {}, false, true},
    {"SameContentNewTime",
     [](const fs::path& d) {
       for (const char* name : {"model.obj", "model.mtl", "wood.png", "scene.gltf", "scene.bin"})
         fs::last_write_time(d / "t" / name, fs::file_time_type::clock::now());
     },
     {}, true, true},
    {"OtherPostProcessing", [](const fs::path&) {}, {"--pp", "fast"}, false, false},
    {"Confined", [](const fs::path&) {}, {"--confine", "t"}, false, false},
    {"PreviewsAsked", [](const fs::path& d) { fs::create_directory(d / "pictures"); }, {"--previews", "pictures"}, false, false},
    {"NewToolVersion", [](const fs::path& d) { SetCacheVersion(d / "cache.db", "model-inspect 0.9.0; library 5.0.0"); },
     {}, false, false},
#if !defined(MODEL_INSPECT_TEST_SANITIZED)  // address space limits break the sanitizer
    // Made under the default memory limit, which may have been what made it
    // ok; and under a limit, which a cache made before workers had one by
    // default did not have.
    {"MemoryLimitAsked", [](const fs::path&) {}, {"--max-memory", "512"}, false, false},
    {"NoMemoryLimit", [](const fs::path&) {}, {"--max-memory", "0"}, false, false},
#endif
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class CacheChanges : public testing::TestWithParam<Change> {};

// A first run fills the cache; after the change, a second serves what is
// unchanged, equal to the first run's record but for the marker, and
// inspects the rest.
TEST_P(CacheChanges, ServesOnlyWhatIsUnchanged) {
  const Change& change = GetParam();
  ScratchDir dir;
  WriteTree(dir.path / "t");
  AgeFiles(dir.path / "t");
  const std::vector<std::string> models{"t/model.obj", "t/scene.gltf"};
  const ToolRun first = RunTool(kTool, BatchArgs({}, models), dir.path);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("; 0 cached, 2 inspected\n"), std::string::npos) << first.err;
  change.apply(dir.path);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // as AgeFiles
  const ToolRun second = RunTool(kTool, BatchArgs(change.options, models), dir.path);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(ValidRecords(second.out));
  std::map<std::string, bool> cached;
  const auto before = ByPath(first.out);
  const auto after = ByPath(second.out, &cached);
  EXPECT_EQ(cached["t/model.obj"], change.objServed);
  EXPECT_EQ(cached["t/scene.gltf"], change.gltfServed);
  for (const std::string& path : models)
    if (cached[path]) {
      EXPECT_EQ(after.at(path), before.at(path)) << path;
    }
  const int served = change.objServed + change.gltfServed;
  EXPECT_NE(second.err.find("; " + std::to_string(served) + " cached, " + std::to_string(2 - served) + " inspected\n"),
            std::string::npos)
      << second.err;
  if (std::string(change.name) == "NewToolVersion") {
    EXPECT_NE(second.err.find("model-inspect: cache 'cache.db' set aside as 'cache.db.set-aside-"), std::string::npos)
        << second.err;
  }
  // What the second run inspected, the third serves.
  const ToolRun third = RunTool(kTool, BatchArgs(change.options, models), dir.path);
  EXPECT_NE(third.err.find("; 2 cached, 0 inspected\n"), std::string::npos) << third.err;
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheChanges, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<Change>& row) { return row.param.name; });

// A served record is the stored line, byte for byte, but for the marker
// and the lookup's seconds beside the inspection's, and follows the schema.
TEST(Cache, ServedRecordIsTheStoredBytesButMarkerAndLookupSeconds) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  AgeFiles(dir.path / "t");
  const std::vector<std::string> args{"--batch", "--cache", "cache.db", "t/scene.gltf"};
  const ToolRun first = RunTool(kTool, args, dir.path);
  const ToolRun second = RunTool(kTool, args, dir.path);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(ValidRecords(second.out));
  const size_t seconds = first.out.rfind(",\"seconds\":{");
  ASSERT_NE(seconds, std::string::npos);
  // {"import":I,"total":T}}\n: the inspection's seconds, then the lookup's.
  const std::string inspection = first.out.substr(seconds, first.out.size() - 3 - seconds);
  const std::string served = first.out.substr(0, seconds) + ",\"cached\":true" + inspection + ",\"lookup\":";
  EXPECT_EQ(second.out.substr(0, served.size()), served);
  EXPECT_EQ(second.out.substr(second.out.size() - 3), "}}\n");
  const json lookup = json::parse(second.out)["seconds"]["lookup"];
  EXPECT_TRUE(lookup.is_number() && lookup.get<double>() >= 0) << second.out;
}

// A tree of `count` copies of the OBJ and its material, aged.
std::vector<std::string> WriteCopies(const fs::path& dir, int count) {
  WriteTree(dir / "t");
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::string name = "t/copy" + std::to_string(1000 + i) + ".obj";
    fs::copy_file(dir / "t/model.obj", dir / name);
    paths.push_back(name);
  }
  AgeFiles(dir / "t");
  return paths;
}

// What a run without the cache says of every file, for comparison.
std::map<std::string, json> Reference(const fs::path& dir) {
  const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "t"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  return ByPath(run.out);
}

// Runs that begin at once find the new cache half set up by one another:
// none may take it for a foreign file or set it aside.
TEST(Cache, RunsAtOnceAllFinishWithTheRightRecords) {
  ScratchDir dir;
  WriteCopies(dir.path, 60);
  const auto reference = Reference(dir.path);
  StartedTool runs[4];
  for (StartedTool& started : runs) StartTool(started, kTool, BatchArgs({}, {"t"}), dir.path);
  for (StartedTool& started : runs) {
    const ToolRun run = WaitTool(started);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("set aside"), std::string::npos) << run.err;
    EXPECT_EQ(ByPath(run.out).size(), reference.size());
    EXPECT_TRUE(ByPath(run.out) == reference);
  }
  const ToolRun third = RunTool(kTool, BatchArgs({}, {"t"}), dir.path);
  EXPECT_EQ(ByPath(third.out), reference);
  EXPECT_NE(third.err.find("; 62 cached, 0 inspected\n"), std::string::npos) << third.err;
}

// A script may run the tool under flock(1) on the cache's folder, which the
// runs also lock a moment to set a new cache up: a run goes on without that
// lock rather than wait for the script that started it.
TEST(Cache, FolderLockedByTheRunsScriptHoldsNoRunUp) {
  ScratchDir dir;
  WriteCopies(dir.path, 3);
  const int held = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunOptions options;
  options.timeoutSeconds = 120;  // a run that waits for the lock is killed then
  const ToolRun first = RunTool(kTool, BatchArgs({}, {"t"}), dir.path, options);
  const ToolRun again = RunTool(kTool, BatchArgs({}, {"t"}), dir.path, options);
  close(held);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("; 0 cached, 5 inspected\n"), std::string::npos) << first.err;
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("; 5 cached, 0 inspected\n"), std::string::npos) << again.err;
}

TEST(Cache, KilledRunLeavesOnlyWholeRecords) {
  ScratchDir dir;
  WriteCopies(dir.path, 600);
  const auto reference = Reference(dir.path);
  RunOptions options;
  options.processGroup = true;
  options.stdoutPath = (dir.path / "partial.ndjson").string();
  StartedTool killed;
  StartTool(killed, kTool, BatchArgs({"-j", "1"}, {"t"}), dir.path, options);
  // Past the first write of the cache, well before the end.
  ASSERT_TRUE(Eventually([&] { return LineCount(dir.path / "partial.ndjson") >= 300; }, kPatience));
  kill(-killed.pid, SIGKILL);
  const ToolRun gone = WaitTool(killed);
  EXPECT_EQ(gone.status, 128 + SIGKILL);
  const ToolRun next = RunTool(kTool, BatchArgs({}, {"t"}), dir.path);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err.find("set aside"), std::string::npos) << next.err;
  std::map<std::string, bool> cached;
  EXPECT_EQ(ByPath(next.out, &cached), reference);
  // 300 records take more than one write of the cache (256 records or half a second).
  const auto served = std::count_if(cached.begin(), cached.end(), [](const auto& entry) { return entry.second; });
  EXPECT_GT(served, 0);
  EXPECT_LT(served, 602);
}

// Records served while earlier files wait for the one worker pile up
// behind them; the files still get their worker and every record comes.
TEST(Cache, ManyServedBehindFilesThatWaitForAWorker) {
  ScratchDir dir;
  WriteCopies(dir.path, 1100);
  ASSERT_EQ(RunTool(kTool, BatchArgs({}, {"t"}), dir.path).status, 0);
  for (const char* name : {"t/copy1000.obj", "t/copy1001.obj"})
    WriteFile(dir.path / name, ReadFile(dir.path / name) + "v 3 3 3\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RunOptions options;
  options.timeoutSeconds = 50;  // a run that stalls waits out its 60 s poll
  const ToolRun run = RunTool(kTool, BatchArgs({"-j", "1"}, {"t"}), dir.path, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Records(run.out).size(), 1102u);
  EXPECT_NE(run.err.find("; 1100 cached, 2 inspected\n"), std::string::npos) << run.err;
}

struct Damage {
  const char* name;
  std::function<void(const fs::path& cache)> apply;
  bool ours = true;  // still this tool's cache, damaged; else the file is someone else's
};

const Damage kDamages[] = {
    {"NotADatabase", [](const fs::path& cache) { WriteFile(cache, std::string(5000, 'x')); }, false},
    {"Truncated",
     [](const fs::path& cache) {
       const std::string whole = ReadFile(cache);
       WriteFile(cache, whole.substr(0, whole.size() / 2));
     }},
    {"OtherProgramsDatabase",
     [](const fs::path& cache) {
       fs::remove(cache);
       sqlite3* db = nullptr;
       sqlite3_open(cache.c_str(), &db);
       sqlite3_exec(db, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine')", nullptr, nullptr, nullptr);
       sqlite3_close(db);
     },
     false},
    {"PageOverwritten",
     [](const fs::path& cache) {
       std::string whole = ReadFile(cache);
       for (size_t i = 4096; i < whole.size(); i += 7) whole[i] = static_cast<char>(0xa5);
       WriteFile(cache, whole);
     }},
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class CacheDamage : public testing::TestWithParam<Damage> {};

// A damaged cache is set aside, as it was, with one line; the run inspects
// every file and starts a new cache. A file that is not this tool's cache
// is refused and left as it is.
TEST_P(CacheDamage, IsSetAsideAndTheRunGoesOn) {
  ScratchDir dir;
  WriteCopies(dir.path, 40);
  const auto reference = Reference(dir.path);
  ASSERT_EQ(RunTool(kTool, BatchArgs({}, {"t"}), dir.path).status, 0);
  GetParam().apply(dir.path / "cache.db");
  const std::string damaged = ReadFile(dir.path / "cache.db");
  const ToolRun run = RunTool(kTool, BatchArgs({}, {"t"}), dir.path);
  if (!GetParam().ours) {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "model-inspect: 'cache.db' is not a cache of this tool; refusing to use it as --cache (name "
                       "a new file, or one of this tool's caches)\n");
    EXPECT_EQ(ReadFile(dir.path / "cache.db"), damaged);
    return;
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ByPath(run.out), reference);
  EXPECT_NE(run.err.find("; 0 cached, 42 inspected\n"), std::string::npos) << run.err;
  ASSERT_NE(run.err.find("model-inspect: cache 'cache.db' set aside as '"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;  // that line and the summary
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path))
    if (entry.path().filename().string().rfind("cache.db.set-aside-", 0) == 0 &&
        entry.path().string().find("-wal") == std::string::npos)
      aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), damaged);
  const ToolRun again = RunTool(kTool, BatchArgs({}, {"t"}), dir.path);
  EXPECT_NE(again.err.find("; 42 cached, 0 inspected\n"), std::string::npos) << again.err;
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheDamage, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& row) { return row.param.name; });

// A served record's picture is still there; one that is gone is drawn again.
TEST(Cache, PictureGoneIsDrawnAgain) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  fs::create_directory(dir.path / "pictures");
  AgeFiles(dir.path / "t");
  const std::vector<std::string> args = BatchArgs({"--previews", "pictures"}, {"t/model.obj", "t/scene.gltf"});
  const ToolRun first = RunTool(kTool, args, dir.path);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string picture = ByPath(first.out).at("t/model.obj")["preview"];
  fs::remove(dir.path / "pictures" / picture);
  const ToolRun second = RunTool(kTool, args, dir.path);
  std::map<std::string, bool> cached;
  EXPECT_EQ(ByPath(second.out, &cached), ByPath(first.out));
  EXPECT_FALSE(cached["t/model.obj"]);
  EXPECT_TRUE(cached["t/scene.gltf"]);
  EXPECT_TRUE(fs::exists(dir.path / "pictures" / picture));
}

// A picture drawn over by another run (another size, another content behind
// the same path) is no longer the record's: the file is inspected and its
// picture drawn again.
TEST(Cache, PictureDrawnOverIsDrawnAgain) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  fs::create_directory(dir.path / "pictures");
  AgeFiles(dir.path / "t");
  const std::vector<std::string> args = BatchArgs({"--previews", "pictures"}, {"t/model.obj"});
  const ToolRun first = RunTool(kTool, args, dir.path);
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path picture = dir.path / "pictures" / ByPath(first.out).at("t/model.obj")["preview"].get<std::string>();
  const std::string drawn = ReadFile(picture);
  const ToolRun other = RunTool(kTool, {"--batch", "--previews", "pictures", "--preview-size", "64", "t/model.obj"},
                                dir.path);
  ASSERT_EQ(other.status, 0) << other.err;
  ASSERT_NE(ReadFile(picture), drawn);
  const ToolRun second = RunTool(kTool, args, dir.path);
  EXPECT_NE(second.err.find("; 0 cached, 1 inspected\n"), std::string::npos) << second.err;
  EXPECT_EQ(ReadFile(picture), drawn);
  const ToolRun third = RunTool(kTool, args, dir.path);
  EXPECT_NE(third.err.find("; 1 cached, 0 inspected\n"), std::string::npos) << third.err;
}

// A picture that could not be written is the moment's: that record is
// not kept, and once the picture can be written it is.
TEST(Cache, RecordWithoutItsPictureIsNotKept) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  AgeFiles(dir.path / "t");
  const fs::path blocked = dir.path / "pictures" / PreviewFileName(PathHash("t/model.obj"));
  fs::create_directories(blocked);  // a folder where the picture goes: it cannot be renamed into place
  WriteFile(blocked / "x", "");
  const std::vector<std::string> args = BatchArgs({"--previews", "pictures"}, {"t/model.obj"});
  const ToolRun first = RunTool(kTool, args, dir.path);
  ASSERT_NE(first.out.find("\"PREVIEW_NOT_WRITTEN\""), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("; 1 picture not written\n"), std::string::npos) << first.err;
  const ToolRun second = RunTool(kTool, args, dir.path);
  EXPECT_NE(second.err.find("; 0 cached, 1 inspected; 1 picture not written\n"), std::string::npos) << second.err;
  fs::remove_all(blocked);
  const ToolRun third = RunTool(kTool, args, dir.path);
  EXPECT_EQ(third.out.find("PREVIEW_NOT_WRITTEN"), std::string::npos);
  const ToolRun fourth = RunTool(kTool, args, dir.path);
  EXPECT_NE(fourth.err.find("; 1 cached, 0 inspected\n"), std::string::npos) << fourth.err;
}

// ok and import_error are the file's and served again; a timeout is the
// moment's and is inspected again.
TEST(Cache, KeepsOnlyWhatTheFileDecided) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  WriteFile(dir.path / "t/broken.obj", "");
  WriteStalledObj(dir.path / "t/hang.obj");
  AgeFiles(dir.path / "t");
  const std::vector<std::string> args = BatchArgs({"--timeout", kTimeLimit, "--fail-on", "never"}, {"t"});
  const ToolRun first = RunTool(kTool, args, dir.path);
  const ToolRun second = RunTool(kTool, args, dir.path);
  std::map<std::string, bool> cached;
  const auto records = ByPath(second.out, &cached);
  EXPECT_EQ(records.at("t/broken.obj")["status"], "import_error");
  EXPECT_TRUE(cached["t/broken.obj"]);
  EXPECT_EQ(records.at("t/hang.obj")["status"], "timeout");
  EXPECT_FALSE(cached["t/hang.obj"]);
  EXPECT_TRUE(cached["t/model.obj"]);
  EXPECT_EQ(records, ByPath(first.out));
}

// A cache this user may not write (root's, mode 444, in a folder anyone may
// write) is left as it is: not renamed away, no files of this user beside it.
TEST(Cache, CacheOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ScratchDir dir;
  fs::permissions(dir.path, fs::perms::all);
  WriteTree(dir.path / "t");
  AgeFiles(dir.path / "t");
  ASSERT_EQ(RunTool(kTool, BatchArgs({}, {"t/model.obj"}), dir.path).status, 0);
  fs::permissions(dir.path / "cache.db", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string shared = ReadFile(dir.path / "cache.db");
  RunOptions nobody;
  nobody.user = kNobody;
  // The tool copied where nobody may run it: the build tree may be in a
  // folder only its owner can enter.
  const ToolRun run = RunTool(CopyTool(dir.path), BatchArgs({}, {"t/model.obj"}), dir.path, nobody);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.rfind("model-inspect: cannot use cache 'cache.db': Permission denied (this user may not write "
                          "it); the run goes on without it\n", 0), 0u) << run.err;
  EXPECT_EQ(ReadFile(dir.path / "cache.db"), shared);
  size_t cacheFiles = 0;  // the cache, and no log, shared memory or set-aside copy of it
  for (const auto& entry : fs::directory_iterator(dir.path))
    if (entry.path().filename().string().rfind("cache.db", 0) == 0) ++cacheFiles;
  EXPECT_EQ(cacheFiles, 1u);
}

// An import that ran out of memory under the machine's own limit (ulimit
// -v, not --max-memory) is the machine's: not kept, so a run with room
// inspects the file again.
TEST(Cache, AllocationFailureIsNotKept) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  ScratchDir dir;
  fs::create_directory(dir.path / "t");
  std::string big;
  for (int i = 0; i < 160000; ++i) big += "v " + std::to_string(i % 997) + ".5 " + std::to_string(i % 991) + " 1\n";
  for (int i = 1; i + 2 <= 160000; i += 3)
    big += "f " + std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(i + 2) + "\n";
  WriteFile(dir.path / "t/big.obj", big);
  AgeFiles(dir.path / "t");
  RunOptions cramped;
  cramped.addressSpaceLimit = rlim_t{100} << 20;
  const ToolRun first = RunTool(kTool, BatchArgs({"-j", "1", "--fail-on", "never"}, {"t/big.obj"}), dir.path, cramped);
  const auto failed = ByPath(first.out);
  ASSERT_EQ(failed.count("t/big.obj"), 1u) << first.err;
  ASSERT_EQ(failed.at("t/big.obj")["error"], "std::bad_alloc") << "the limit left room enough here";
  const ToolRun roomy = RunTool(kTool, BatchArgs({}, {"t/big.obj"}), dir.path);
  EXPECT_NE(roomy.err.find("; 0 cached, 1 inspected\n"), std::string::npos) << roomy.err;
  EXPECT_EQ(ByPath(roomy.out).at("t/big.obj")["status"], "ok");
}

// Under --confine, where a file leads is part of its state: a material
// library whose link is repointed out of the folder, with the same content,
// is a change, and the record served is a fresh run's.
TEST(Cache, LinkRepointedOutOfTheConfinedFolderIsAChange) {
  ScratchDir dir;
  fs::create_directories(dir.path / "jail/real");
  fs::create_directory(dir.path / "outside");
  WriteFile(dir.path / "jail/model.obj", "mtllib cube.mtl\nusemtl paint\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  for (const char* folder : {"jail/real", "outside"}) WriteFile(dir.path / folder / "cube.mtl", "newmtl paint\nKd 1 0 0\n");
  fs::create_symlink("real/cube.mtl", dir.path / "jail/cube.mtl");
  AgeFiles(dir.path / "jail");
  const std::vector<std::string> args = BatchArgs({"--confine", "jail"}, {"jail/model.obj"});
  const ToolRun first = RunTool(kTool, args, dir.path);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.find("PATH_OUTSIDE_CONFINE"), std::string::npos);
  fs::remove(dir.path / "jail/cube.mtl");
  fs::create_symlink("../outside/cube.mtl", dir.path / "jail/cube.mtl");
  const ToolRun second = RunTool(kTool, args, dir.path);
  EXPECT_NE(second.err.find("; 0 cached, 1 inspected\n"), std::string::npos) << second.err;
  std::vector<std::string> uncached = args;
  uncached.erase(uncached.begin() + 4, uncached.begin() + 6);  // no --cache
  EXPECT_EQ(ByPath(second.out), ByPath(RunTool(kTool, uncached, dir.path).out));
  EXPECT_NE(second.out.find("PATH_OUTSIDE_CONFINE"), std::string::npos) << second.out;
}

// A file replaced between its stat and its hash gives no hash, so that no
// state is stored with another content's hash.
TEST(Cache, HashOfAFileReplacedSinceItsStateIsRefused) {
  ScratchDir dir;
  const fs::path file = dir.path / "model.obj";
  WriteFile(file, "one");
  FileState stated;
  ASSERT_TRUE(ReadFileState(file.string(), false, stated));
  WriteFile(dir.path / "new", "two");
  fs::rename(dir.path / "new", file);
  EXPECT_EQ(HashFile(file.string(), &stated), "");
  FileState now;
  ASSERT_TRUE(ReadFileState(file.string(), true, now));
  EXPECT_EQ(now.hash, HashFile(file.string()));
  EXPECT_EQ(now.hash.size(), 32u);
}

// Files dated in the future (touch -d '+1 hour') are kept too, their
// content deciding each time.
TEST(Cache, FutureDatedFilesAreKept) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path / "t")) fs::last_write_time(entry.path(), future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // as AgeFiles
  const std::vector<std::string> args = BatchArgs({}, {"t/model.obj", "t/scene.gltf"});
  const ToolRun first = RunTool(kTool, args, dir.path);
  ASSERT_EQ(first.status, 0) << first.err;
  for (int run = 0; run < 2; ++run) {
    const ToolRun again = RunTool(kTool, args, dir.path);
    EXPECT_NE(again.err.find("; 2 cached, 0 inspected\n"), std::string::npos) << again.err;
    EXPECT_EQ(ByPath(again.out), ByPath(first.out));
  }
}

TEST(Cache, PruneRemovesTheRecordsOfModelsThatAreGone) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  AgeFiles(dir.path / "t");
  ASSERT_EQ(RunTool(kTool, BatchArgs({}, {"t"}), dir.path).status, 0);
  fs::remove(dir.path / "t/scene.gltf");
  const ToolRun prune = RunTool(kTool, {"--cache", "cache.db", "--cache-prune"}, dir.path);
  EXPECT_EQ(prune.status, 0) << prune.err;
  EXPECT_EQ(prune.out, "1 of 2 cached records pruned: their model is gone\n");
  // Pruned from anywhere: the cache knows where its models are.
  const ToolRun elsewhere = RunTool(kTool, {"--cache", (dir.path / "cache.db").string(), "--cache-prune"}, "/");
  EXPECT_EQ(elsewhere.out, "0 of 1 cached records pruned: their model is gone\n");
  const ToolRun run = RunTool(kTool, BatchArgs({}, {"t"}), dir.path);
  EXPECT_NE(run.err.find("; 1 cached, 0 inspected\n"), std::string::npos) << run.err;
}

// Pruning keeps a cache as it is: one of another version is refused, not
// set aside for a new one, and a cache that is not there is not made.
TEST(Cache, PruneRefusesWhatItCannotKeep) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  AgeFiles(dir.path / "t");
  ASSERT_EQ(RunTool(kTool, BatchArgs({}, {"t"}), dir.path).status, 0);
  SetCacheVersion(dir.path / "cache.db", "model-inspect 0.9.0; library 5.0.0");
  const std::string before = ReadFile(dir.path / "cache.db");
  const ToolRun foreign = RunTool(kTool, {"--cache", "cache.db", "--cache-prune"}, dir.path);
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(foreign.err,
            "model-inspect: cache 'cache.db' is not pruned: made by model-inspect 0.9.0; library 5.0.0; it is left as "
            "it is\n");
  EXPECT_EQ(ReadFile(dir.path / "cache.db"), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find("set-aside") != n.npos; }), 0);
  const ToolRun missing = RunTool(kTool, {"--cache", "none.db", "--cache-prune"}, dir.path);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "model-inspect: cannot prune cache 'none.db': No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir.path / "none.db"));
}

// A collection moved elsewhere (another mount, another folder) is served
// where it is now, the same records a fresh run there gives: paths,
// "files" and a library message naming a file it looked for spelled as
// there.
TEST(Cache, MovedCollectionIsServedAsAFreshRunThere) {
  ScratchDir dir;
  WriteTree(dir.path / "a/coll");
  WriteFile(dir.path / "a/coll/lost.obj", "mtllib nothere.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  AgeFiles(dir.path / "a");
  ASSERT_EQ(RunTool(kTool, BatchArgs({}, {"a/coll"}), dir.path).status, 0);
  fs::create_directories(dir.path / "b/mnt");
  fs::rename(dir.path / "a/coll", dir.path / "b/mnt/coll");
  const std::string there = (dir.path / "b/mnt/coll").string();
  const ToolRun fresh = RunTool(kTool, {"--batch", "--no-timing", there}, dir.path);
  for (int round = 0; round < 2; ++round) {
    const ToolRun moved = RunTool(kTool, BatchArgs({}, {there}), dir.path);
    ASSERT_EQ(moved.status, 0) << moved.err;
    std::map<std::string, bool> cached;
    EXPECT_EQ(ByPath(moved.out, &cached), ByPath(fresh.out));
    EXPECT_TRUE(cached[there + "/model.obj"]);
    EXPECT_TRUE(cached[there + "/scene.gltf"]);
    // Its message named a/coll/lost.mtl; now b/mnt/coll/lost.mtl.
    EXPECT_TRUE(cached[there + "/lost.obj"]);
  }
}

// Models whose import looks for files that are not there: an SMD model
// (the library looks for its animation list), an OBJ whose material
// library names a texture that is there and one that is not, an OBJ whose
// material library is missing, and a glTF whose buffer file is missing. For a file it cannot open, the library
// tries paths made of the model's whole path, the place where the
// collection begins included.
void WriteSearchedTree(const fs::path& tree) {
  fs::create_directories(tree / "SMD");
  WriteFile(tree / "SMD/tri.smd",
            "version 1\nnodes\n0 \"root\" -1\nend\nskeleton\ntime 0\n0 0 0 0 0 0 0\nend\ntriangles\nmat.bmp\n"
            "0 0 0 0 0 0 1 0 0\n0 1 0 0 0 0 1 1 0\n0 0 1 0 0 0 1 0 1\nend\n");
  fs::create_directories(tree / "obj");
  WriteFile(tree / "obj/m.obj", "mtllib m.mtl\nusemtl p\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  WriteFile(tree / "obj/m.mtl", "newmtl p\nKd 1 0 0\nmap_Kd wood.png\nmap_Ks ../gone.png\n");
  WriteFile(tree / "obj/wood.png", "png1");
  // Its material library is missing: the library's message names the path
  // it made of the model's.
  WriteFile(tree / "obj/lost.obj", "mtllib nothere.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  fs::create_directories(tree / "gl");
  WriteFile(tree / "gl/s.gltf", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],
"nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],
"buffers":[{"uri":"s.bin","byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})");
}

// The record lines of a run, sorted, without the cache's marker.
std::vector<std::string> PlainLines(const std::string& ndjson) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = ndjson.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = ndjson.substr(at, end - at);
    const size_t marker = line.find(",\"cached\":true");
    if (marker != std::string::npos) line.erase(marker, 14);
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A walk of `place` (a collection named alone, keyed below its folder, or
// with --root), with the cache of `dir`.
std::vector<std::string> WalkArgs(const std::string& place, bool rooted, bool cached) {
  std::vector<std::string> args{"--batch", "--no-timing", "-j", "2"};
  if (cached) args.insert(args.end(), {"--cache", "cache.db"});
  if (rooted) args.insert(args.end(), {"--root", place});
  args.push_back(place);
  return args;
}

// The collection and its cache copied to another place (deeper, shallower,
// relative, under another name): the records served there are byte for
// byte those of a fresh run there, the library's searches for the files
// it could not open made from there, and served again as such. A model
// whose material names a texture by its absolute path, in the old place,
// names it there still: it is inspected again.
TEST(Cache, RecordServedElsewhereIsAFreshRunThere) {
  struct Move {
    const char* name;
    std::string from, to;  // "" + a relative path, or the scratch folder's absolute one
    bool absoluteFrom, absoluteTo, rooted;
  };
  const Move moves[] = {
      {"DeeperMount", "srv/nodeA/coll", "mnt/x/y/z/nodeD/coll", true, true, false},
      {"ShallowerMount", "srv/nodeA/deep/coll", "n/coll", true, true, false},
      {"RelativeToAbsolute", "coll", "far/away/coll", false, true, false},
      {"AbsoluteToRelative", "srv/nodeA/coll", "coll", true, false, false},
      {"RenamedUnderARoot", "srv/nodeA/coll", "srv/nodeD/more/coll2", true, true, true},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    ScratchDir dir;
    const std::string from = move.absoluteFrom ? (dir.path / move.from).string() : move.from;
    const std::string to = move.absoluteTo ? (dir.path / move.to).string() : move.to;
    WriteSearchedTree(dir.path / move.from);
    const std::string absolute = (dir.path / move.from / "obj/wood.png").string();
    fs::create_directories(dir.path / move.from / "abs");
    WriteFile(dir.path / move.from / "abs/a.obj", "mtllib a.mtl\nusemtl q\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    WriteFile(dir.path / move.from / "abs/a.mtl", "newmtl q\nmap_Kd " + absolute + "\n");
    AgeFiles(dir.path / move.from);
    const ToolRun made = RunTool(kTool, WalkArgs(from, move.rooted, true), dir.path);
    EXPECT_NE(made.err.find("; 0 cached, 5 inspected"), std::string::npos) << made.err;
    fs::create_directories((dir.path / move.to).parent_path());
    fs::copy(dir.path / move.from, dir.path / move.to, fs::copy_options::recursive);
    fs::remove_all(dir.path / move.from);
    const ToolRun fresh = RunTool(kTool, WalkArgs(to, move.rooted, false), dir.path);
    ASSERT_EQ(Records(fresh.out).size(), 5u) << fresh.err;
    for (int round = 0; round < 2; ++round) {
      const ToolRun served = RunTool(kTool, WalkArgs(to, move.rooted, true), dir.path);
      EXPECT_EQ(served.status, fresh.status);
      const char* counts = round == 0 ? "; 4 cached, 1 inspected" : "; 5 cached, 0 inspected";
      EXPECT_NE(served.err.find(counts), std::string::npos) << served.err;
      EXPECT_EQ(PlainLines(served.out), PlainLines(fresh.out)) << "round " << round;
    }
  }
}

// What a record depends on, moved: the library's search for a file it
// could not open is made anew from the new place; a path that holds the
// old place any other way, or a search that found something, cannot be
// said anew, and the record is inspected again.
TEST(Cache, MovedFilesAreSpelledFromTheNewPlaceOrRefused) {
  const auto absent = [](const std::string& path) {
    FileState state;
    state.path = path;
    state.kind = kAbsent;
    return state;
  };
  const auto states = [&](const std::vector<std::string>& paths) {
    std::vector<FileState> list;
    for (const std::string& path : paths) list.push_back(absent(path));
    return list;
  };
  FileState model;
  model.path = "/a/coll/m/t.gltf";
  model.kind = kRegular;
  model.size = 10;
  model.hash = "0123";
  // The library's search for /a/coll/m/b.bin: the file after the model's
  // folder, then the tails of the path from each slash but the first, as
  // long as its name and two characters.
  const std::vector<std::string> searchThen{"/a/coll/m/b.bin", "/a/coll/m//a/coll/m/b.bin", "/a/coll/m//b.bin",
                                            "/a/coll/m//m/b.bi", "/a/coll/m//coll/m"};
  EXPECT_EQ(SearchedPaths(searchThen[0], "/a/coll/m/"), searchThen);
  std::vector<FileState> then{model};
  for (const FileState& state : states(searchThen)) then.push_back(state);
  std::vector<FileState> moved;
  std::vector<int> origin;
  ASSERT_TRUE(MovedStates(then, model.path, "/a/coll/", "/data/c2/", moved, origin));
  std::vector<std::string> paths;
  for (const FileState& state : moved) paths.push_back(state.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/data/c2/m/t.gltf", "/data/c2/m/b.bin", "/data/c2/m//data/c2/m/b.bin",
                                             "/data/c2/m//b.bin", "/data/c2/m//m/b.bi", "/data/c2/m//c2/m/b"}));
  EXPECT_EQ(origin, (std::vector<int>{0, 1, -1, -1, -1, -1}));
  EXPECT_EQ(moved[0].hash, "0123");
  // Below the collection, as a merge compares rows.
  ASSERT_TRUE(MovedStates(then, model.path, "/a/coll/", "", moved, origin));
  paths.clear();
  for (const FileState& state : moved) paths.push_back(state.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"m/t.gltf", "m/b.bin", "m/m/b.bin", "m//b.bin"}));
  // A file outside the collection stays where it is.
  std::vector<FileState> outside{model, absent("/usr/share/t/gone.png")};
  ASSERT_TRUE(MovedStates(outside, model.path, "/a/coll/", "/data/c2/", moved, origin));
  EXPECT_EQ(moved[1].path, "/usr/share/t/gone.png");
  struct Refused {
    const char* name;
    std::vector<FileState> states;
  };
  std::vector<FileState> foundInSearch = then;
  foundInSearch[4].kind = kRegular;  // /a/coll/m//m/b.bi was there
  std::vector<FileState> cutSearch(then.begin(), then.end() - 1);
  const Refused refused[] = {
      {"SearchThatFoundAFile", foundInSearch},
      {"SearchCutShort", cutSearch},
      {"EmptyStepWithoutASearch", {model, absent("/a/coll/m//coll/x.png")}},
      {"OldPlaceInsideAPath", {model, absent("/a/coll/m/a/coll/x.png")}},
      {"OldPlaceInsideAPathOutside", {model, absent("/tmp/a/coll/x.png")}},
  };
  for (const Refused& row : refused)
    EXPECT_FALSE(MovedStates(row.states, model.path, "/a/coll/", "/data/c2/", moved, origin)) << row.name;
}

// A message of a moved record: each path in it of a file the record lists
// is spelled from the new place; the old place any other way (a file it
// does not list, a part of a path) cannot be said anew.
TEST(Cache, MovedMessagesNameTheListedFilesFromTheNewPlace) {
  const MovedPaths moved{{"/a/coll/m/t.obj", "/data/c2/m/t.obj"},
                         {"/a/coll/m/t.mtl", "/data/c2/m/t.mtl"},
                         {"/a/coll/m/t.mtl.d/x", "/data/c2/m/t.mtl.d/x"}};
  struct Row {
    const char* text;
    const char* place;
    bool respelled;
    const char* now;
  };
  const Row rows[] = {
      {"Unable to locate fallback material file /a/coll/m/t.mtl", "/a/coll/", true,
       "Unable to locate fallback material file /data/c2/m/t.mtl"},
      {"'/a/coll/m/t.mtl': no; '/a/coll/m/t.mtl.d/x' (twice)", "/a/coll/", true,
       "'/data/c2/m/t.mtl': no; '/data/c2/m/t.mtl.d/x' (twice)"},
      {"no place here: t.mtl", "/a/coll/", true, "no place here: t.mtl"},
      {"cannot open /a/coll/m/other.mtl", "/a/coll/", false, ""},
      {"cannot open /a/coll/m/t.mtl.bak", "/a/coll/", false, ""},
      {"searched /x/a/coll/m/t.mtl", "/a/coll/", false, ""},
      {"searched m//coll/m/t.mtl", "coll/", false, ""},
      {"the folder /a/coll/", "/a/coll/", false, ""},
      // A relative place begins a path only where no name goes on before it.
      {"from xcoll/m/t.mtl", "coll/", true, "from xcoll/m/t.mtl"},
  };
  for (const Row& row : rows) {
    std::string text = row.text;
    EXPECT_EQ(RespellText(text, row.place, moved), row.respelled) << row.text;
    if (row.respelled) {
      EXPECT_EQ(text, row.now);
    }
  }
}

// Caches of two nodes folded into one: a file both saw the same way is
// kept once, one seen differently (another content) by neither, and a run
// elsewhere starts from what they agreed on.
TEST(Cache, MergeKeepsWhatTheNodesAgreeOn) {
  ScratchDir dir;
  WriteTree(dir.path / "n1/coll");
  WriteTree(dir.path / "n2/coll");
  const float other[9] = {0, 0, 0, 2, 0, 0, 0, 2, 0};  // the same size, another shape
  WriteFile(dir.path / "n2/coll/scene.bin", std::string(reinterpret_cast<const char*>(other), sizeof other));
  WriteTree(dir.path / "n3/coll");
  AgeFiles(dir.path);
  ASSERT_EQ(RunTool(kTool, {"--batch", "--no-timing", "--cache", "one.db", "n1/coll"}, dir.path).status, 0);
  ASSERT_EQ(RunTool(kTool, {"--batch", "--no-timing", "--cache", "two.db", (dir.path / "n2/coll").string()}, dir.path)
                .status,
            0);
  const ToolRun merge = RunTool(kTool, {"--cache", "all.db", "--cache-merge", "one.db", "two.db"}, dir.path);
  EXPECT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(merge.out, "2 records added, 1 already there, 1 dropped where the caches disagree\n");
  const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "--cache", "all.db", "n3/coll"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, bool> cached;
  ByPath(run.out, &cached);
  EXPECT_TRUE(cached["n3/coll/model.obj"]);
  EXPECT_FALSE(cached["n3/coll/scene.gltf"]);
  // The run at n3 kept scene.gltf as n1 saw it; folding two.db in again
  // finds the two at odds once more, and keeps neither.
  const ToolRun again = RunTool(kTool, {"--cache", "all.db", "--cache-merge", "two.db"}, dir.path);
  EXPECT_EQ(again.out, "0 records added, 1 already there, 1 dropped where the caches disagree\n");
  const ToolRun after = RunTool(kTool, {"--batch", "--no-timing", "--cache", "all.db", "n3/coll"}, dir.path);
  ByPath(after.out, &cached);
  EXPECT_FALSE(cached["n3/coll/scene.gltf"]);
}

// Nodes that name the collection's root differently (coll, coll2) agree
// on every file they saw alike, the library's searches for the files it
// could not open included, which name the root: the merged cache keeps
// every row, and serves every record on a copy under a third name. A file
// changed on one node still drops its row.
TEST(Cache, MergeAcrossRootNamesKeepsWhatTheNodesAgreeOn) {
  ScratchDir dir;
  const auto run = [&](const std::string& cache, const std::string& root) {
    const std::string place = (dir.path / root).string();
    return RunTool(kTool, {"--batch", "--no-timing", "--cache", cache, "--root", place, place}, dir.path);
  };
  for (const char* root : {"n1/coll", "n2/coll2", "n3/coll3", "n4/other"}) WriteSearchedTree(dir.path / root);
  WriteFile(dir.path / "n4/other/obj/wood.png", "png2");  // the same size, another content
  AgeFiles(dir.path);
  EXPECT_NE(run("one.db", "n1/coll").err.find("; 0 cached, 4 inspected"), std::string::npos);
  EXPECT_NE(run("two.db", "n2/coll2").err.find("; 0 cached, 4 inspected"), std::string::npos);
  EXPECT_NE(run("four.db", "n4/other").err.find("; 0 cached, 4 inspected"), std::string::npos);
  const ToolRun merge = RunTool(kTool, {"--cache", "all.db", "--cache-merge", "one.db", "two.db"}, dir.path);
  EXPECT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(merge.out, "4 records added, 4 already there, 0 dropped where the caches disagree\n");
  fs::copy_file(dir.path / "all.db", dir.path / "copy.db");
  const ToolRun third = run("copy.db", "n3/coll3");
  EXPECT_NE(third.err.find("; 4 cached, 0 inspected"), std::string::npos) << third.err;
  // The node that saw another texture disagrees on the OBJ only.
  const ToolRun other = RunTool(kTool, {"--cache", "all.db", "--cache-merge", "four.db"}, dir.path);
  EXPECT_EQ(other.out, "0 records added, 3 already there, 1 dropped where the caches disagree\n");
  const ToolRun after = run("all.db", "n3/coll3");
  EXPECT_NE(after.err.find("; 3 cached, 1 inspected"), std::string::npos) << after.err;
  std::map<std::string, bool> cached;
  ByPath(after.out, &cached);
  EXPECT_FALSE(cached[(dir.path / "n3/coll3/obj/m.obj").string()]);
}

// A source that is no cache of this tool and version refuses the whole
// merge before anything is written.
TEST(Cache, MergeRefusesAForeignSourceAndChangesNothing) {
  ScratchDir dir;
  WriteTree(dir.path / "t");
  AgeFiles(dir.path / "t");
  ASSERT_EQ(RunTool(kTool, BatchArgs({}, {"t"}), dir.path).status, 0);
  ASSERT_EQ(RunTool(kTool, {"--batch", "--no-timing", "--cache", "old.db", "t"}, dir.path).status, 0);
  SetCacheVersion(dir.path / "old.db", "model-inspect 0.9.0; library 5.0.0");
  WriteFile(dir.path / "notes.txt", "not a cache\n");
  struct Refusal {
    std::vector<std::string> sources;
    std::string said;
  };
  const Refusal refusals[] = {
      {{"cache.db", "old.db"},
       "model-inspect: cannot merge cache 'old.db': made by model-inspect 0.9.0; library 5.0.0; nothing is changed\n"},
      {{"cache.db", "notes.txt"}, "model-inspect: cannot merge cache 'notes.txt': file is not a database; nothing is "
                                  "changed\n"},
      {{"gone.db"}, "model-inspect: cannot merge cache 'gone.db': unable to open database file; nothing is changed\n"},
      {{"into.db"}, "model-inspect: cannot merge cache 'into.db': it is --cache itself; nothing is changed\n"},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args{"--cache", "into.db", "--cache-merge"};
    args.insert(args.end(), refusal.sources.begin(), refusal.sources.end());
    const ToolRun merge = RunTool(kTool, args, dir.path);
    EXPECT_EQ(merge.status, 2);
    EXPECT_EQ(merge.err, refusal.said);
    EXPECT_EQ(merge.out, "");
    EXPECT_FALSE(fs::exists(dir.path / "into.db")) << refusal.said;
  }
}

// A cache that fails under a run (here its table dropped by someone else)
// is given up with one line, returned to the run that prints it, and says
// nothing more for the rest of the run: not on the next lookup, not on the
// rows added after, not on closing.
TEST(Cache, BrokenCacheSaysSoOnceAndGoesOnWithout) {
  ScratchDir dir;
  const std::string file = (dir.path / "cache.db").string();
  CacheStore cache;
  std::string notice, why;
  ASSERT_TRUE(OpenCache(file, RecordSettings{}, cache, notice, why)) << why;
  EXPECT_EQ(notice, "");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE records", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  sqlite3_close(other);
  PendingRecord row;
  EXPECT_FALSE(FindRow(cache, "key", cache.config, row, why));
  EXPECT_EQ(why, "cache '" + file + "': reading failed: no such table: records; the run goes on without it");
  EXPECT_TRUE(cache.broken);
  std::string later;
  EXPECT_FALSE(FindRow(cache, "key", cache.config, row, later));
  row.key = "key";
  row.config = cache.config;
  EXPECT_TRUE(AddRow(cache, row, later));
  EXPECT_TRUE(CloseStore(cache, later));
  EXPECT_EQ(later, "");
  EXPECT_EQ(cache.db, nullptr);
}

}  // namespace
