// The HTML report from the command line: the page's data is the records'
// rows, escaped for its script element; what is not records is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "batch_check.h"
#include "page/page.h"
#include "run_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kTool = TOOL_PATH;
constexpr const char* kDataStart = "<script type=\"application/json\" id=\"report-data\">";

// The text between the data element's tags.
std::string PageData(const std::string& page) {
  const size_t start = page.find(kDataStart);
  if (start == std::string::npos) return "";
  const size_t from = start + std::string(kDataStart).size();
  return page.substr(from, page.find("</script>", from) - from);
}

// A row's field of the given name, found as the page's script finds it: by
// the data's list of names.
json Field(const json& data, const json& row, const char* name) {
  const json& columns = data["columns"];
  const auto at = std::find(columns.begin(), columns.end(), name);
  return at == columns.end() ? json() : row[static_cast<size_t>(at - columns.begin())];
}

// A record of the given path and material name, as the tool writes them.
std::string RecordLine(const std::string& path, const std::string& material) {
  json record = {{"schema_version", 3},
                 {"tool", {{"name", "model-inspect"}, {"version", "9.9.9"}}},
                 {"library", {{"version", "5.2.4"}}},
                 {"input", {{"path", path}, {"size_bytes", 12}, {"from_stdin", false}}},
                 {"status", "ok"},
                 {"scene",
                  {{"counts", {{"vertices", 3}, {"faces", 1}}},
                   {"bounding_box", {{"min", {0, 0, 0}}, {"max", {1, 1, 0}}}},
                   {"source", {{"generator", "Blender 4.2"}, {"units", {{"metres_per_unit", 0.01}}}, {"up_axis", "+Z"}}},
                   {"textures", {{"count", 1}, {"pixels", 64}, {"gpu_bytes", 341}}}}},
                 {"materials", {{{"name", material}, {"textures", {{{"type", "diffuse"}, {"path", "a.png"}, {"found", false}}}}}}},
                 {"meshes", json::array()},
                 {"warnings", {{{"code", "TEXTURE_FILE_MISSING"}, {"severity", "warning"}, {"message", "m"}, {"count", 1}},
                               {{"code", "TEXTURE_FILE_MISSING"}, {"severity", "warning"}, {"message", "n"}, {"count", 1}}}},
                 {"files", json::array()},
                 {"preview", "0123456789abcdef.png"},
                 {"seconds", {{"import", 0.5}, {"total", 0.25}}}};
  return record.dump() + "\n";
}

TEST(PageCli, DataIsTheRowsOfTheRecordsAndHoldsNoMarkup) {
  ScratchDir dir;
  const std::string hostile = "</script><script>alert(1)</script><!--";
  WriteFile(dir.path / "a.ndjson", RecordLine("m/one.OBJ", hostile) + RecordLine("m/two", "plain"));
  WriteFile(dir.path / "b.ndjson", RecordLine("m/three.ply", "x"));
  fs::create_directory(dir.path / "pictures");
  fs::create_directory(dir.path / "out");
  const ToolRun run =
      RunTool(kTool, {"--html-report", "out/page.html", "--previews", "pictures", "a.ndjson", "b.ndjson"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string page = ReadFile(dir.path / "out/page.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  const std::string data = PageData(page);
  EXPECT_EQ(data.find('<'), std::string::npos);
  const json parsed = json::parse(data);
  ASSERT_EQ(parsed["rows"].size(), 3u);
  // The fields as the data names them: the page's script finds them so.
  EXPECT_EQ(parsed["columns"],
            json({"path", "status", "size_bytes", "seconds", "vertices", "faces", "texture_gpu_bytes", "codes", "preview",
                  "details"}));
  const auto field = [&parsed](const json& row, const char* name) { return Field(parsed, row, name); };
  const json& row = parsed["rows"][0];
  EXPECT_EQ(field(row, "path"), "m/one.OBJ");
  EXPECT_EQ(field(row, "status"), "ok");
  EXPECT_EQ(field(row, "size_bytes"), 12);
  EXPECT_EQ(field(row, "seconds"), 0.25);
  EXPECT_EQ(field(row, "vertices"), 3);
  EXPECT_EQ(field(row, "faces"), 1);
  EXPECT_EQ(field(row, "texture_gpu_bytes"), 341);
  EXPECT_EQ(field(row, "codes"), json({"TEXTURE_FILE_MISSING"}));
  // Not the name batch mode gives m/one.OBJ: the picture of a one-file run,
  // named as the current folder sees it, so from out/ it is one level up.
  EXPECT_EQ(field(row, "preview"), json::array({"../0123456789abcdef.png"}));
  // Details: error (none), counts (none), bounding box, materials, meshes (none), warnings.
  const json& details = field(row, "details");
  EXPECT_EQ(details[0], nullptr);
  EXPECT_EQ(details[2], json({{0, 0, 0}, {1, 1, 0}}));
  EXPECT_EQ(details[3][0][0], hostile);
  EXPECT_EQ(details[3][0][1][0], json({"diffuse", "a.png", false}));
  EXPECT_EQ(details[5], json({0, 1}));  // the two warnings, by their numbers in the table
  // The source, last: generator, metres a unit, up axis, front axis.
  EXPECT_EQ(details.back(), json({"Blender 4.2", 0.01, "+Z", nullptr}));
  EXPECT_EQ(parsed["meta"]["warnings"],
            json({{"TEXTURE_FILE_MISSING", "warning", "m"}, {"TEXTURE_FILE_MISSING", "warning", "n"}}));
  EXPECT_EQ(parsed["meta"]["tool"], "9.9.9");
  EXPECT_EQ(parsed["meta"]["previews"], "../pictures");
  EXPECT_FALSE(fs::exists(dir.path / "out/page.html.tmp"));
}

TEST(PageCli, ReadsStandardInputAndPassesOverACutLastLine) {
  ScratchDir dir;
  // Cut as a killed run leaves a record: it begins as this tool writes one.
  WriteFile(dir.path / "in.ndjson", RecordLine("a.obj", "x") + R"({"schema_version":3,"tool":{"name":"model-ins)");
  RunOptions options;
  options.stdinPath = (dir.path / "in.ndjson").string();
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html"}, dir.path, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "model-inspect: 'standard input' ends in an unfinished line (a run stopped while writing it)\n");
  EXPECT_EQ(json::parse(PageData(ReadFile(dir.path / "page.html")))["rows"].size(), 1u);
}

// Records of another schema version are passed over with a note that says
// which version was found and which is read. A killed run's cut line in
// the middle (the next run's first record appended to it on the same line)
// is passed over, the record after it kept.
TEST(PageCli, OtherVersionsAndCutLinesInTheMiddleArePassedOver) {
  ScratchDir dir;
  fs::create_directory(dir.path / "m");
  for (const char* name : {"quad.off", "triangle.stl", "triangle_normals.ply"})
    fs::copy_file(Fixture(name), dir.path / "m" / name);
  const ToolRun batch = RunTool(kTool, {"--batch", "m"}, dir.path);
  std::vector<std::string> lines;
  std::istringstream out(batch.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << batch.err;
  const std::string start = "{\"schema_version\":3,";
  ASSERT_EQ(lines[0].rfind(start, 0), 0u);
  const std::string future = "{\"schema_version\":7," + lines[0].substr(start.size());
  WriteFile(dir.path / "in.ndjson",
            lines[0] + "\n" + future + "\n" + lines[1].substr(0, 80) + lines[1] + "\n" + lines[2] + "\n");
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "in.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "model-inspect: 'in.ndjson' line 3 is cut short (a killed run?); passed over, and the record appended "
            "after it on the same line kept\n"
            "model-inspect: 'in.ndjson' holds 1 record of schema version 7 (the first on line 2); this tool reads "
            "version 3: passed over\n");
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  std::vector<std::string> paths;
  for (const json& row : data["rows"]) paths.push_back(Field(data, row, "path"));
  EXPECT_EQ(paths, (std::vector<std::string>{"m/quad.off", "m/triangle.stl", "m/triangle_normals.ply"}));
  EXPECT_EQ(data["meta"]["passed_over"], 1);
}

// Record files that hold a path twice (a shard given twice, a run and its
// resumption): one row a file, an ok record over any other, else the later.
TEST(PageCli, OneRowAFileAsMergeKeepsIt) {
  ScratchDir dir;
  WriteFile(dir.path / "a.ndjson", RecordLine("m/one.obj", "first") + RecordLine("m/two.obj", "first"));
  std::string second = RecordLine("m/two.obj", "second");
  const std::string ok = "\"status\":\"ok\"";
  const std::string crashed = "\"status\":\"crashed\"";
  std::string crashedOne = RecordLine("m/one.obj", "second");
  crashedOne.replace(crashedOne.find(ok), ok.size(), crashed);
  WriteFile(dir.path / "b.ndjson", crashedOne + second);
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "a.ndjson", "b.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "model-inspect: 2 records repeat a file recorded before; the page has one row a file (an ok record over "
            "any other, else the later)\n");
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  ASSERT_EQ(data["rows"].size(), 2u);
  std::map<std::string, std::pair<std::string, std::string>> rows;  // path -> status, first material's name
  for (const json& row : data["rows"])
    rows[Field(data, row, "path")] = {Field(data, row, "status"), Field(data, row, "details")[3][0][0]};
  EXPECT_EQ(rows["m/one.obj"], (std::pair<std::string, std::string>{"ok", "first"}));  // ok over the later crash
  EXPECT_EQ(rows["m/two.obj"], (std::pair<std::string, std::string>{"ok", "second"}));  // else the later
  EXPECT_EQ(data["meta"]["repeated"], 2);
}

// Records of one file anywhere among others: its row takes its first
// record's place, and is of the ok record over any other, else the later.
TEST(PageCli, OneRowAFileInTheFirstRecordsPlace) {
  ScratchDir dir;
  const auto line = [](const std::string& path, const std::string& material, const char* status) {
    json record = json::parse(RecordLine(path, material));
    record["status"] = status;
    return record.dump() + "\n";
  };
  WriteFile(dir.path / "a.ndjson", line("m/a.obj", "1", "crashed") + line("m/b.obj", "2", "ok") + line("m/a.obj", "3", "ok") +
                                       line("m/c.obj", "4", "timeout") + line("m/a.obj", "5", "timeout") +
                                       line("m/b.obj", "6", "crashed") + line("m/c.obj", "7", "crashed"));
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "a.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  std::vector<std::vector<std::string>> rows;  // path, status, first material's name
  for (const json& row : data["rows"])
    rows.push_back({Field(data, row, "path"), Field(data, row, "status"), Field(data, row, "details")[3][0][0]});
  const std::vector<std::vector<std::string>> expected = {
      {"m/a.obj", "ok", "3"}, {"m/b.obj", "ok", "2"}, {"m/c.obj", "crashed", "7"}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(data["meta"]["repeated"], 4);
  EXPECT_EQ(data["meta"]["summary"]["statuses"], json::parse(R"([["ok", 2], ["crashed", 1]])")) << data["meta"]["summary"].dump();
}

// The duplicate groups as the records' content, sizes and files give them,
// whatever their shapes: a hash is 32 hex digits of either case, a size a
// whole number, a file of a set counts when found.
TEST(PageCli, DuplicateGroupsReadEachRecordsCopies) {
  ScratchDir dir;
  const std::string hash = "0123456789abcdef0123456789abcdef";
  struct Copy {
    const char* path;
    json content, size, files;
  };
  const json found5 = json::parse(R"([{"found": true, "size_bytes": 5}, {"found": false, "size_bytes": 100},
                                      {"found": true, "size_bytes": 2.5}, {"found": 1, "size_bytes": 9}, 3])");
  const std::vector<Copy> copies = {
      {"m/a.obj", {{"model_hash", hash}, {"set_hash", hash}}, 10, found5},
      {"m/b.obj", {{"model_hash", "0123456789ABCDEF0123456789ABCDEF"}, {"set_hash", hash}}, 30, json::array()},
      {"m/c.obj", {{"model_hash", hash}, {"geometry", hash}}, 2.5, {{"x", {{"found", true}, {"size_bytes", 7}}}}},
      {"m/d.obj", {{"model_hash", hash.substr(1)}, {"geometry", hash}}, 40, nullptr},
      {"m/e.obj", {{"model_hash", "g" + hash.substr(1)}, {"set_hash", 5}, {"geometry", hash}}, 50, "x"},
  };
  std::string lines;
  for (const Copy& copy : copies) {
    json record = json::parse(RecordLine(copy.path, "paint"));
    record["content"] = copy.content;
    record["input"]["size_bytes"] = copy.size;
    record["files"] = copy.files;
    lines += record.dump() + "\n";
  }
  WriteFile(dir.path / "a.ndjson", lines);
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "a.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  const json duplicates = json::parse(PageData(ReadFile(dir.path / "page.html")))["meta"]["summary"]["duplicates"];
  // Bytes: a, b and c (c's size is none: 0), 40 - 0 wasted; files: a's 5
  // bytes found and b's none, 5 - 0; geometry: c, d, e, whose sets are
  // none, 0.
  EXPECT_EQ(duplicates["kinds"], json::parse(R"([["bytes", 1, 40], ["files", 1, 5], ["geometry", 1, 0]])"));
  ASSERT_EQ(duplicates["groups"].size(), 3u);
  EXPECT_EQ(duplicates["groups"][0][0], "bytes");
  EXPECT_EQ(duplicates["groups"][0][2], 3);
  EXPECT_EQ(duplicates["groups"][0][4], json::parse(R"([["m/a.obj", 0, "obj", 10], ["m/b.obj", 1, "obj", 30],
                                                         ["m/c.obj", 2, "obj", 0]])"));
}

// The page says which memory limit the records were made under, a file
// counted once, under the limit of the record its row shows.
TEST(PageCli, CountsTheFilesUnderEachMemoryLimit) {
  ScratchDir dir;
  const auto limited = [](const std::string& path, const char* status, unsigned long long mib) {
    json record = json::parse(RecordLine(path, "paint"));
    record["status"] = status;
    if (mib != 0) record["limits"] = {{"max_memory_mib", mib}};
    return record.dump() + "\n";
  };
  WriteFile(dir.path / "a.ndjson", limited("m/a.obj", "ok", 1606) + limited("m/b.obj", "memory_limit", 256) +
                                       limited("m/c.obj", "ok", 0) + limited("m/d.obj", "memory_limit", 256));
  // d.obj again, ok under more: its row is this one.
  WriteFile(dir.path / "b.ndjson", limited("m/d.obj", "ok", 1606));
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "a.ndjson", "b.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  EXPECT_EQ(data["meta"]["memory_limits"], json::parse("[[256, 1], [1606, 2], [null, 1]]"));
}

// A record of this tool (its path and status text, as every reader of
// records asks) whose other fields have other types than its schema's
// still makes a row, of what can be read.
TEST(PageCli, OddFieldsMakeARowOfWhatCanBeRead) {
  ScratchDir dir;
  WriteFile(dir.path / "odd.ndjson",
            R"({"schema_version":3,"tool":{"name":"model-inspect","version":2},"input":{"path":"m/a.obj","size_bytes":"x"},)"
            R"("status":"crashed","warnings":"x","materials":[{"textures":"x","name":3},7],"meshes":[1],"cached":"yes",)"
            R"("scene":{"counts":"x","bounding_box":{"min":"a"}},"seconds":{"total":"slow"},"preview":[1]})"
            "\n");
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "odd.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  ASSERT_EQ(data["rows"].size(), 1u);
  const json& row = data["rows"][0];
  EXPECT_EQ(Field(data, row, "path"), "m/a.obj");
  EXPECT_EQ(Field(data, row, "size_bytes"), "x");
  EXPECT_EQ(Field(data, row, "seconds"), nullptr);
  EXPECT_EQ(Field(data, row, "preview"), nullptr);  // a preview that is no name
}

TEST(PageCli, RefusesWhatIsNotRecordsAndLeavesNoPage) {
  ScratchDir dir;
  WriteFile(dir.path / "in.ndjson", RecordLine("a.obj", "x") + "{\"not\":\"a record\"}\n");
  // Fields of the wrong types, as a hand-made or damaged file may have them.
  WriteFile(dir.path / "odd.ndjson", "{\"schema_version\":\"1\",\"tool\":7}\n");
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"--html-report", "page.html", "in.ndjson"},
       "model-inspect: line 2 of 'in.ndjson' is no record of this tool (schema version 3); refusing to make a page of "
       "it\n"},
      {{"--html-report", "page.html", "missing.ndjson"}, "model-inspect: cannot read 'missing.ndjson': No such file or directory\n"},
      {{"--html-report", "page.html", "odd.ndjson"},
       "model-inspect: line 1 of 'odd.ndjson' is no record of this tool (schema version 3); refusing to make a page of "
       "it\n"},
      {{"--html-report", "none/page.html", "in.ndjson"}, "model-inspect: cannot write 'none/page.html': No such file or directory\n"},
  };
  for (const auto& [args, message] : rows) {
    const ToolRun run = RunTool(kTool, args, dir.path);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2) << message;
  }
}

// Temporary space that fails while the rows wait in their spill (a full
// TMPDIR: here no file there may pass 256 KiB, which the rows of 3,000
// records do long before the page itself is written) is named with its
// reason, status 2; as for a TMPDIR that is no folder, no page and no
// temporary file is left behind.
TEST(PageCli, TemporarySpaceThatFailsIsNamedAndLeavesNoPage) {
  ScratchDir dir;
  std::string records;
  for (int i = 0; i < 3000; ++i) records += RecordLine("set/m" + std::to_string(i) + ".obj", "x");
  WriteFile(dir.path / "in.ndjson", records);
  fs::create_directory(dir.path / "spills");
  const std::string spills = (dir.path / "spills").string(), missing = (dir.path / "none").string();
  const std::pair<std::string, std::string> rows[] = {
      {spills, "model-inspect: cannot hold the page's rows in a temporary file in '" + spills + "' (TMPDIR): File too large\n"},
      {missing, "model-inspect: cannot make a temporary file in '" + missing + "' (TMPDIR): No such file or directory\n"},
  };
  for (const auto& [folder, message] : rows) {
    RunOptions options;
    options.fileSizeLimit = rlim_t{256} << 10;
    options.environment = {"TMPDIR=" + folder};
    const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "in.ndjson"}, dir.path, options);
    EXPECT_EQ(run.status, 2) << folder;
    EXPECT_EQ(run.err, message);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.ndjson", "spills"})) << folder;
    EXPECT_TRUE(fs::is_empty(dir.path / "spills"));
  }
}

// A batch's page has a row for every record it wrote, also when they went
// to CSV; a page that cannot be opened stops the run before any work.
// A record served from the cache shows the seconds of the inspection that
// made it; the lookup's are its own detail.
TEST(PageCli, CachedRecordShowsTheInspectionsSeconds) {
  ScratchDir dir;
  fs::copy_file(Fixture("quad.off"), dir.path / "quad.off");
  // A file changed just before a run is not kept: it may be changing still.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ToolRun first = RunTool(kTool, {"--batch", "--cache", "c.db", "quad.off"}, dir.path);
  const ToolRun second = RunTool(kTool, {"--batch", "--cache", "c.db", "--html-report", "page.html", "quad.off"}, dir.path);
  ASSERT_NE(second.err.find("; 1 cached, 0 inspected"), std::string::npos) << second.err;
  char rounded[32];  // the page keeps four significant digits
  std::snprintf(rounded, sizeof rounded, "%.4g", json::parse(first.out)["seconds"]["total"].get<double>());
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  const json& row = data["rows"][0];
  EXPECT_DOUBLE_EQ(Field(data, row, "seconds").get<double>(), std::strtod(rounded, nullptr)) << row.dump();
  // The details by position, as the data names them.
  const json& keys = data["detail_keys"];
  const size_t cached = static_cast<size_t>(std::find(keys.begin(), keys.end(), "cached") - keys.begin());
  ASSERT_LT(cached, Field(data, row, "details").size()) << row.dump();
  EXPECT_TRUE(Field(data, row, "details")[cached].is_number()) << row.dump();
}

// Pictures are addressed from the page's own folder, whatever wrote them:
// a one-file run's --preview path, and batch mode's names in --previews.
// The seconds as the page writes them: four significant digits, a whole
// number as an integer, each as the JSON library writes the number read
// back, on either side of the range where the rounding's own text is it.
TEST(PageCli, SecondsAreWrittenRoundedToFourDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.123456, "0.1235"}, {0.099996, "0.1"},     {123.456, "123.5"}, {1234.4, "1234"},   {9999.6, "10000"},
      {-0.2499877, "-0.25"}, {0.0123456, "0.01235"}, {1.5e-5, "1.5e-05"}, {1e20, "1e+20"}, {2.5, "2.5"},
      // Below 0.1 the library's digits of a four-digit number are not
      // always those four: the page writes them as the library does.
      {0.01207, json(0.01207).dump()}};
  ScratchDir dir;
  std::string lines;
  for (size_t i = 0; i < cases.size(); ++i) {
    json record = json::parse(RecordLine("t/" + std::to_string(i) + ".obj", "m"));
    record["seconds"]["total"] = cases[i].first;
    lines += record.dump() + "\n";
  }
  WriteFile(dir.path / "records.ndjson", lines);
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "records.ndjson"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string data = PageData(ReadFile(dir.path / "page.html"));
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string start = "[\"t/" + std::to_string(i) + ".obj\",\"ok\",12,";
    const size_t at = data.find(start);
    ASSERT_NE(at, std::string::npos) << start;
    const size_t from = at + start.size();
    EXPECT_EQ(data.substr(from, data.find(',', from) - from), cases[i].second) << cases[i].first;
  }
}

TEST(PageCli, PicturesAreAddressedFromThePagesFolder) {
  ScratchDir dir;
  for (const char* folder : {"pv", "page", "m"}) fs::create_directory(dir.path / folder);
  fs::copy_file(Fixture("quad.off"), dir.path / "m/quad.off");
  fs::copy_file(Fixture("triangle.stl"), dir.path / "m/triangle.stl");
  const ToolRun one = RunTool(kTool, {"--format", "json", "--no-log", "--preview", "pv/a.png", "m/quad.off"}, dir.path);
  ASSERT_EQ(one.status, 0) << one.err;
  const ToolRun batch = RunTool(kTool, {"--batch", "--previews", "pv", "m/triangle.stl"}, dir.path);
  ASSERT_EQ(batch.status, 0) << batch.err;
  WriteFile(dir.path / "records.ndjson", one.out + batch.out);
  for (const bool previewsGiven : {false, true}) {
    std::vector<std::string> args{"--html-report", "page/r.html", "records.ndjson"};
    if (previewsGiven) args.insert(args.begin(), {"--previews", "pv"});
    const ToolRun page = RunTool(kTool, args, dir.path);
    ASSERT_EQ(page.status, 0) << page.err;
    const json data = json::parse(PageData(ReadFile(dir.path / "page/r.html")));
    EXPECT_EQ(Field(data, data["rows"][0], "preview"), json::array({"../pv/a.png"})) << previewsGiven;
    EXPECT_EQ(Field(data, data["rows"][1], "preview"), 1) << previewsGiven;  // the page works the name out from the path
    if (previewsGiven) {
      EXPECT_EQ(data["meta"]["previews"], "../pv");
    }
  }
}

TEST(PageCli, BatchWritesThePageOfItsRecords) {
  ScratchDir dir;
  fs::create_directory(dir.path / "m");
  for (const char* name : {"quad.off", "triangle.stl"}) fs::copy_file(Fixture(name), dir.path / "m" / name);
  WriteFile(dir.path / "m/broken.obj", "");
  for (const char* format : {"json", "csv"}) {
    const ToolRun run = RunTool(kTool, {"--batch", "--format", format, "--fail-on", "never", "--html-report", "page.html", "m"},
                                dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
    std::set<std::pair<std::string, std::string>> rows;
    for (const json& row : data["rows"]) rows.insert({Field(data, row, "path").get<std::string>(), Field(data, row, "status").get<std::string>()});
    EXPECT_EQ(rows, (std::set<std::pair<std::string, std::string>>{
                        {"m/broken.obj", "import_error"}, {"m/quad.off", "ok"}, {"m/triangle.stl", "ok"}}))
        << format;
  }
  const ToolRun refused = RunTool(kTool, {"--batch", "--html-report", "none/page.html", "m"}, dir.path);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "model-inspect: cannot write 'none/page.html': No such file or directory\n");
}

// Past a hundred thousand records the table lists only the files that need
// attention, while the sections above it count every record: 100,010
// files, every 10,000th from the 2nd crashed, every 20,000th from the 3rd
// with a warning, each of i + 1 bytes and half a second.
TEST(PageCli, PastAHundredThousandRecordsTheTableListsWhatNeedsAttention) {
  ScratchDir dir;
  std::string lines;
  for (int i = 0; i < 100010; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "m/%06d.obj", i);
    const bool crashed = i % 10000 == 1, warned = i % 20000 == 2;
    lines += R"({"schema_version":3,"tool":{"name":"model-inspect","version":"9.9.9"},"input":{"path":")" +
             std::string(path) + R"(","size_bytes":)" + std::to_string(i + 1) + R"(},"status":")" +
             (crashed ? R"(crashed","error":"boom")" : R"(ok")") +
             (warned ? R"(,"warnings":[{"code":"TEXTURE_FILE_MISSING","severity":"warning","message":"m"}])" : "") +
             R"(,"seconds":{"total":0.5}})" + "\n";
  }
  WriteFile(dir.path / "big.ndjson", lines);
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "big.ndjson"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  const json& summary = data["meta"]["summary"];
  EXPECT_EQ(summary["files"], 100010);
  EXPECT_EQ(summary["statuses"], json::parse(R"([["ok", 99999], ["crashed", 11]])"));
  EXPECT_EQ(summary["size"], 5001050055.0);  // 1 + 2 + ... + 100010
  EXPECT_EQ(summary["seconds"], 50005.0);
  EXPECT_EQ(summary["formats"], json::parse(R"([["obj", 100010, 99999, 0.5, 0.5, 5001050055.0]])"));
  EXPECT_EQ(summary["largest"][0], json::parse(R"(["m/100009.obj", 100010.0, -1])"));  // ok: not in the table
  EXPECT_EQ(summary["histograms"][0][0], 100010);
  EXPECT_EQ(summary["histograms"][0][2], 0.0);  // log10 of 1 byte
  // The table: the 11 crashed files (1, 10001, ..., 100001) and the 6
  // warned ones (2, 20002, ..., 100002), in order.
  ASSERT_EQ(data["rows"].size(), 17u);
  EXPECT_EQ(Field(data, data["rows"][0], "path"), "m/000001.obj");
  EXPECT_EQ(Field(data, data["rows"][1], "path"), "m/000002.obj");
  EXPECT_EQ(data["meta"]["table"], json::parse(R"({"attention": 17, "sources": ["big.ndjson"]})"));
  const json& failures = summary["problems"][0];
  EXPECT_EQ(failures[0], "crashed: boom");
  EXPECT_EQ(failures[2], 11);
  EXPECT_EQ(failures[3][0], json::parse(R"(["m/000001.obj", 0])"));
  EXPECT_EQ(summary["problems"][1][0], "TEXTURE_FILE_MISSING (warning): m");
  EXPECT_EQ(summary["problems"][1][2], 6);
  EXPECT_EQ(summary["codes"], json::parse(R"([["TEXTURE_FILE_MISSING", 6,
      ["m/000002.obj", "m/020002.obj", "m/040002.obj", "m/060002.obj", "m/080002.obj", "m/100002.obj"]]])"));
}

// Past what the table holds, it lists the failures first, then the files
// that break a rule, then those with warnings, and says how many are left
// out; the sections above count every record, and a file recorded twice
// (here its last line, a crash after an ok) has one row. 100,010 files:
// the first 50,000 with a warning, the next 50,005 breaking a rule, the
// last 5 crashed: 5 + 50,005 + 49,990 warned ones make the 100,000 rows,
// and the warned files 49,990 to 49,999 are left out.
TEST(PageCli, PastTheTablesRoomFailuresComeFirstThenBrokenRulesThenWarnings) {
  ScratchDir dir;
  const auto line = [](int i, bool crashed) {
    char path[32];
    std::snprintf(path, sizeof path, "m/%06d.obj", i);
    const char* code = i < 50000 ? "TEXTURE_FILE_MISSING" : "RULE_BROKEN";
    return R"({"schema_version":3,"tool":{"name":"model-inspect","version":"9.9.9"},"input":{"path":")" +
           std::string(path) + R"(","size_bytes":2},"status":")" + (crashed ? R"(crashed","error":"boom")" : R"(ok")") +
           (crashed ? "" : R"(,"warnings":[{"code":")" + std::string(code) + R"(","severity":"warning","message":"m"}])") +
           R"(,"seconds":{"total":0.5}})" + "\n";
  };
  std::string lines;
  for (int i = 0; i < 100010; ++i) lines += line(i, i >= 100005);
  lines += line(0, true);
  WriteFile(dir.path / "big.ndjson", lines);
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "big.ndjson"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "model-inspect: 1 record repeats a file recorded before; the page has one row a file (an ok record over "
            "any other, else the later)\n");
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  const json& summary = data["meta"]["summary"];
  EXPECT_EQ(summary["files"], 100010);
  EXPECT_EQ(summary["statuses"], json::parse(R"([["ok", 100005], ["crashed", 5]])"));
  EXPECT_EQ(summary["size"], 200020.0);
  EXPECT_EQ(summary["codes"][0][0], "RULE_BROKEN");
  EXPECT_EQ(summary["codes"][0][1], 50005);
  EXPECT_EQ(summary["codes"][1][1], 50000);
  EXPECT_EQ(data["meta"]["repeated"], 1);
  EXPECT_EQ(data["meta"]["table"], json::parse(R"({"attention": 100010, "sources": ["big.ndjson"]})"));
  ASSERT_EQ(data["rows"].size(), 100000u);
  std::vector<std::string> paths;
  for (const json& row : data["rows"]) paths.push_back(Field(data, row, "path"));
  // In the order of the file, the repeated file in the place of its first
  // record, with the ok record's row.
  EXPECT_EQ(paths[0], "m/000000.obj");
  EXPECT_EQ(Field(data, data["rows"][0], "status"), "ok");
  EXPECT_EQ(paths[49989], "m/049989.obj");
  EXPECT_EQ(paths[49990], "m/050000.obj");
  EXPECT_EQ(paths[99994], "m/100004.obj");
  EXPECT_EQ(paths[99995], "m/100005.obj");
  EXPECT_EQ(Field(data, data["rows"][99999], "status"), "crashed");
  EXPECT_EQ(summary["problems"][0][0], "crashed: boom");
  EXPECT_EQ(summary["problems"][0][2], 5);
  EXPECT_EQ(summary["problems"][0][3][0], json::parse(R"(["m/100005.obj", 99995])"));
}

// The page's table of warnings holds 2,000 messages: a row names one of
// them by its number, and a warning past them in full; the summary still
// tells every message apart. 2,500 files, each with a message of its own.
TEST(PageCli, DistinctWarningsPastTheTablesAreGivenInFullAndCounted) {
  ScratchDir dir;
  std::string lines;
  for (int i = 0; i < 2500; ++i)
    lines += R"({"schema_version":3,"tool":{"name":"model-inspect","version":"9.9.9"},"input":{"path":"m/)" +
             std::to_string(i) + R"(.obj"},"status":"ok","warnings":[{"code":"W","severity":"warning","message":"m)" +
             std::to_string(i) + R"("}]})" + "\n";
  WriteFile(dir.path / "w.ndjson", lines);
  const ToolRun run = RunTool(kTool, {"--html-report", "page.html", "w.ndjson"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json data = json::parse(PageData(ReadFile(dir.path / "page.html")));
  ASSERT_EQ(data["meta"]["warnings"].size(), 2000u);
  EXPECT_EQ(data["meta"]["warnings"][1999], json::parse(R"(["W", "warning", "m1999"])"));
  EXPECT_EQ(data["meta"]["warnings_outside"], 500);
  ASSERT_EQ(data["rows"].size(), 2500u);
  const size_t warnings = DetailIndex("w");
  EXPECT_EQ(Field(data, data["rows"][1999], "details")[warnings], json::parse("[1999]"));
  EXPECT_EQ(Field(data, data["rows"][2000], "details")[warnings], json::parse(R"([["W", "warning", "m2000"]])"));
  EXPECT_EQ(data["meta"]["summary"]["problem_groups"], 2500);
  EXPECT_EQ(data["meta"]["summary"]["problem_files_untold"], 0);
  EXPECT_EQ(data["meta"]["summary"]["codes"][0][1], 2500);
}

// More items than memory holds are sorted through runs on disk: every item
// comes back once, in byte order, those of one key together and in the
// order they came (their number after the key).
TEST(SortedSpill, SortsMoreThanItHoldsThroughRunsOnDisk) {
  SortedSpill sort;
  constexpr uint64_t kItems = 1000000;
  std::vector<std::string> expected;
  for (uint64_t i = 0; i < kItems; ++i) {
    // Keys of every length up to 40 bytes, a NUL in some, each twice.
    std::string key = std::to_string((i * 7919) % (kItems / 2)) + std::string(i % 41, 'k');
    if (i % 5 == 0) key += std::string(1, '\0') + "z";
    std::string item = SortKey(key) + BigEndian(i) + std::string(100, 'p');
    expected.push_back(item);
    SortAdd(sort, std::move(item));
  }
  EXPECT_GE(sort.runs.size(), 2u);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  ASSERT_TRUE(SortEach(sort, [&got](std::string_view item) { got.emplace_back(item); }));
  CloseSortedSpill(sort);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  // A key and a longer key that begins with it, NUL and all, sort apart.
  EXPECT_LT(SortKey(std::string("a")), SortKey(std::string("a\0", 2)));
  EXPECT_LT(SortKey(std::string("a\0", 2)), SortKey(std::string("a\0\0", 3)));
  EXPECT_LT(SortKey(std::string("a\0\0", 3)), SortKey(std::string("ab")));
}

}  // namespace
