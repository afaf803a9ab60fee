// A record's document as the page reads it: its top-level members found
// once, for the parts of the page that read them there.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <simdjson.h>

struct PageWriter;

// The top-level members of a record's document that its row reads, found
// in one pass over them (each looked up by name passes over a score).
enum class Top : uint8_t {
  kInput, kStatus, kSeconds, kScene, kWarnings, kError, kMaterials, kMeshes, kCached, kPreview, kLimits, kContent, kFiles,
  kTool, kLibrary
};
constexpr std::string_view kTopNames[] = {"input",  "status",  "seconds", "scene",  "warnings", "error",   "materials", "meshes",
                                     "cached", "preview", "limits",  "content", "files",   "tool",    "library"};
struct TopMembers {
  simdjson::dom::element document;
  simdjson::dom::element nodes[std::size(kTopNames)];
  bool has[std::size(kTopNames)] = {};
  std::string path;  // RecordedDocumentPath of the document, found once for the key and the copy
  // The member, or null when the record has none.
  const simdjson::dom::element* operator[](Top member) const {
    return has[static_cast<size_t>(member)] ? &nodes[static_cast<size_t>(member)] : nullptr;
  }
};

// row_values.cpp
// PreviewOf the record, written: values made of its input only when it
// names a picture.
void AppendDocumentPreview(const PageWriter& page, const TopMembers& document, std::string_view path, std::string& row);

// read.cpp
// Finds the members in `document` (a record's: any value), and its
// recorded path.
void FindTopMembers(const simdjson::dom::element& document, TopMembers& top);

// node_text.cpp
// The member `key` of `object`; false when `object` is none, no object or
// has none.
bool PageMember(const simdjson::dom::element* object, std::string_view key, simdjson::dom::element& out);
// `value` (none: null) as DumpRecord writes it; the member `key` of
// `object` (none: null) likewise; a number that is not finite as null.
void AppendNode(const simdjson::dom::element* value, std::string& out);
void AppendMember(const simdjson::dom::element* object, std::string_view key, std::string& out);
void AppendDouble(double value, std::string& out);
void AppendCount(size_t count, std::string& out);
bool IsNumberNode(const simdjson::dom::element* value);
// The number as a double (NaN when it is none); whether it is the text.
double DoubleOf(const simdjson::dom::element& value);
bool IsTextNode(const simdjson::dom::element* value, std::string_view text);
// As Json's ==: numbers by value whatever their kind, arrays and objects
// item by item in order.
bool SameNode(const simdjson::dom::element* a, const simdjson::dom::element* b);
// The number rounded as the page rounds it (to four significant digits,
// a whole number as an integer; an array item by item), written; the
// number, NaN when it is none (or an array).
double AppendRounded(const simdjson::dom::element* value, std::string& out);
