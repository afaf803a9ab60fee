// The command line read into options, in the process: what each form of
// the usage table sets, and the one line a mistake gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "run_tool.h"
#include "settings.h"

namespace {

struct Parsed {
  int status = -1;
  Options options;
  std::string err;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "model-inspect");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Parsed parsed;
  char* text = nullptr;
  size_t size = 0;
  FILE* err = open_memstream(&text, &size);
  parsed.status = ParseOptions(static_cast<int>(args.size()), argv.data(), parsed.options, err);
  std::fclose(err);
  parsed.err.assign(text, size);
  std::free(text);
  return parsed;
}

struct Accepted {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Options&)> check;
  std::string said = "";  // on standard error
};

void PrintTo(const Accepted& row, std::ostream* out) { *out << row.name; }

const Accepted kAccepted[] = {
    {"ModelAlone", {"m.obj"},
     [](const Options& o) {
       EXPECT_EQ(o.action, Action::kInspect);
       EXPECT_EQ(o.model, "m.obj");
       EXPECT_EQ(o.format, OutputFormat::kText);
       EXPECT_EQ(o.logPath, "assimp_log.txt");
       EXPECT_EQ(o.settings.preset, "default");
       EXPECT_EQ(o.settings.importFlags, kImportFlags);
     }},
    // After the model, nothing is an option: the default run's words stand as given.
    {"WordsAfterTheModel", {"m.obj", "--format", "json"},
     [](const Options& o) {
       EXPECT_EQ(o.model, "m.obj");
       EXPECT_EQ(o.format, OutputFormat::kText);
     },
     "model-inspect: ignored after the model file (options go before it): --format json\n"},
    {"DoubleDashThenADashedName", {"--", "--odd.obj"}, [](const Options& o) { EXPECT_EQ(o.model, "--odd.obj"); }},
    {"JsonWritesNoListing", {"--format", "json", "m.obj"},
     [](const Options& o) {
       EXPECT_EQ(o.format, OutputFormat::kJson);
       EXPECT_EQ(o.logPath, "");
     }},
    {"ValidateAddsItsStep", {"--validate", "m.obj"},
     [](const Options& o) { EXPECT_EQ(o.settings.importFlags, kImportFlags | kValidateFlag); }},
    {"BatchTakesOptionsAmongPaths", {"--batch", "a", "-j", "3", "b", "--timeout", "2.5", "--shard", "2/5"},
     [](const Options& o) {
       EXPECT_EQ(o.action, Action::kBatch);
       EXPECT_EQ(o.batch.paths, (std::vector<std::string>{"a", "b"}));
       EXPECT_EQ(o.batch.jobs, 3u);
       EXPECT_EQ(o.settings.timeoutSeconds, 2.5);
       EXPECT_EQ(o.batch.shard, 2u);
       EXPECT_EQ(o.batch.shards, 5u);
     }},
    {"BatchDefaults", {"--batch", "a"},
     [](const Options& o) {
       EXPECT_EQ(o.batch.jobs, 0u);
       EXPECT_EQ(o.settings.timeoutSeconds, 300);
       EXPECT_EQ(o.batch.filesPerWorker, 200u);
       EXPECT_TRUE(o.batch.failOnError);
       EXPECT_EQ(o.logPath, "");
     }},
    // A bare --resume with -o resumes from the output, and the word after it is a path.
    {"BareResumeWithOutput", {"--batch", "-o", "out.ndjson", "--resume", "a"},
     [](const Options& o) {
       EXPECT_EQ(o.batch.resumeFiles, (std::vector<std::string>{"out.ndjson"}));
       EXPECT_EQ(o.batch.paths, (std::vector<std::string>{"a"}));
     }},
    // Every --resume counts, a bare one (the output) among them.
    {"SeveralResumes", {"--batch", "--resume=a.ndjson", "-o", "out.ndjson", "--resume", "--resume=b.ndjson", "m"},
     [](const Options& o) {
       EXPECT_EQ(o.batch.resumeFiles, (std::vector<std::string>{"a.ndjson", "b.ndjson", "out.ndjson"}));
       EXPECT_EQ(o.batch.paths, (std::vector<std::string>{"m"}));
     }},
    // --merge takes -o anywhere among its files.
    {"MergeWithOutput", {"--merge", "a.ndjson", "-o", "all.ndjson", "b.ndjson"},
     [](const Options& o) {
       EXPECT_EQ(o.action, Action::kMerge);
       EXPECT_EQ(o.batch.outputFile, "all.ndjson");
       EXPECT_EQ(o.mergeInputs, (std::vector<std::string>{"a.ndjson", "b.ndjson"}));
     }},
    {"PageOverRecords", {"--html-report", "p.html", "a.ndjson", "b.ndjson"},
     [](const Options& o) {
       EXPECT_EQ(o.action, Action::kHtmlReport);
       EXPECT_EQ(o.htmlReport, "p.html");
       EXPECT_EQ(o.htmlInputs, (std::vector<std::string>{"a.ndjson", "b.ndjson"}));
     }},
    // What shapes each record is gathered in the settings the workers get.
    {"RecordSettingsOfABatch",
     {"--batch", "--pp", "fast", "--no-timing", "--max-memory", "512", "--shard", "3/4", "--root", "r",
      "--preview-size", "64", "--previews", "pictures", "a"},
     [](const Options& o) {
       EXPECT_EQ(o.settings.preset, "fast");
       EXPECT_FALSE(o.settings.timing);
       EXPECT_EQ(o.settings.maxMemoryMiB, 512u);
       EXPECT_EQ(o.settings.shard, 3u);
       EXPECT_EQ(o.settings.shards, 4u);
       EXPECT_TRUE(o.settings.keysBelowRoot);
       EXPECT_EQ(o.settings.previewSize, 64u);
       EXPECT_EQ(o.settings.previewDir, "pictures");
     }},
    // Without --shard the records name no shard; the walk takes the whole.
    {"NoShardNamed", {"--batch", "--max-memory", "0", "a"},
     [](const Options& o) {
       EXPECT_EQ(o.settings.shards, 0u);
       EXPECT_EQ(o.batch.shard, 1u);
       EXPECT_EQ(o.batch.shards, 1u);
       EXPECT_EQ(o.settings.maxMemoryMiB, 0u);
       EXPECT_FALSE(o.settings.keysBelowRoot);
     }},
    // A text run has no worker, so no memory limit.
    {"TextRunHasNoLimit", {"m.obj"}, [](const Options& o) { EXPECT_EQ(o.settings.maxMemoryMiB, 0u); }},
};

class OptionsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(OptionsAccepted, SetWhatTheySay) {
  const Parsed parsed = Parse(GetParam().args);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.err, GetParam().said);
  GetParam().check(parsed.options);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionsAccepted, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<Accepted>& row) { return row.param.name; });

// Each mistake is one line that names it (and points to --help), status 2.
TEST(Options, MistakesAreOneLineAndStatusTwo) {
  const std::pair<std::vector<std::string>, const char*> rows[] = {
      {{}, "usage: model-inspect [OPTIONS] MODEL-FILE\nusage: model-inspect --batch [OPTIONS] PATH...\n"
           "to see what is wrong with a model: model-inspect --format summary MODEL-FILE\ntry 'model-inspect --help'\n"},
      {{"--format"}, "model-inspect: a value is missing after --format; see model-inspect --help\n"},
      {{"--format", "xml", "m.obj"}, "model-inspect: --format takes text, json, summary or csv, not xml; see model-inspect --help\n"},
      {{"--batch", "--shard", "6/5", "a"},
       "model-inspect: --shard takes K/N with 1 <= K <= N <= 1000000, not 6/5; see model-inspect --help\n"},
      {{"--batch", "-j", "0", "a"},
       "model-inspect: --jobs takes a number of workers from 1 to 4096, not 0; see model-inspect --help\n"},
  };
  for (const auto& [args, message] : rows) {
    const Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.status, kExitUsage) << message;
    EXPECT_EQ(parsed.err, message);
  }
}

// The parser checks spellings and combinations; the files it names are
// the run's to open: a rules file that is not there and a previews folder
// still to be made are no usage error here, and nothing is made.
TEST(Options, ParserOpensAndMakesNothing) {
  ScratchDir dir;
  const std::string rules = (dir.path / "missing.toml").string();
  const Parsed json = Parse({"--format", "json", "--rules", rules, "m.obj"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.options.rulesFile, rules);
  const std::filesystem::path pictures = dir.path / "new" / "pictures";
  const Parsed batch = Parse({"--batch", "--previews", pictures.string(), "a"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "new"));
  // A folder the page reads from must be there already.
  const Parsed page = Parse({"--html-report", "p.html", "--previews", pictures.string(), "a.ndjson"});
  EXPECT_EQ(page.status, kExitUsage);
  EXPECT_EQ(page.err, "model-inspect: --previews needs a folder, not " + pictures.string() + "; see model-inspect --help\n");
}

// The cache's keys: each setting that changes what a record says changes
// the shape; the limits are a key of their own; the rest changes neither.
TEST(RecordSettings, KeysTellWhatShapesARecord) {
  const RecordSettings plain;
  EXPECT_EQ(RecordShapeKey(plain), "preset=default flags=800b confine=| timing=1 keys=walk");
  EXPECT_EQ(RecordLimitsKey(plain), "");
  const std::pair<const char*, std::function<void(RecordSettings&)>> shaping[] = {
      {"preset", [](RecordSettings& s) { s.preset = "fast"; }},
      {"flags", [](RecordSettings& s) { s.importFlags |= kValidateFlag; }},
      {"confine", [](RecordSettings& s) { s.confineDir = "/"; }},
      {"timing", [](RecordSettings& s) { s.timing = false; }},
      {"root", [](RecordSettings& s) { s.keysBelowRoot = true; }},
      {"previews", [](RecordSettings& s) { s.previewDir = "/"; }},
  };
  for (const auto& [name, change] : shaping) {
    RecordSettings changed;
    change(changed);
    EXPECT_NE(RecordShapeKey(changed), RecordShapeKey(plain)) << name;
    EXPECT_EQ(RecordLimitsKey(changed), "") << name;
  }
  RecordSettings pictures;
  pictures.previewDir = "/";
  RecordSettings smaller = pictures;
  smaller.previewSize = 64;
  EXPECT_EQ(RecordShapeKey(pictures), "preset=default flags=800b confine=| timing=1 keys=walk previews=/:256");
  EXPECT_EQ(RecordShapeKey(smaller), "preset=default flags=800b confine=| timing=1 keys=walk previews=/:64");
  // The size alone, without pictures, shapes nothing; nor do the time
  // limit and the shard (a served record is given this run's shard).
  RecordSettings other;
  other.previewSize = 64;
  other.timeoutSeconds = 5;
  other.shard = 1;
  other.shards = 2;
  EXPECT_EQ(RecordShapeKey(other), RecordShapeKey(plain));
  other.maxMemoryMiB = 512;
  EXPECT_EQ(RecordShapeKey(other), RecordShapeKey(plain));
  EXPECT_EQ(RecordLimitsKey(other), "max-memory=512");
}

}  // namespace
