// The record's members as the rules read them, in its simdjson document.
#include "rules/rule_reads.h"

namespace rules_internal {

// Recurses to the outermost place first, so names join from the record's top down: the chain
// materials, item 2, textures, item 0, path gives "materials[2].textures[0].path". The `At`s point
// at one another, so each must outlive the call.
std::string Where(const At* at) {
  if (at == nullptr) return "";
  std::string up = Where(at->up);
  if (at->key == nullptr) return up + "[" + std::to_string(at->index) + "]";
  return up.empty() ? at->key : up + "." + at->key;
}

bool IsNumber(Node value) {
  const NodeType type = value.type();
  return type == NodeType::INT64 || type == NodeType::UINT64 || type == NodeType::DOUBLE;
}

// simdjson gives an integer that fits int64_t as INT64 and only larger ones as UINT64, so both are
// taken. 7 passes; -1 and 2.0 (a DOUBLE) do not.
bool IsCount(Node value) {
  return value.type() == NodeType::UINT64 || (value.type() == NodeType::INT64 && int64_t(value) >= 0);
}

// Call it only on what IsCount accepted: a negative INT64 would wrap round to a huge count.
unsigned long long CountOf(Node value) {
  return value.type() == NodeType::UINT64 ? uint64_t(value) : static_cast<unsigned long long>(int64_t(value));
}

std::string CountText(Node value) { return std::to_string(CountOf(value)); }

// simdjson stops this size at 0xFFFFFF, so it suits comparisons with small numbers such as 0 and
// 3, not an exact count of a long list.
size_t SizeOf(Node array) { return simdjson::dom::array(array).size(); }

bool IsOf(Node value, Kind kind) {
  switch (kind) {
    case Kind::kCount: return IsCount(value);
    case Kind::kFlag: return value.type() == NodeType::BOOL;
    case Kind::kText: return value.type() == NodeType::STRING;
    case Kind::kArray: return value.type() == NodeType::ARRAY;
    case Kind::kObject: return value.type() == NodeType::OBJECT;
    case Kind::kPoint: {
      if (value.type() != NodeType::ARRAY || SizeOf(value) != 3) return false;
      for (const Node n : simdjson::dom::array(value))
        if (!IsNumber(n)) return false;
      return true;
    }
  }
  return false;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kCount: return "a whole number, 0 or more";
    case Kind::kFlag: return "true or false";
    case Kind::kText: return "text";
    case Kind::kArray: return "a list";
    case Kind::kObject: return "an object";
    case Kind::kPoint: return "three numbers";
  }
  return "";
}

// The type is tested first because converting an element of another type to an object throws.
Found Get(Node object, std::string_view key) {
  Node found;
  if (object.type() == NodeType::OBJECT && simdjson::dom::object(object).at_key(key).get(found) == simdjson::SUCCESS)
    return found;
  return std::nullopt;
}

// With `orNull` the result can hold a JSON null, so a caller tests for that before converting it.
// The place is put into words only at the first fault, which keeps the usual path cheap.
Found Read(Node object, const At* at, const char* key, Kind kind, std::string& fault, bool orNull) {
  const Found found = Get(object, key);
  if (found && (IsOf(*found, kind) || (orNull && found->is_null()))) return found;
  if (fault.empty()) {
    const At here{at, key, 0};
    fault = Where(&here) + " is missing or not " + KindName(kind) + (orNull ? " or null" : "");
  }
  return std::nullopt;
}

Found Item(Node item, const At* at, size_t index, std::string& fault) {
  if (item.type() == NodeType::OBJECT) return item;
  if (fault.empty()) {
    const At here{at, nullptr, index};
    fault = Where(&here) + " is not an object";
  }
  return std::nullopt;
}

// A record that is no object leaves every slot empty, and ReadTop then reports the member as
// missing.
TopLevel TopLevelOf(Node record) {
  TopLevel top;
  if (record.type() != NodeType::OBJECT) return top;
  for (const simdjson::dom::key_value_pair member : simdjson::dom::object(record)) {
    Found* slot = member.key == "scene"               ? &top.scene
                  : member.key == "meshes"            ? &top.meshes
                  : member.key == "materials"         ? &top.materials
                  : member.key == "embedded_textures" ? &top.embedded_textures
                  : member.key == "warnings"          ? &top.warnings
                  : member.key == "status"            ? &top.status
                                                      : nullptr;
    // A slot already filled is left alone, so of two members of one name the first counts, as with
    // at_key in Get.
    if (slot != nullptr && !*slot) *slot = member.value;
  }
  return top;
}

Found ReadTop(const Found& member, const char* key, Kind kind, std::string& fault, bool orNull) {
  if (member && (IsOf(*member, kind) || (orNull && member->is_null()))) return member;
  if (fault.empty()) fault = std::string(key) + " is missing or not " + KindName(kind) + (orNull ? " or null" : "");
  return std::nullopt;
}

bool IsText(Node value, std::string_view text) {
  return value.type() == NodeType::STRING && std::string_view(value) == text;
}

bool IsText(const Found& value, std::string_view text) { return value && IsText(*value, text); }

// Null equals only null. Both must be text or null, since any other type would throw in the
// conversion.
bool SamePath(Node a, Node b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  return std::string_view(a) == std::string_view(b);
}

std::string Text(Node value) { return value.is_string() ? std::string(std::string_view(value)) : "null"; }

}  // namespace rules_internal
