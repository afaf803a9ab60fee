// The HTML report: one self-contained page over records, written as the
// records come (a compact row each), so memory does not grow with them.
#pragma once

#include <nlohmann/json.hpp>  // the summary holds JSON values

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "duplicates/copies.h"
#include "paths.h"
#include "options.h"
#include "record/record.h"

// What the page says of every record, worked out from its rows
// (summary.cpp).
struct PageSummary {
  struct Format {
    std::string name;
    unsigned long long files = 0, ok = 0;
    double size = 0;
    std::map<double, unsigned long long> seconds;  // each value (four digits) -> files
  };
  struct Ranked {
    double value;
    unsigned long long order;  // of the file, among all
    std::string path;
    long long row;  // in the table; -1: not there
  };
  struct Code {
    std::string name;
    unsigned long long files;
    Json first;  // paths
  };
  struct Group {
    std::string title;
    bool failure;
    unsigned long long files;
    Json first;  // [path, row in the table]
    unsigned long long lastFile;
  };
  unsigned long long files = 0, cached = 0;
  double size = 0, seconds = 0, lookups = 0;
  std::vector<std::pair<std::string, unsigned long long>> statuses;  // in order of first sight
  std::unordered_map<std::string, size_t> statusAt;
  std::vector<Format> formats;
  std::unordered_map<std::string, size_t> formatAt;
  // A histogram on a log axis, of the values a first pass bounded.
  struct Distribution {
    unsigned long long values = 0, zeros = 0;
    double low = INFINITY, high = -INFINITY;  // log10 of the positive values
    std::vector<unsigned long long> bins;
  };
  Distribution distributions[5];  // size, vertices, faces, seconds, texture memory
  std::vector<Ranked> slowest, largest;
  std::vector<Code> codes;
  std::unordered_map<std::string, size_t> codeAt;
  std::vector<Group> groups;  // failures by status and error, warnings by message
  std::unordered_map<std::string, size_t> groupAt;
  unsigned long long untracked = 0;  // files' messages past the groups told apart
  struct Generator {
    Json name;  // null: none said
    unsigned long long files = 0;
    std::vector<std::pair<std::string, unsigned long long>> units;  // "0.01 m, +Z up" -> files
  };
  std::vector<Generator> generators;
  std::unordered_map<std::string, size_t> generatorAt;  // by name's JSON
  Json missingRows = Json::array();  // [path, texture, materials naming it]
  unsigned long long missingTotal = 0, missingFiles = 0, missingFilesLeft = 0, missingUnlisted = 0;
};

// Up to this many records, the page's table lists every file; beyond, the
// files that need attention (failures, then files that break a rule, then
// those with warnings), up to as many, and kPageTableBytes of rows.
constexpr size_t kPageTableRows = 100000;
constexpr size_t kPageTableBytes = 40u << 20;

// Items (byte strings) sorted in bounded memory (sorted_spill.cpp): held
// up to a budget, then spilled as sorted runs into one unnamed file.
struct SortedSpill {
  FILE* file = nullptr;  // opened at the first run
  struct Held {
    uint64_t prefix;  // the first eight bytes, as a number that sorts as they do
    uint32_t at, size;  // in `bytes`
  };
  std::string bytes;  // the held items, one after another
  std::vector<Held> held;
  long long end = 0;  // of the file
  std::vector<std::pair<long long, long long>> runs;
  int error = 0;  // errno of the first failure
};

// Why a row is in the table past kPageTableRows, the first first; kRest:
// it is not.
enum class RowNeed : uint8_t { kFailure, kRuleBroken, kWarnings, kRest };
constexpr size_t kRowNeeds = 4;

// A row as the page keeps it until the end: where its texts are in the
// rows' spill, and what the table and the sections above it need first.
struct PageEntry {
  uint64_t order;   // of its file's first record
  int64_t offset;   // of its row's text; its summary's and its copy's follow
  uint32_t rowSize, summarySize, copySize;
  RowNeed need;
  bool ok;  // its record's status is ok
  uint64_t memoryLimit;  // limits.max_memory_mib; 0: none
  double values[5];      // size, vertices, faces, seconds, texture memory; NaN: none
};

// A page being written: into a temporary file beside it, renamed into
// place when it is whole. The rows wait in an unnamed spill file until
// the end, when it is known which file has which row and how many the
// table lists; what is kept of each row goes to disk too, so memory does
// not grow with the records.
struct PageWriter {
  std::string path;
  TemporaryFile temporary;  // the page being written; no file when none
  FILE* spill = nullptr;    // the rows' texts
  long long spilled = 0;    // bytes
  FILE* entries = nullptr;  // PageEntry of each row, in order (over record files: once sorted)
  unsigned long long records = 0;
  size_t rows = 0;        // written into the page
  std::string tool, library;  // as the first record gives them
  int error = 0;              // errno of the first failed write
  unsigned long passedOver = 0;  // records of another schema version, left out
  std::unordered_map<std::string, size_t> warnings;  // warnings (code, severity, text) in the page's table
  Json warningList = Json::array();                  // the same, in order
  unsigned long long warningsOutside = 0;            // warnings past that table, given in full in their rows
  // Over record files, which may hold a file more than once (a shard given
  // twice, a run and its resumption): one row a file, the records sorted
  // by key to find it.
  bool onePerPath = false;
  SortedSpill byKey;
  unsigned long repeated = 0;        // records of a file that has a row already
  std::vector<std::string> sources;  // the record files, for a page that lists only some
};

// The fields of a page row, in their order; the page's data names them
// ("columns") and its script finds each by that name.
enum class PageColumn { kPath, kStatus, kSize, kSeconds, kVertices, kFaces, kTextures, kCodes, kPreview, kDetails };
constexpr PageColumn kPageColumns[] = {PageColumn::kPath,     PageColumn::kStatus,   PageColumn::kSize,
                                       PageColumn::kSeconds,  PageColumn::kVertices, PageColumn::kFaces,
                                       PageColumn::kTextures, PageColumn::kCodes,    PageColumn::kPreview,
                                       PageColumn::kDetails};
constexpr const char* PageColumnName(PageColumn column) {
  constexpr const char* kNames[] = {"path",  "status",  "size_bytes", "seconds", "vertices", "faces", "texture_gpu_bytes",
                                    "codes", "preview", "details"};
  return kNames[static_cast<int>(column)];
}

// The details of a row, by position, in this order: error, counts (nodes,
// meshes, materials, embedded textures), bounding box, materials, meshes,
// warnings, how many more materials, meshes and warnings, cached (the
// lookup's seconds, or true), missing textures, how many more of them, the
// scene's source (generator, metres a unit, up axis, front axis).
constexpr const char* kDetailKeys[] = {"e", "c", "b", "m", "h", "w", "mm", "hm", "wm", "cached", "x", "xm", "g"};
constexpr size_t DetailIndex(std::string_view key) {
  size_t i = 0;
  while (i < std::size(kDetailKeys) && key != kDetailKeys[i]) ++i;
  return i;
}

// sorted_spill.cpp
// Adds `item`; a failure to spill is kept in `sort.error`.
void SortAdd(SortedSpill& sort, std::string_view item);
// Hands every item to `visit` in byte order; false (errno in
// `sort.error`) when a run cannot be written or read back.
bool SortEach(SortedSpill& sort, const std::function<void(std::string_view)>& visit);
void CloseSortedSpill(SortedSpill& sort);
// A number as 8 bytes that sort as it does, and back.
std::string BigEndian(uint64_t value);
uint64_t FromBigEndian(std::string_view bytes);
// `key` as the start of an item: items of one key sort together, before
// those of any key it is the start of (NUL escaped, two NULs at its end).
std::string SortKey(std::string_view key);

// page_assets.cpp (generated from page.html, page.css and page.js)
// The page up to where its data goes, and from there to its end.
const char* PageHead();
const char* PageTail();

// summary.cpp
// What the row's file needs: kFailure when not ok, kRuleBroken when it
// breaks a rule, kWarnings with other warnings, else kRest.
RowNeed NeedOf(const Json& row);
// Bounds the distributions by the entry's values (a first pass over the
// rows), then counts them into the bins (the second).
void BoundDistributions(PageSummary& summary, const PageEntry& entry);
void CountDistributions(PageSummary& summary, const PageEntry& entry);
// Counts the row (`written`: its place in the table, -1 when the table
// does not list it; `warningTable`: the page's warnings, which rows name
// by number).
void AddToSummary(PageSummary& summary, const Json& row, long long written, const Json& warningTable);
// The summary as the page's data gives it ("summary").
Json SummaryJson(PageSummary& summary);
// The duplicate groups of the files whose copies (as CopyText gives
// them) are added, in the rows' order, with their places in the table.
struct PageDuplicates {
  SortedSpill byHash;
  unsigned long long order = 0;
};
std::string CopyText(const DuplicateCopy& copy);
void AddCopy(PageDuplicates& duplicates, std::string_view copyText, long long row);
// Those groups as the page's data gives them ("summary.duplicates"): for
// each kind its groups and the bytes they waste, and the groups that waste
// the most, each with its first files (path, place in the table or -1,
// format, bytes); null when the spill cannot be read back.
Json DuplicatesJson(PageDuplicates& duplicates);

// page.cpp
// Opens the page; false after one line on `err`.
bool StartPage(PageWriter& page, const std::string& path, FILE* err);
// Adds the record's row: its fields as kPageColumns lists them, the
// details each warning by its number in the page's table.
void AddPageRow(PageWriter& page, const Json& record);
// Ends the data (with the previews' folder relative to the page, and what
// stopped the run, if anything) and puts the page in place; false after one
// line on `err`, the page then left as it was.
bool FinishPage(PageWriter& page, const std::string& previewDir, const std::string& stopped, FILE* err);
// --html-report without --batch: a page over the records of the files
// named (standard input when none); the exit status.
int RunHtmlReport(const Options& options, FILE* err);
