// Every command that reads records files reads them alike: a line that is
// no record, a NUL byte, a line longer than the memory left refuse the
// file with one line, and nothing is written or cut; what it keeps of a
// record is the record as this tool writes one.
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

// A record as small as the tool reads one, without its line end.
std::string Record(const std::string& path) {
  return R"({"schema_version":3,"tool":{"name":"model-inspect","version":"0"},"input":{"path":")" + path +
         R"("},"status":"ok"})";
}

// The models a batch reader would go on to inspect, and the rules --check
// asks for (none).
void MakeModelsAndRules(const fs::path& dir) {
  fs::create_directory(dir / "models");
  fs::copy_file(Fixture("quad.off"), dir / "models" / "a.off");
  fs::copy_file(Fixture("quad.off"), dir / "models" / "b.off");
  fs::copy_file(Fixture("triangle.stl"), dir / "models" / "c.stl");
  WriteFile(dir / "rules.toml", "");
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A command that reads a records file, "IN" standing for it.
struct Reader {
  const char* name;
  std::vector<std::string> args;
  const char* refusal;  // how its refusal ends
  const char* before;   // what it says first (--check of an empty rules file)
};

constexpr char kNoRules[] = "model-inspect: warning: 'rules.toml' holds no rules; nothing is checked\n";

const Reader kReaders[] = {
    {"merge", {"--merge", "IN"}, "refusing to merge it", ""},
    {"check", {"--check", "IN", "--rules", "rules.toml"}, "refusing to check it", kNoRules},
    {"duplicates", {"--duplicates", "IN"}, "refusing to read it", ""},
    {"page", {"--html-report", "page.html", "IN"}, "refusing to make a page of it", ""},
    {"resume", {"--batch", "--no-timing", "--resume", "IN", "models"}, "refusing to resume from it", ""},
    {"output", {"--batch", "--no-timing", "-o", "IN", "models"}, "refusing to append to it", ""},
};

std::vector<std::string> ArgsFor(const Reader& reader, const std::string& file) {
  std::vector<std::string> args = reader.args;
  for (std::string& arg : args)
    if (arg == "IN") arg = file;
  return args;
}

// A records file whose second line, between two records, is bad.
struct BadLine {
  const char* name;
  std::string line;
  size_t longBy;          // that many more bytes ('x') on the line
  rlim_t addressSpace;    // the readers run under this limit (0: none)
  const char* said;       // of it, on standard error
  bool refused;           // the reader's refusal follows
};

void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

const char* kNoRecord = "line 2 of 'in.ndjson' is no record of this tool (schema version 3)";
const std::string kStart = R"({"schema_version":3,"tool":{"name":"model-inspect","version":"0"},"input":{"path":)";

class BadRecordsFile : public testing::TestWithParam<BadLine> {};

TEST_P(BadRecordsFile, RefusedByEveryReaderWithNothingWrittenOrCut) {
  const BadLine& c = GetParam();
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  if (c.addressSpace != 0) GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  ScratchDir dir;
  MakeModelsAndRules(dir.path);
  const std::string first = Record("models/a.off") + "\n";
  const std::string content = first + c.line + std::string(c.longBy, 'x') + "\n" + Record("models/b.off") + "\n";
  WriteFile(dir.path / "in.ndjson", content);
  RunOptions options;
  options.addressSpaceLimit = c.addressSpace;
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const ToolRun run = RunTool(kTool, ArgsFor(reader, "in.ndjson"), dir.path, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string(reader.before) + "model-inspect: " + c.said + (c.refused ? "; " : "") +
                           (c.refused ? reader.refusal : "") + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ReadFile(dir.path / "in.ndjson") == content);  // not compared in the output: it may be 96 MiB
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"in.ndjson", "models", "rules.toml"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, BadRecordsFile,
    testing::Values(
        BadLine{"InvalidUtf8", kStart + "\"b\xff.off\"},\"status\":\"ok\"}", 0, 0, kNoRecord, true},
        BadLine{"NotANumber", kStart + "\"models/b.off\"},\"status\":\"ok\",\"seconds\":NaN}", 0, 0, kNoRecord, true},
        BadLine{"RawControlCharacter", kStart + "\"b\x01.off\"},\"status\":\"ok\"}", 0, 0, kNoRecord, true},
        BadLine{"TrailingGarbage", kStart + "\"models/b.off\"},\"status\":\"ok\"} x", 0, 0, kNoRecord, true},
        BadLine{"MemberNamedTwice", kStart + "\"models/b.off\",\"path\":\"models/c.stl\"},\"status\":\"ok\"}", 0, 0,
                kNoRecord, true},
        BadLine{"PathThatIsANumber", kStart + "5},\"status\":\"ok\"}", 0, 0, kNoRecord, true},
        BadLine{"StatusThatIsANumber", kStart + "\"models/b.off\"},\"status\":5}", 0, 0, kNoRecord, true},
        // A status no record has, or one spelt otherwise.
        BadLine{"StatusUnknown", kStart + "\"models/b.off\"},\"status\":\"bogus\"}", 0, 0, kNoRecord, true},
        BadLine{"StatusSpeltOtherwise", kStart + "\"models/b.off\"},\"status\":\"OK \"}", 0, 0, kNoRecord, true},
        // Ended: what a killed run leaves has no line end.
        BadLine{"CutLineInTheMiddle", R"({"schema_version":3,"tool":{"na)", 0, 0, kNoRecord, true},
        BadLine{"EmptyLine", "", 0, 0, kNoRecord, true},
        BadLine{"NulByte", kStart + "\"b" + std::string(1, '\0') + ".off\"},\"status\":\"ok\"}", 0, 0, "line 2 of 'in.ndjson' holds a NUL byte, which no record does",
                true},
        // 96 MiB of a line under a limit of 64 MiB: glibc's getline would
        // have ended the file there.
        BadLine{"LongerThanTheMemoryLeft", kStart + "\"", size_t{96} << 20, rlim_t{64} << 20,
                "cannot read line 2 of 'in.ndjson': Cannot allocate memory", false}),
    [](const testing::TestParamInfo<BadLine>& row) { return std::string(row.param.name); });

// /dev/zero, named as records, is one line of NUL bytes without end: it
// is refused at its first byte instead of read into memory.
TEST(Readers, DevZeroIsRefusedAtOnce) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  ScratchDir dir;
  MakeModelsAndRules(dir.path);
  RunOptions options;
  options.addressSpaceLimit = rlim_t{256} << 20;  // should it be read after all
  for (const Reader& reader : kReaders) {
    if (std::string(reader.name) == "output") continue;  // -o writes into a device, and reads no records from it
    SCOPED_TRACE(reader.name);
    const ToolRun run = RunTool(kTool, ArgsFor(reader, "/dev/zero"), dir.path, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string(reader.before) + "model-inspect: line 1 of '/dev/zero' holds a NUL byte, which no record does; " +
                           reader.refusal + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// Records files every reader takes whole, though not written as this tool
// writes them: the records read from them go out as it writes them.
struct KeptRecords {
  const char* name;
  std::string content;  // of models/a.off and models/b.off, in that order
};

void PrintTo(const KeptRecords& c, std::ostream* os) { *os << c.name; }

class KeptRecordsFile : public testing::TestWithParam<KeptRecords> {};

TEST_P(KeptRecordsFile, EveryRecordReadAndWrittenAsTheToolWritesIt) {
  const KeptRecords& c = GetParam();
  ScratchDir dir;
  MakeModelsAndRules(dir.path);
  WriteFile(dir.path / "in.ndjson", c.content);
  const std::string clean = Record("models/a.off") + "\n" + Record("models/b.off") + "\n";
  const ToolRun merged = RunTool(kTool, {"--merge", "in.ndjson"}, dir.path);
  EXPECT_EQ(merged.status, 0);
  EXPECT_EQ(merged.err, "");
  EXPECT_EQ(merged.out, clean);
  const ToolRun checked = RunTool(kTool, {"--check", "in.ndjson", "--rules", "rules.toml"}, dir.path);
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, std::string(kNoRules) + "model-inspect: 2 records checked; 0 with rules broken\n");
  EXPECT_EQ(checked.out, clean);
  const ToolRun page = RunTool(kTool, {"--html-report", "page.html", "in.ndjson"}, dir.path);
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.err, "");
  EXPECT_TRUE(fs::exists(dir.path / "page.html"));
  const ToolRun resumed = RunTool(kTool, {"--batch", "--no-timing", "--resume", "in.ndjson", "models"}, dir.path);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(Statuses(resumed.out), (PathStatuses{{"models/c.stl", "ok"}}));
  // Appended to: what was there stays as it was, every record of it a
  // line, and the next record on a line of its own.
  const ToolRun appended = RunTool(kTool, {"--batch", "--no-timing", "-o", "in.ndjson", "--resume", "models"}, dir.path);
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(appended.err.find("removed"), std::string::npos) << appended.err;
  const std::string before = c.content.back() == '\n' ? c.content : c.content + "\n";
  const std::string after = ReadFile(dir.path / "in.ndjson");
  ASSERT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(Statuses(after.substr(before.size())), (PathStatuses{{"models/c.stl", "ok"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, KeptRecordsFile,
    testing::Values(
        KeptRecords{"LastRecordWithoutItsLineEnd", Record("models/a.off") + "\n" + Record("models/b.off")},
        // Files joined that each began with a byte order mark, line ends
        // written on Windows.
        KeptRecords{"ByteOrderMarksAndCrLf",
                    "\xEF\xBB\xBF" + Record("models/a.off") + "\r\n\xEF\xBB\xBF" + Record("models/b.off") + "\r\n"},
        KeptRecords{"WhiteSpaceAround", " \t" + Record("models/a.off") + " \n" + Record("models/b.off") + "\t\r\n"}),
    [](const testing::TestParamInfo<KeptRecords>& row) { return std::string(row.param.name); });

// The commands that spill what they cannot hold (the merge's sorted runs,
// the page's rows, --duplicates' sorts, --check's records before the
// verdict when its output is no file) spill in $TMPDIR: one that is not
// there stops them before anything is written, naming it.
TEST(Readers, SpillInTmpdir) {
  const Reader spillers[] = {
      {"merge", {"--merge", "IN", "-o", "merged.ndjson"}, "", ""},
      {"check", {"--check", "IN", "--rules", "rules.toml"}, "", kNoRules},
      {"page", {"--html-report", "page.html", "IN"}, "", ""},
      {"duplicates", {"--duplicates", "IN"}, "", ""},
  };
  for (const Reader& spiller : spillers) {
    SCOPED_TRACE(spiller.name);
    ScratchDir dir;
    MakeModelsAndRules(dir.path);
    WriteFile(dir.path / "records.ndjson", Record("models/a.off") + "\n");
    RunOptions options;
    options.heldPipe = spiller.name == std::string("check");  // a pipe: no file to write in place
    options.environment = {"TMPDIR=" + (dir.path / "no-such-folder").string()};
    StartedTool started;
    StartTool(started, kTool, ArgsFor(spiller, "records.ndjson"), dir.path, options);
    const ToolRun run = WaitTool(started);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, spiller.before + std::string("model-inspect: cannot ") +
                           (spiller.name == std::string("merge") || spiller.name == std::string("duplicates")
                                ? "sort the records in a temporary file"
                                : "make a temporary file") +
                           " in '" + (dir.path / "no-such-folder").string() +
                           "' (TMPDIR): No such file or directory\n");
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"models", "records.ndjson", "rules.toml"}));
  }
}

}  // namespace
