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

// The member at the end of `keys` (each of the one before), or none.
const Node* Path(const Node& from, std::initializer_list<const char*> keys, Node& out) {
  out = from;
  for (const char* key : keys)
    if (!PageMember(&out, key, out)) return nullptr;
  return &out;
}

std::string_view ShortText(const Node* value, std::string& kept) {
  if (value == nullptr || value->type() != NodeType::STRING) return "";
  const std::string_view text(*value);
  if (text.size() <= kMessageBytes) return text;
  kept.assign(text.substr(0, kMessageBytes));
  kept += "...";
  return kept;
}

// Capped over an array member: "[" item, ... "]" of its first
// kDetailItems; nothing when it is no array.
template <typename Item>
void AppendCapped(const Node* list, std::string& out, Item item) {
  if (list == nullptr || list->type() != NodeType::ARRAY) return;
  out += '[';
  size_t count = 0;
  for (const Node entry : simdjson::dom::array(*list)) {
    if (count == kDetailItems) break;
    if (count++ != 0) out += ',';
    item(entry, out);
  }
  out += ']';
}

// How many items of an array member AppendCapped leaves out, when any.
void AppendCappedMore(const Node* list, std::string& out) {
  if (list == nullptr || list->type() != NodeType::ARRAY) return;
  const size_t size = simdjson::dom::array(*list).size();
  if (size > kDetailItems) AppendCount(size - kDetailItems, out);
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
  AppendJsonText(ShortText(PageMember(&warning, "message", message) ? &message : nullptr, shortened), key);
  key += ']';
  const auto found = page.warnings.find(key);
  if (found != page.warnings.end()) {
    AppendCount(found->second, out);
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
  AppendCount(index, out);
}

// MissingTextures' list, written (nothing when none is missing); how
// many it leaves out.
size_t AppendMissing(const Node* materials, std::string& out) {
  if (ArrayNode(materials) == nullptr) return 0;
  std::vector<std::pair<std::string_view, size_t>> missing;
  std::unordered_map<std::string_view, size_t> seen;
  size_t more = 0;
  for (const Node material : simdjson::dom::array(*materials)) {
    Node textures;
    if (!PageMember(&material, "textures", textures) || textures.type() != NodeType::ARRAY) continue;
    for (const Node texture : simdjson::dom::array(textures)) {
      Node found, path;
      if ((PageMember(&texture, "found", found) && found.type() == NodeType::BOOL && !bool(found)) == false) continue;
      if (!PageMember(&texture, "path", path) || path.type() != NodeType::STRING) continue;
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
  if (missing.empty()) return more;
  out += '[';
  for (size_t i = 0; i < missing.size(); ++i) {
    out += i != 0 ? ",[" : "[";
    AppendJsonText(missing[i].first, out);
    out += ',';
    AppendCount(missing[i].second, out);
    out += ']';
  }
  out += ']';
  return more;
}

// The counts' detail: nodes, meshes, materials, embedded textures.
void CountsText(const Node& counts, std::string& c) {
  c += '[';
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
    AppendRounded(PageMember(&box, key, value) ? &value : nullptr, b);
  };
  b += '[';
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
  if (PageMember(&material, "textures", textures) && textures.type() == NodeType::ARRAY) {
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
void AppendMeshes(const Node* meshes, const Node* counts, std::string& kept) {
  bool whole = false;
  if (ArrayNode(meshes) != nullptr && simdjson::dom::array(*meshes).size() == 1) {
    const Node mesh = simdjson::dom::array(*meshes).at(0);
    Node a, b;
    whole = SameNode(PageMember(&mesh, "vertices", a) ? &a : nullptr, PageMember(counts, "vertices", b) ? &b : nullptr);
    whole = whole && SameNode(PageMember(&mesh, "faces", a) ? &a : nullptr, PageMember(counts, "faces", b) ? &b : nullptr);
  }
  AppendCapped(meshes, kept, [whole](const Node& mesh, std::string& out) {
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
    AppendArrayOr(PageMember(&mesh, "primitives", primitives) ? &primitives : nullptr, out);
    out += ']';
  });
}

// The source's detail: generator, metres a unit, up axis, front axis.
void SourceText(const Node& source, std::string& g) {
  Node units;
  g += '[';
  AppendMember(&source, "generator", g);
  g += ',';
  AppendMember(PageMember(&source, "units", units) ? &units : nullptr, "metres_per_unit", g);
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

// The cached detail: the lookup's seconds, rounded, or true; nothing
// when the record was not served from a cache.
void AppendCached(const TopMembers& record, std::string& out) {
  const Node* cached = record[Top::kCached];
  if (cached == nullptr || cached->type() != NodeType::BOOL || !bool(*cached)) return;
  Node lookup;
  const Node* found = PageMember(record[Top::kSeconds], "lookup", lookup) ? &lookup : nullptr;
  if (IsNumberNode(found))
    AppendRounded(found, out);
  else
    out += "true";
}

// What the details read of a record, found once.
struct DetailNodes {
  const Node *scene, *counts = nullptr, *materials, *meshes, *warnings;
  Node countsNode;
  size_t missingMore = 0;  // written with the missing textures, told after them
};

// The details' text of the `key`-th (kDetailKeys), written; nothing for
// a null.
void AppendDetail(PageWriter& page, const TopMembers& record, DetailNodes& nodes, size_t key, std::string& out) {
  Node part;
  switch (key) {
    case DetailIndex("e"): {
      std::string kept;
      if (const Node* error = record[Top::kError]) AppendJsonText(ShortText(error, kept), out);
      return;
    }
    case DetailIndex("c"):
      if (nodes.counts != nullptr && nodes.counts->type() == NodeType::OBJECT) CountsText(*nodes.counts, out);
      return;
    case DetailIndex("b"):
      if (PageMember(nodes.scene, "bounding_box", part) && part.type() == NodeType::OBJECT) BoxText(part, out);
      return;
    case DetailIndex("m"): return AppendCapped(nodes.materials, out, AppendMaterial);
    case DetailIndex("h"): return AppendMeshes(nodes.meshes, nodes.counts, out);
    case DetailIndex("w"):
      if (nodes.warnings != nullptr && !IsEmptyNode(*nodes.warnings))
        AppendCapped(nodes.warnings, out, [&page](const Node& warning, std::string& text) { AppendWarningRef(page, warning, text); });
      return;
    case DetailIndex("mm"): return AppendCappedMore(nodes.materials, out);
    case DetailIndex("hm"): return AppendCappedMore(nodes.meshes, out);
    case DetailIndex("wm"): return AppendCappedMore(nodes.warnings, out);
    case DetailIndex("cached"): return AppendCached(record, out);
    case DetailIndex("x"): nodes.missingMore = AppendMissing(nodes.materials, out); return;
    case DetailIndex("xm"): return nodes.missingMore != 0 ? AppendCount(nodes.missingMore, out) : void();
    case DetailIndex("g"):
      if (PageMember(nodes.scene, "source", part) && part.type() == NodeType::OBJECT) SourceText(part, out);
      return;
    case DetailIndex("t"): return GeometryText(nodes.scene, nodes.meshes, out);
    default: return;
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
      if (!PageMember(&warning, "code", code) || code.type() != NodeType::STRING) continue;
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

// The details into the row (null past the last given left out) and
// into the summary's row, which leaves out those it does not read
// (counts, bounding box, materials, meshes): each written in place, where
// each is, and then the summary's copied.
void AppendDetails(PageWriter& page, const TopMembers& document, RowTexts& out) {
  constexpr size_t kKeys = std::size(kDetailKeys);
  DetailNodes nodes{document[Top::kScene], nullptr, document[Top::kMaterials], document[Top::kMeshes],
                    document[Top::kWarnings], {}, 0};
  if (PageMember(nodes.scene, "counts", nodes.countsNode)) nodes.counts = &nodes.countsNode;
  std::string& row = out.row;
  size_t start[kKeys], end[kKeys], last = row.size(), count = 0;
  for (size_t i = 0; i < kKeys; ++i) {
    if (i != 0) row += ',';
    start[i] = row.size();
    AppendDetail(page, document, nodes, i, row);
    end[i] = row.size();
    if (end[i] == start[i]) {
      row += "null";
      continue;
    }
    last = end[i];
    count = i + 1;
  }
  row.resize(last);
  row += "]]";
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out.summary += ',';
    const bool read = !(i == DetailIndex("c") || i == DetailIndex("b") || i == DetailIndex("m") || i == DetailIndex("h"));
    if (end[i] == start[i] || !read)
      out.summary += "null";
    else
      out.summary.append(row, start[i], end[i] - start[i]);
  }
  out.summary += "]]";
}

}  // namespace

// PageRow, ScriptSafe and SummaryRow of the record's document.
void RowOfDocument(PageWriter& page, const TopMembers& document, RowTexts& out) {
  std::string& row = out.row;
  row.assign(1, '[');
  Node path, value, counts;
  const Node *inputNode = document[Top::kInput], *statusNode = document[Top::kStatus], *scene = document[Top::kScene];
  const bool hasPath = PageMember(inputNode, "path", path) && path.type() == NodeType::STRING;
  AppendJsonText(hasPath ? std::string_view(path) : std::string_view(), row);
  row += ',';
  AppendNode(statusNode, row);
  row += ',';
  out.values[0] = AppendValue(PageMember(inputNode, "size_bytes", value) ? &value : nullptr, row);
  out.values[3] = AppendRounded(PageMember(document[Top::kSeconds], "total", value) ? &value : nullptr, row);
  row += ',';
  const Node* countsNode = PageMember(scene, "counts", counts) ? &counts : nullptr;
  out.values[1] = AppendValue(PageMember(countsNode, "vertices", value) ? &value : nullptr, row);
  out.values[2] = AppendValue(PageMember(countsNode, "faces", value) ? &value : nullptr, row);
  out.values[4] = AppendValue(scene != nullptr ? Path(*scene, {"textures", "gpu_bytes"}, value) : nullptr, row);
  out.need = AppendCodes(document[Top::kWarnings], statusNode, row);
  out.summary.assign(row);
  out.summary += "null,[";
  AppendDocumentPreview(page, document, hasPath ? std::string_view(path) : std::string_view(), row);
  row += ",[";
  AppendDetails(page, document, out);
  MakeScriptSafe(row);
  DocumentCopyText(document, out.copy);
}
