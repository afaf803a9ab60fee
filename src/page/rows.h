// The page's own parts, behind one header: how a row is made of a record
// (as values, or in the reader's document), how the page reads record
// files, and what the summary counts of the rows at the end.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "duplicates/copies.h"
#include "page/page.h"

// Lists in a row's details stop at this many entries; the rest are counted.
constexpr size_t kDetailItems = 16;
constexpr size_t kMessageBytes = 300;
// Missing textures of one file listed, each once with the number of its
// materials that name it.
constexpr size_t kMissingItems = 1000;
// Distinct warnings kept in the page's table (a few hundred bytes each);
// the rest are given in full in the rows that have them, and counted.
constexpr size_t kWarningTable = 2000;

// What the Geometry section says of every record (geometry.cpp): how many
// models were measured, how many of them are closed, open, non-manifold,
// inside-out or wound inconsistently (a model can be several), how many ok
// records were not measured, and the worst files first.
struct PageGeometry {
  unsigned long long measured = 0, notMeasured = 0;
  unsigned long long closed = 0, open = 0, nonManifold = 0, insideOut = 0, inconsistent = 0;
  struct Worst {
    double edges;  // boundary and non-manifold edges
    unsigned long long order;
    std::string path;
    long long row;  // in the table; -1: not there
    Json figures;   // the row's geometry detail
  };
  std::vector<Worst> worst;  // the most edges first, up to kGeometryWorst
};
constexpr size_t kGeometryWorst = 10;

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
  // The group (key, title) of each warning in the page's table, made once.
  std::vector<std::pair<std::string, std::string>> tableGroups;
  struct Generator {
    Json name;  // null: none said
    unsigned long long files = 0;
    std::vector<std::pair<std::string, unsigned long long>> units;  // "0.01 m, +Z up" -> files
  };
  std::vector<Generator> generators;
  std::unordered_map<std::string, size_t> generatorAt;  // by name's JSON
  Json missingRows = Json::array();  // [path, texture, materials naming it]
  unsigned long long missingTotal = 0, missingFiles = 0, missingFilesLeft = 0, missingUnlisted = 0;
  PageGeometry geometry;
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

// What the page keeps of a row until its end: the row's text (safe in
// the script element), the summary's (SummaryRow), what the table needs,
// and of its record: the file's copy (CopyText), its key (RecordedKey),
// its memory limit, whether it is ok.
struct RowTexts {
  std::string row, summary;
  RowNeed need;
  double values[5];  // size, vertices, faces, seconds, texture memory
  std::string copy, key;
  uint64_t memoryLimit = 0;  // limits.max_memory_mib; 0: none
  bool ok = false;
};

// row_values.cpp
// The row of a record made as values (a line only the JSON library reads,
// a record a batch hands on). The page's first names the page's versions.
RowTexts RowOfRecord(PageWriter& page, const Json& record);
// Where the record's picture is, as the row says it (PreviewOf's rule).
Json PreviewOf(const PageWriter& page, const Json& record, const std::string& path);
// `path` (as the current folder sees it) seen from the page's folder.
std::string SeenFromPage(const std::string& path, const std::string& page);
// The JSON text, safe inside <script>: no "<" at all.
std::string ScriptSafe(const Json& value);
// `text` with every "<" written as \u003c.
void MakeScriptSafe(std::string& text);

// The record's members its row reads (document.h).
struct TopMembers;

// row_document.cpp
// The same row written from the record's document as the reader parsed
// it, without making values of it, into `out` (its texts' capacity kept
// from one record to the next).
void RowOfDocument(PageWriter& page, const TopMembers& document, RowTexts& out);

// read.cpp
// Reads `name` (standard input for "-"), a record a line, into the page,
// through the one reader (ReadRecordDocuments). Passed over with a note:
// records of another schema version, a cut last line, and a line cut
// short by a killed run with a record another run appended after it (that
// record kept). Anything else that is not one of this tool's records
// refuses the file: false with one line. The notes and that line are
// appended to `said`, in order, for the caller to print.
bool ReadRecords(const std::string& name, PageWriter& page, std::string& said);

// page.cpp
// Keeps the row's texts and its entry until the page's end.
void AddPageTexts(PageWriter& page, const RowTexts& texts);

// page_assets.cpp (generated from page.html, page.css, page.js and page_table.js)
// The page up to where its data goes, and from there to its end.
const char* PageHead();
const char* PageTail();

// geometry.cpp
// The row's geometry detail (kGeometryFigures) of the record's scene
// topology, as values or from the record's document; null, or nothing
// written, when the record has none.
Json GeometryDetail(const Json& record);
void GeometryText(const simdjson::dom::element* scene, const simdjson::dom::element* meshes, std::string& out);
// Counts the file into the Geometry section: `figures` its row's geometry
// detail (null: none), `ok` whether its record is, `order` its place among
// all files, `row` its place in the table (-1: not listed).
void AddGeometry(PageGeometry& geometry, const simdjson::dom::element* figures, bool ok, const std::string& path,
                 long long row, unsigned long long order);
// The section as the page's data gives it ("summary.geometry").
Json GeometryJson(const PageGeometry& geometry);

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
void AddToSummary(PageSummary& summary, const simdjson::dom::element& row, long long written, const Json& warningTable);
// The summary as the page's data gives it ("summary").
Json SummaryJson(PageSummary& summary);
// The duplicate groups of the files whose copies (as CopyText gives
// them) are added, in the rows' order, with their places in the table.
struct PageDuplicates {
  SortedSpill byHash;
  unsigned long long order = 0;
};
std::string CopyText(const DuplicateCopy& copy);
// CopyText of DuplicateCopyOf the record, read in its document, into
// `text` (its capacity kept from one record to the next).
void DocumentCopyText(const TopMembers& document, std::string& text);
void AddCopy(PageDuplicates& duplicates, std::string_view copyText, long long row);
// Those groups as the page's data gives them ("summary.duplicates"): for
// each kind its groups and the bytes they waste, and the groups that waste
// the most, each with its first files (path, place in the table or -1,
// format, bytes); null when the spill cannot be read back.
Json DuplicatesJson(PageDuplicates& duplicates);

