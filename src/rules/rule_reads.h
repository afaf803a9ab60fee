// How the rules read a record as simdjson parsed it: a record read back is
// checked where the reader parsed it, without making values of it; each
// member a rule reads found or missing, and named where it is at fault.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rules_internal {

using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;
// A member read, or none (missing, or of another type).
using Found = std::optional<Node>;

// Where a member read is in the record, named only when it is at fault:
// the member `key` of `up`, or, with `key` null, its item `index`.
struct At {
  const At* up;
  const char* key;
  size_t index;
};

// The place `at` as a fault names it ("meshes[0].index").
std::string Where(const At* at);

// The types of member a rule reads.
enum class Kind { kCount, kFlag, kText, kArray, kObject, kPoint };

// Whether `value` is a number of any kind.
bool IsNumber(Node value);

// A whole number, 0 or more (what the JSON library reads as unsigned).
bool IsCount(Node value);

// A count's value, and as text.
unsigned long long CountOf(Node value);
std::string CountText(Node value);
// The items of an array.
size_t SizeOf(Node array);
// Whether `value` is of `kind`, and the kind as a fault names it.
bool IsOf(Node value, Kind kind);
const char* KindName(Kind kind);

// The member `key` of `object`, or none when it is no object or has none.
Found Get(Node object, std::string_view key);

// The member `key` of `object` (at `at`) when it is of `kind`, or null
// where `orNull`; else none, with `fault` said (the first fault only).
Found Read(Node object, const At* at, const char* key, Kind kind, std::string& fault, bool orNull = false);

// `item`, item `index` of a list (at `at`), when it is an object; else
// none, with `fault` said.
Found Item(Node item, const At* at, size_t index, std::string& fault);

// A texture whose image the record knows: its image, and, to name it in a
// broken rule's text or a fault, its path (a material's texture) or its
// index among the embedded ones.
struct Image {
  Node facts;
  Found path;                // none: an embedded texture
  size_t material, texture;  // where a material's is; `texture` is an embedded one's place
  Found index;               // an embedded texture's index
};

// The members of a record's top level the rules read, found in one pass
// for them all (the first of a name, as a look-up finds it).
struct TopLevel {
  Found scene, meshes, materials, embedded_textures, warnings, status;
  // What several rules read, worked out for the first and kept for the
  // rest, with the fault it met (see Once).
  mutable std::optional<Found> counts;
  mutable std::optional<std::optional<double>> side;
  mutable std::optional<std::vector<Image>> images;
  mutable std::string countsFault, sideFault, imagesFault;
};

// `memo`, worked out by `work` (which says its fault in the text it is
// given) the first time; `fault` gets its fault each time.
template <typename T, typename Work>
const T& Once(std::optional<T>& memo, std::string& memoFault, std::string& fault, Work work) {
  if (!memo) memo = work(memoFault);
  if (fault.empty()) fault = memoFault;
  return *memo;
}

// The record's top level, read once.
TopLevel TopLevelOf(Node record);

// The top-level member `key` (`member`, as found) when it is of `kind`;
// else none, with `fault` said.
Found ReadTop(const Found& member, const char* key, Kind kind, std::string& fault, bool orNull = false);

// Whether `value` is the text `text`.
bool IsText(Node value, std::string_view text);

bool IsText(const Found& value, std::string_view text);

// Whether two paths (text or null) are the same.
bool SamePath(Node a, Node b);

// A path (text or null) as a broken rule's text gives it.
std::string Text(Node value);


}  // namespace rules_internal
