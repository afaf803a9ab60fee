// The HTML report: one self-contained page over records, written as the
// records come (a compact row each), so memory does not grow with them.
#pragma once

#include <nlohmann/json.hpp>  // the summary holds JSON values

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "paths.h"
#include "record/record.h"

// Up to this many records, the page's table lists every file; beyond, the
// files that need attention (failures, then files that break a rule, then
// those with warnings), up to as many, and kPageTableBytes of rows.
constexpr size_t kPageTableRows = 100000;
constexpr size_t kPageTableBytes = 40u << 20;

// Items (byte strings) sorted in bounded memory (sorted_spill.cpp): held
// up to a budget, then spilled as sorted runs into one unnamed file.
struct SortedSpill {
  FILE* file = nullptr;  // opened at the first run
  std::string buffer;    // the file's, while it is open
  struct Held {
    uint64_t prefix[3];  // the first 24 bytes, as numbers that sort as they do (most items differ there)
    uint32_t at, size;  // in `bytes`
  };
  std::string bytes;  // the held items, one after another
  std::vector<Held> held;
  long long end = 0;  // of the file
  std::vector<std::pair<long long, long long>> runs;
  int error = 0;  // errno of the first failure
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
  FILE* entries = nullptr;  // PageEntry of each row, in order (over record files: of every record, then one a file)
  std::string buffers[4];   // of the page being written, the spill, the entries (two), while they are open
  unsigned long long records = 0;
  size_t rows = 0;        // written into the page
  std::string tool, library;  // as the first record gives them
  int error = 0;              // errno of the first failed write of the page
  int spillError = 0;         // errno of the first failed write or read of a spill (in TMPDIR)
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
// scene's source (generator, metres a unit, up axis, front axis), the
// scene's geometry (kGeometryFigures; none when the record has none).
constexpr const char* kDetailKeys[] = {"e", "c", "b", "m", "h", "w", "mm", "hm", "wm", "cached", "x", "xm", "g", "t"};
constexpr size_t DetailIndex(std::string_view key) {
  size_t i = 0;
  while (i < std::size(kDetailKeys) && key != kDetailKeys[i]) ++i;
  return i;
}

// The scene's geometry in a row's details, by position, in this order
// (the page's data names them): the scene's topology figures as the record
// gives them, area and volume rounded, then the components of its meshes
// (each mesh's after welding) added up.
constexpr const char* kGeometryFigures[] = {
    "meshes",         "closed_meshes",      "open_meshes",           "non_manifold_meshes", "inconsistent_meshes",
    "inside_out_meshes", "boundary_edges",  "non_manifold_edges",    "non_manifold_vertices", "degenerate_faces",
    "duplicate_faces", "area",              "volume",                "components"};
constexpr size_t GeometryIndex(std::string_view key) {
  size_t i = 0;
  while (i < std::size(kGeometryFigures) && key != kGeometryFigures[i]) ++i;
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

// page.cpp
// Opens the page; false after one line appended to `said`.
bool StartPage(PageWriter& page, const std::string& path, std::string& said);
// Adds the record's row: its fields as kPageColumns lists them, the
// details each warning by its number in the page's table.
void AddPageRow(PageWriter& page, const Json& record);
// Ends the data (with the previews' folder relative to the page, and what
// stopped the run, if anything) and puts the page in place; false after one
// line appended to `said`, the page then left as it was. The note on
// records that repeat a file is appended to `said` too.
bool FinishPage(PageWriter& page, const std::string& previewDir, const std::string& stopped, std::string& said);
// True when the page was not finished for its temporary space (TMPDIR):
// a spill could not be written or read back. FinishPage's line says so.
inline bool SpillFailed(const PageWriter& page) { return page.spillError != 0; }

// What --html-report without --batch is asked: the page, the record
// files (standard input when none), the previews' folder (empty: none).
struct PageRequest {
  std::string page;
  std::vector<std::string> inputs;
  std::string previewDir;
};
// A page over the records of the files named; the exit status (2 for
// records refused and for temporary space that failed, 1 when the page
// cannot be written).
int RunHtmlReport(const PageRequest& request, FILE* err);
