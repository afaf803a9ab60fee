// The HTML report: one self-contained page over records, written as the
// records come (a compact row each), so memory does not grow with them.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "options.h"
#include "record/record.h"

// A page being written: into a temporary file beside it, renamed into
// place when it is whole.
struct PageWriter {
  std::string path;
  std::string temporary;
  FILE* file = nullptr;
  size_t rows = 0;
  std::string tool, library;  // as the first record gives them
  int error = 0;              // errno of the first failed write
  unsigned long passedOver = 0;  // records of another schema version, left out
  std::unordered_map<std::string, size_t> warnings;  // warnings (code, severity, text) in the page's table
  Json warningList = Json::array();                  // the same, in order
  // Over record files, which may hold a path more than once (a shard given
  // twice, a run and its resumption): one row a path, held until the end.
  bool onePerPath = false;
  std::vector<std::pair<std::string, bool>> held;     // each row, and whether its record is ok
  std::unordered_map<std::string, size_t> heldAt;     // a file's key -> its row in `held`
  unsigned long repeated = 0;                         // records of a path that has a row already
};

// The fields of a page row, in their order; the page's data names them
// ("columns") and its script finds each by that name.
enum class PageColumn { kPath, kStatus, kSize, kSeconds, kVertices, kFaces, kCodes, kPreview, kDetails };
constexpr PageColumn kPageColumns[] = {PageColumn::kPath,     PageColumn::kStatus, PageColumn::kSize,
                                       PageColumn::kSeconds,  PageColumn::kVertices, PageColumn::kFaces,
                                       PageColumn::kCodes,    PageColumn::kPreview, PageColumn::kDetails};
constexpr const char* PageColumnName(PageColumn column) {
  constexpr const char* kNames[] = {"path", "status", "size_bytes", "seconds", "vertices", "faces", "codes",
                                    "preview", "details"};
  return kNames[static_cast<int>(column)];
}

// page_assets.cpp (generated from page.html, page.css and page.js)
// The page up to where its data goes, and from there to its end.
const char* PageHead();
const char* PageTail();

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
