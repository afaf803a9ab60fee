// A page's row written from the record's document as the reader parsed
// it, without making values of it: each part's text as the JSON library
// writes it (DumpRecord), strings through AppendJsonText.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "page/document.h"
#include "page/rows.h"

namespace {

using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;

// The member `key` of `object`; false when `object` is no object or has
// none.
bool Get(const Node* object, const char* key, Node& out) {
  return object != nullptr && object->type() == NodeType::OBJECT &&
         simdjson::dom::object(*object).at_key(key).get(out) == simdjson::SUCCESS;
}

// The member at the end of `keys` (each of the one before), or none.
const Node* Path(const Node& from, std::initializer_list<const char*> keys, Node& out) {
  out = from;
  for (const char* key : keys)
    if (!Get(&out, key, out)) return nullptr;
  return &out;
}

void AppendDouble(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[64];
  out.append(text, nlohmann::detail::to_chars(text, text + sizeof text, value));
}

// `value` (none: null) as DumpRecord writes it.
void AppendNode(const Node* value, std::string& out) {
  if (value == nullptr) {
    out += "null";
    return;
  }
  char text[32];
  switch (value->type()) {
    case NodeType::OBJECT: {
      out += '{';
      bool first = true;
      for (const simdjson::dom::key_value_pair member : simdjson::dom::object(*value)) {
        if (!first) out += ',';
        first = false;
        AppendJsonText(member.key, out);
        out += ':';
        AppendNode(&member.value, out);
      }
      out += '}';
      return;
    }
    case NodeType::ARRAY: {
      out += '[';
      bool first = true;
      for (const Node item : simdjson::dom::array(*value)) {
        if (!first) out += ',';
        first = false;
        AppendNode(&item, out);
      }
      out += ']';
      return;
    }
    case NodeType::INT64: out.append(text, std::to_chars(text, text + sizeof text, int64_t(*value)).ptr); return;
    case NodeType::UINT64: out.append(text, std::to_chars(text, text + sizeof text, uint64_t(*value)).ptr); return;
    case NodeType::DOUBLE: return AppendDouble(double(*value), out);
    case NodeType::STRING: return AppendJsonText(std::string_view(*value), out);
    case NodeType::BOOL: out += bool(*value) ? "true" : "false"; return;
    case NodeType::NULL_VALUE: break;
  }
  out += "null";
}

void AppendMember(const Node* object, const char* key, std::string& out) {
  Node member;
  AppendNode(Get(object, key, member) ? &member : nullptr, out);
}

bool IsNumberNode(const Node* value) {
  if (value == nullptr) return false;
  const NodeType type = value->type();
  return type == NodeType::INT64 || type == NodeType::UINT64 || type == NodeType::DOUBLE;
}

double DoubleOf(const Node& value) {
  switch (value.type()) {
    case NodeType::INT64: return static_cast<double>(int64_t(value));
    case NodeType::UINT64: return static_cast<double>(uint64_t(value));
    case NodeType::DOUBLE: return double(value);
    default: return NAN;
  }
}

bool IsTextNode(const Node* value, std::string_view text) {
  return value != nullptr && value->type() == NodeType::STRING && std::string_view(*value) == text;
}

// As Json's ==: numbers by value whatever their kind, arrays and objects
// item by item in order.
bool SameNode(const Node* a, const Node* b) {
  if (a == nullptr || b == nullptr) return (a == nullptr || a->type() == NodeType::NULL_VALUE) &&
                                           (b == nullptr || b->type() == NodeType::NULL_VALUE);
  if (IsNumberNode(a) && IsNumberNode(b)) {
    if (a->type() == NodeType::DOUBLE || b->type() == NodeType::DOUBLE) return DoubleOf(*a) == DoubleOf(*b);
    const bool aNegative = a->type() == NodeType::INT64 && int64_t(*a) < 0, bNegative = b->type() == NodeType::INT64 && int64_t(*b) < 0;
    if (aNegative != bNegative) return false;
    return aNegative ? int64_t(*a) == int64_t(*b) : uint64_t(*a) == uint64_t(*b);
  }
  if (a->type() != b->type()) return false;
  switch (a->type()) {
    case NodeType::STRING: return std::string_view(*a) == std::string_view(*b);
    case NodeType::BOOL: return bool(*a) == bool(*b);
    case NodeType::NULL_VALUE: return true;
    case NodeType::ARRAY: {
      const simdjson::dom::array x(*a), y(*b);
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        const Node p = *i, q = *j;
        if (!SameNode(&p, &q)) return false;
      }
      return true;
    }
    case NodeType::OBJECT: {
      const simdjson::dom::object x(*a), y(*b);
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        const Node p = i.value(), q = j.value();
        if (i.key() != j.key() || !SameNode(&p, &q)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Rounded's value, written; the number, NaN when it is none.
double AppendRounded(const Node* value, std::string& out) {
  if (value != nullptr && value->type() == NodeType::ARRAY) {
    out += '[';
    bool first = true;
    for (const Node item : simdjson::dom::array(*value)) {
      if (!first) out += ',';
      first = false;
      AppendRounded(&item, out);
    }
    out += ']';
    return NAN;
  }
  if (!IsNumberNode(value)) {
    out += "null";
    return NAN;
  }
  // As "%.4g" and strtod, without the locale's and the format's costs (a
  // whole number of four digits or fewer is itself).
  char text[32];
  const double read = DoubleOf(*value);
  double number = read;
  if (std::fabs(read) < 1e4 && read == std::floor(read)) {
    out.append(text, std::to_chars(text, text + sizeof text, static_cast<long long>(read)).ptr);
    return static_cast<double>(static_cast<long long>(read));
  }
  if (std::isfinite(read)) {
    const char* end = std::to_chars(text, text + sizeof text, read, std::chars_format::general, 4).ptr;
    std::from_chars(text, end, number);
  }
  if (std::fabs(number) < 1e15 && number == std::floor(number)) {
    out.append(text, std::to_chars(text, text + sizeof text, static_cast<long long>(number)).ptr);
    return static_cast<double>(static_cast<long long>(number));
  }
  AppendDouble(number, out);
  return number;
}

std::string_view ShortText(const Node* value, std::string& kept) {
  if (value == nullptr || value->type() != NodeType::STRING) return "";
  const std::string_view text(*value);
  if (text.size() <= kMessageBytes) return text;
  kept.assign(text.substr(0, kMessageBytes));
  kept += "...";
  return kept;
}

// Capped over an array member: "[" item, ... "]" into `kept`, the count
// past kDetailItems into `more`.
template <typename Item>
void CappedText(const Node* list, std::string& kept, std::string& more, Item item) {
  if (list == nullptr || list->type() != NodeType::ARRAY) return;
  const simdjson::dom::array items(*list);
  kept = "[";
  size_t count = 0;
  for (const Node entry : items) {
    if (count == kDetailItems) break;
    if (count++ != 0) kept += ',';
    item(entry, kept);
  }
  kept += ']';
  if (items.size() > kDetailItems) more = std::to_string(items.size() - kDetailItems);
}

const Node* ArrayNode(const Node* value) { return value != nullptr && value->type() == NodeType::ARRAY ? value : nullptr; }

void AppendArrayOr(const Node* value, std::string& out) {
  if (ArrayNode(value) != nullptr)
    AppendNode(value, out);
  else
    out += "[]";
}

// WarningRef of the warning's text.
void AppendWarningRef(PageWriter& page, const Node& warning, std::string& out) {
  std::string key = "[", shortened;
  AppendMember(&warning, "code", key);
  key += ',';
  AppendMember(&warning, "severity", key);
  key += ',';
  Node message;
  AppendJsonText(ShortText(Get(&warning, "message", message) ? &message : nullptr, shortened), key);
  key += ']';
  const auto found = page.warnings.find(key);
  if (found != page.warnings.end()) {
    out += std::to_string(found->second);
    return;
  }
  if (page.warnings.size() >= kWarningTable) {
    ++page.warningsOutside;
    out += key;
    return;
  }
  const size_t index = page.warnings.size();
  page.warningList.push_back(Json::parse(key));
  page.warnings.emplace(std::move(key), index);
  out += std::to_string(index);
}

// MissingTextures' list and count.
void MissingText(const Node* materials, std::string& listed, std::string& unlisted) {
  if (ArrayNode(materials) == nullptr) return;
  std::vector<std::pair<std::string_view, size_t>> missing;
  std::unordered_map<std::string_view, size_t> seen;
  size_t more = 0;
  for (const Node material : simdjson::dom::array(*materials)) {
    Node textures;
    if (!Get(&material, "textures", textures) || textures.type() != NodeType::ARRAY) continue;
    for (const Node texture : simdjson::dom::array(textures)) {
      Node found, path;
      if ((Get(&texture, "found", found) && found.type() == NodeType::BOOL && !bool(found)) == false) continue;
      if (!Get(&texture, "path", path) || path.type() != NodeType::STRING) continue;
      const auto at = seen.find(std::string_view(path));
      if (at != seen.end()) {
        if (at->second < missing.size()) ++missing[at->second].second;
        continue;
      }
      seen.emplace(std::string_view(path), missing.size() < kMissingItems ? missing.size() : SIZE_MAX);
      if (missing.size() < kMissingItems)
        missing.emplace_back(std::string_view(path), 1);
      else
        ++more;
    }
  }
  if (!missing.empty()) {
    listed = "[";
    for (const auto& [path, count] : missing) {
      if (listed.size() > 1) listed += ',';
      listed += '[';
      AppendJsonText(path, listed);
      listed += ',' + std::to_string(count) + ']';
    }
    listed += ']';
  }
  if (more != 0) unlisted = std::to_string(more);
}

// The counts' detail: nodes, meshes, materials, embedded textures.
void CountsText(const Node& counts, std::string& c) {
  c = "[";
  AppendMember(&counts, "nodes", c);
  c += ',';
  AppendMember(&counts, "meshes", c);
  c += ',';
  AppendMember(&counts, "materials", c);
  c += ',';
  AppendMember(&counts, "embedded_textures", c);
  c += ']';
}

// The bounding box's detail: its corners, rounded.
void BoxText(const Node& box, std::string& b) {
  const auto rounded = [&b, &box](const char* key) {
    Node value;
    AppendRounded(Get(&box, key, value) ? &value : nullptr, b);
  };
  b = "[";
  rounded("min");
  b += ',';
  rounded("max");
  b += ']';
}

// A material as its detail gives it: its name, and each texture's type,
// path and whether it was found.
void AppendMaterial(const Node& material, std::string& out) {
  out += '[';
  AppendMember(&material, "name", out);
  out += ",[";
  Node textures;
  if (Get(&material, "textures", textures) && textures.type() == NodeType::ARRAY) {
    bool first = true;
    for (const Node t : simdjson::dom::array(textures)) {
      if (!first) out += ',';
      first = false;
      out += '[';
      AppendMember(&t, "type", out);
      out += ',';
      AppendMember(&t, "path", out);
      out += ',';
      AppendMember(&t, "found", out);
      out += ']';
    }
  }
  out += "]]";
}

// The meshes' detail: one mesh with all of the scene's vertices and faces
// gives only its name and primitives, which say the rest.
void MeshesText(const Node* meshes, const Node* counts, std::string& kept, std::string& more) {
  bool whole = false;
  if (ArrayNode(meshes) != nullptr && simdjson::dom::array(*meshes).size() == 1) {
    const Node mesh = simdjson::dom::array(*meshes).at(0);
    Node a, b;
    whole = SameNode(Get(&mesh, "vertices", a) ? &a : nullptr, Get(counts, "vertices", b) ? &b : nullptr);
    whole = whole && SameNode(Get(&mesh, "faces", a) ? &a : nullptr, Get(counts, "faces", b) ? &b : nullptr);
  }
  CappedText(meshes, kept, more, [whole](const Node& mesh, std::string& out) {
    out += '[';
    AppendMember(&mesh, "name", out);
    out += ',';
    if (!whole) {
      AppendMember(&mesh, "vertices", out);
      out += ',';
      AppendMember(&mesh, "faces", out);
      out += ',';
    }
    Node primitives;
    AppendArrayOr(Get(&mesh, "primitives", primitives) ? &primitives : nullptr, out);
    out += ']';
  });
}

// The source's detail: generator, metres a unit, up axis, front axis.
void SourceText(const Node& source, std::string& g) {
  Node units;
  g = "[";
  AppendMember(&source, "generator", g);
  g += ',';
  AppendMember(Get(&source, "units", units) ? &units : nullptr, "metres_per_unit", g);
  g += ',';
  AppendMember(&source, "up_axis", g);
  g += ',';
  AppendMember(&source, "front_axis", g);
  g += ']';
}

// Json's empty(): true for null and for an empty array or object.
bool IsEmptyNode(const Node& value) {
  return value.type() == NodeType::NULL_VALUE ||
         (value.type() == NodeType::ARRAY && simdjson::dom::array(value).size() == 0) ||
         (value.type() == NodeType::OBJECT && simdjson::dom::object(value).size() == 0);
}

// The details of the scene's parts: counts, bounding box, source.
void SceneTexts(const Node* scene, std::string (&details)[std::size(kDetailKeys)]) {
  Node counts, box, source;
  if (Get(scene, "counts", counts) && counts.type() == NodeType::OBJECT) CountsText(counts, details[DetailIndex("c")]);
  if (Get(scene, "bounding_box", box) && box.type() == NodeType::OBJECT) BoxText(box, details[DetailIndex("b")]);
  if (Get(scene, "source", source) && source.type() == NodeType::OBJECT) SourceText(source, details[DetailIndex("g")]);
}

// Details' texts by position (empty: null).
void DetailTexts(PageWriter& page, const TopMembers& record, std::string (&details)[std::size(kDetailKeys)]) {
  const auto at = [&details](const char* key) -> std::string& { return details[DetailIndex(key)]; };
  Node counts, lookup;
  std::string kept;
  if (const Node* error = record[Top::kError]) AppendJsonText(ShortText(error, kept), at("e"));
  const Node* sceneNode = record[Top::kScene];
  SceneTexts(sceneNode, details);
  const Node* materialsNode = record[Top::kMaterials];
  CappedText(materialsNode, at("m"), at("mm"), AppendMaterial);
  MeshesText(record[Top::kMeshes], Get(sceneNode, "counts", counts) ? &counts : nullptr, at("h"), at("hm"));
  const Node* warnings = record[Top::kWarnings];
  if (warnings != nullptr && !IsEmptyNode(*warnings))
    CappedText(warnings, at("w"), at("wm"), [&page](const Node& warning, std::string& out) { AppendWarningRef(page, warning, out); });
  MissingText(materialsNode, at("x"), at("xm"));
  GeometryText(sceneNode, record[Top::kMeshes], at("t"));
  const Node* cached = record[Top::kCached];
  if (cached != nullptr && cached->type() == NodeType::BOOL && bool(*cached)) {
    const Node* found = Get(record[Top::kSeconds], "lookup", lookup) ? &lookup : nullptr;
    if (IsNumberNode(found))
      AppendRounded(found, at("cached"));
    else
      at("cached") = "true";
  }
}

// A number of the row's columns: written, and its value (NaN: none).
double AppendValue(const Node* value, std::string& row) {
  AppendNode(value, row);
  row += ',';
  return IsNumberNode(value) ? DoubleOf(*value) : NAN;
}

// The row's codes (each once, in order of first sight) and what the
// file needs of the table.
RowNeed AppendCodes(const Node* warnings, const Node* status, std::string& row) {
  std::vector<std::string_view> codes;
  row += '[';
  if (warnings != nullptr && warnings->type() == NodeType::ARRAY) {
    for (const Node warning : simdjson::dom::array(*warnings)) {
      Node code;
      if (!Get(&warning, "code", code) || code.type() != NodeType::STRING) continue;
      const std::string_view text(code);
      if (std::find(codes.begin(), codes.end(), text) != codes.end()) continue;
      if (!codes.empty()) row += ',';
      codes.push_back(text);
      AppendJsonText(text, row);
    }
  }
  row += "],";
  if (!IsTextNode(status, "ok")) return RowNeed::kFailure;
  if (codes.empty()) return RowNeed::kRest;
  return std::find(codes.begin(), codes.end(), "RULE_BROKEN") != codes.end() ? RowNeed::kRuleBroken : RowNeed::kWarnings;
}

// The details into the row and into the summary's row, which leaves out
// those it does not read (counts, bounding box, materials, meshes).
void AppendDetails(PageWriter& page, const TopMembers& document, RowTexts& out) {
  std::string details[std::size(kDetailKeys)];
  DetailTexts(page, document, details);
  size_t count = std::size(details);
  while (count > 0 && details[count - 1].empty()) --count;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) {
      out.row += ',';
      out.summary += ',';
    }
    const std::string_view key = kDetailKeys[i];
    const bool read = !(key == "c" || key == "b" || key == "m" || key == "h");
    out.row += details[i].empty() ? "null" : details[i];
    out.summary += details[i].empty() || !read ? "null" : details[i];
  }
  out.row += "]]";
  out.summary += "]]";
}

}  // namespace

// PageRow, ScriptSafe and SummaryRow of the record's document.
void RowOfDocument(PageWriter& page, const TopMembers& document, RowTexts& out) {
  std::string& row = out.row;
  row = "[";
  Node path, value, counts;
  const Node *inputNode = document[Top::kInput], *statusNode = document[Top::kStatus], *scene = document[Top::kScene];
  const bool hasPath = Get(inputNode, "path", path) && path.type() == NodeType::STRING;
  AppendJsonText(hasPath ? std::string_view(path) : std::string_view(), row);
  row += ',';
  AppendNode(statusNode, row);
  row += ',';
  out.values[0] = AppendValue(Get(inputNode, "size_bytes", value) ? &value : nullptr, row);
  out.values[3] = AppendRounded(Get(document[Top::kSeconds], "total", value) ? &value : nullptr, row);
  row += ',';
  const Node* countsNode = Get(scene, "counts", counts) ? &counts : nullptr;
  out.values[1] = AppendValue(Get(countsNode, "vertices", value) ? &value : nullptr, row);
  out.values[2] = AppendValue(Get(countsNode, "faces", value) ? &value : nullptr, row);
  out.values[4] = AppendValue(scene != nullptr ? Path(*scene, {"textures", "gpu_bytes"}, value) : nullptr, row);
  out.need = AppendCodes(document[Top::kWarnings], statusNode, row);
  out.summary.assign(row);
  out.summary += "null,[";
  AppendDocumentPreview(page, document, hasPath ? std::string_view(path) : std::string_view(), row);
  row += ",[";
  AppendDetails(page, document, out);
  MakeScriptSafe(row);
  out.copy = DocumentCopyText(document);
}
