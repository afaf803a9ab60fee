// The page's reading of record files: through the one reader, with the
// page's own rule for what else a line may be.
#include <algorithm>
#include <cstdio>
#include <string>

#include <simdjson.h>

#include "page/rows.h"
#include "paths.h"

namespace {

// What of a record the page reads (a record's colours, nodes and embedded
// textures are most of its bytes, and not read).
const RecordParts& PageParts() {
  static const RecordParts parts = Json::parse(R"({
    "library": {"version": true}, "error": true, "cached": true, "preview": true, "limits": true,
    "seconds": true, "warnings": true, "content": true, "files": {"found": true, "size_bytes": true},
    "scene": {"counts": true, "bounding_box": true, "source": true, "textures": true},
    "materials": {"name": true, "textures": {"type": true, "path": true, "found": true}},
    "meshes": {"name": true, "vertices": true, "faces": true, "primitives": true}})");
  return parts;
}

bool IsRecordOfAnyVersion(const Json& record) {
  return record.is_object() && Member(Member(record, "tool"), "name") == "model-inspect" && record.contains("schema_version");
}

// Records of another schema version in one input: how many, the first's
// line, and the versions.
struct OtherVersions {
  unsigned long count = 0, firstLine = 0;
  Json versions = Json::array();
};

void NoteOtherVersion(OtherVersions& others, const Json& version, unsigned long line) {
  if (others.count++ == 0) others.firstLine = line;
  if (std::find(others.versions.begin(), others.versions.end(), version) == others.versions.end())
    others.versions.push_back(version);
}

// Leaves the records of other versions out, with one line in `said`.
void PassOver(const std::string& name, const OtherVersions& others, PageWriter& page, std::string& said) {
  const std::string versions = others.versions.size() == 1 ? others.versions[0].dump() : others.versions.dump();
  said += "model-inspect: '" + TerminalText(name) + "' holds " + std::to_string(others.count) +
          " records of schema version " + versions + " (the first on line " + std::to_string(others.firstLine) +
          "); this tool reads version " + std::to_string(kRecordSchemaVersion) + ": passed over\n";
  page.passedOver += others.count;
}

// A line cut short by a killed run and the record the next run appended
// after it on the same line: that record, added to the page, with one
// line in `said`; false when `text` is no such line.
bool KeepAppendedRecord(const std::string& name, std::string_view text, unsigned long number, PageWriter& page,
                        std::string& said) {
  if (!IsRecordStart(std::string(text.substr(0, RecordStart().size())))) return false;
  const size_t next = text.find(RecordStart(), 1);
  if (next == std::string_view::npos) return false;
  const Json joined = ParseRecordLine(text.substr(next), nullptr);
  if (!IsToolRecord(joined)) return false;
  AddPageRow(page, joined);
  said += "model-inspect: '" + TerminalText(name) + "' line " + std::to_string(number) +
          " is cut short (a killed run?); passed over, and the record appended after it on the same line kept\n";
  return true;
}

void AddDocumentRow(PageWriter& page, const Json& record, const simdjson::dom::element* document, std::string_view line) {
  if (document == nullptr) return AddPageRow(page, ParseRecordLine(line, PageParts()));
  RowTexts texts;
  RowOfDocument(page, record, *document, texts);
  AddPageTexts(page, record, texts);
}

// What of a record the page reads as values (a few small members): the
// rest, and whether it is one of this tool's, it reads in the record's
// document.
const RecordParts& DocumentParts() {
  static const RecordParts parts = Json::parse(R"({
    "tool": {"version": true}, "library": {"version": true}, "input": true, "status": true, "preview": true,
    "limits": true})");
  return parts;
}

}  // namespace

bool ReadRecords(const std::string& name, PageWriter& page, std::string& said) {
  OtherVersions others;
  const bool ok = ReadRecordDocuments(
      name, "refusing to make a page of it", CutLine::kNote, DocumentParts(), true,
      [&page](const Json& record, const simdjson::dom::element* document, std::string_view line) {
        AddDocumentRow(page, record, document, line);
      },
      said,
      [&](const Json& parsed, std::string_view text, unsigned long number) {
        if (IsRecordOfAnyVersion(parsed) && parsed["schema_version"] != kRecordSchemaVersion) {
          NoteOtherVersion(others, parsed["schema_version"], number);
          return true;
        }
        return KeepAppendedRecord(name == "-" ? "standard input" : name, text, number, page, said);
      });
  if (ok && others.count > 0) PassOver(name == "-" ? "standard input" : name, others, page, said);
  return ok;
}
