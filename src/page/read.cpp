// The page's reading of record files: through the one reader, with the
// page's own rule for what else a line may be.
#include <algorithm>
#include <cstdio>
#include <string>

#include <simdjson.h>

#include "page/document.h"
#include "page/rows.h"
#include "paths.h"

namespace {

// What of a record the page reads (a record's colours, nodes and embedded
// textures are most of its bytes, and not read).
const RecordParts& PageParts() {
  static const RecordParts parts = Json::parse(R"({
    "library": {"version": true}, "error": true, "cached": true, "preview": true, "limits": true,
    "seconds": true, "warnings": true, "content": true, "files": {"found": true, "size_bytes": true},
    "scene": {"counts": true, "bounding_box": true, "source": true, "textures": true, "topology": true},
    "materials": {"name": true, "textures": {"type": true, "path": true, "found": true}},
    "meshes": {"name": true, "vertices": true, "faces": true, "primitives": true,
               "topology": {"welded": {"components": true}}}})");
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
  said += "model-inspect: '" + TerminalText(name) + "' holds " + CountText(others.count, "record", "records") +
          " of schema version " + versions + " (the first on line " + std::to_string(others.firstLine) +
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

using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;

bool Get(const Node& object, const char* key, Node& out) {
  return object.type() == NodeType::OBJECT && simdjson::dom::object(object).at_key(key).get(out) == simdjson::SUCCESS;
}

std::string_view TextOf(const Node& object, const char* key) {
  Node value;
  return Get(object, key, value) && value.type() == NodeType::STRING ? std::string_view(value) : std::string_view();
}

// RecordedKey of the record's document.
std::string DocumentKey(const TopMembers& document) {
  Node key, bytes;
  const Node* input = document[Top::kInput];
  if (input == nullptr || !Get(*input, "key", key) || key.type() != NodeType::STRING)
    return document.path;
  if (!Get(*input, "key_bytes", bytes)) return std::string(std::string_view(key));
  std::string read;
  return bytes.type() == NodeType::STRING && BytesFromHex(std::string(std::string_view(bytes)), read) ? read : "";
}

// What the row's entry needs of its record, read in its document (as
// RowOfRecord reads it in values), and the page's versions of its first.
void EntryFacts(PageWriter& page, const TopMembers& document, RowTexts& texts) {
  Node limit;
  if (page.records == 0) {
    const Node *tool = document[Top::kTool], *library = document[Top::kLibrary];
    page.tool = tool != nullptr ? std::string(TextOf(*tool, "version")) : "";
    page.library = library != nullptr ? std::string(TextOf(*library, "version")) : "";
  }
  texts.key = DocumentKey(document);
  const Node* limits = document[Top::kLimits];
  if (limits != nullptr && Get(*limits, "max_memory_mib", limit)) {
    if (limit.type() == NodeType::UINT64) texts.memoryLimit = uint64_t(limit);
    if (limit.type() == NodeType::INT64 && int64_t(limit) >= 0) texts.memoryLimit = static_cast<uint64_t>(int64_t(limit));
  }
  const Node* status = document[Top::kStatus];
  texts.ok = status != nullptr && status->type() == NodeType::STRING && std::string_view(*status) == "ok";
}

// `texts` is the last record's, kept for its strings' capacity.
void AddDocumentRow(PageWriter& page, const Node* document, std::string_view line, RowTexts& texts) {
  if (document == nullptr) return AddPageRow(page, ParseRecordLine(line, PageParts()));
  texts.memoryLimit = 0;
  TopMembers top;
  FindTopMembers(*document, top);
  RowOfDocument(page, top, texts);
  EntryFacts(page, top, texts);
  AddPageTexts(page, texts);
}

}  // namespace

void FindTopMembers(const Node& document, TopMembers& top) {
  top.document = document;
  top.path = RecordedDocumentPath(document);
  if (document.type() != NodeType::OBJECT) return;
  for (const simdjson::dom::key_value_pair member : simdjson::dom::object(document)) {
    for (size_t at = 0; at < std::size(kTopNames); ++at) {
      // A record names no member twice (the reader refuses one that does).
      if (top.has[at] || member.key != kTopNames[at]) continue;
      top.nodes[at] = member.value;
      top.has[at] = true;
      break;
    }
  }
}

bool ReadRecords(const std::string& name, PageWriter& page, std::string& said) {
  OtherVersions others;
  RowTexts texts;
  const bool ok = ReadRecordDocuments(
      // A record with a document is read there alone, whether it is one
      // of this tool's too: none of it is made values of.
      name, "refusing to make a page of it", CutLine::kNote, RecordParts::object(), true,
      [&page, &texts](const Json&, const simdjson::dom::element* document, std::string_view line) {
        AddDocumentRow(page, document, line, texts);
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
