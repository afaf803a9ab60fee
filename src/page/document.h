// A record's document as the page reads it: its top-level members found
// once, for the parts of the page that read them there.
#pragma once

#include <cstdint>
#include <iterator>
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
// Finds the members in `document` (a record's: any value).
void FindTopMembers(const simdjson::dom::element& document, TopMembers& top);
