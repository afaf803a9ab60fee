// The HTML report: rows made from records, written into the page's data
// element, escaped for the script element they sit in.
#include "page/page.h"

#include "import.h"
#include "preview/preview.h"
#include "paths.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <simdjson.h>

namespace {

// Lists in a row's details stop at this many entries; the rest are counted.
constexpr size_t kDetailItems = 16;
constexpr size_t kMessageBytes = 300;
// Missing textures of one file listed, each once with the number of its
// materials that name it.
constexpr size_t kMissingItems = 1000;
// Distinct warnings kept in the page's table (a few hundred bytes each);
// the rest are given in full in the rows that have them, and counted.
constexpr size_t kWarningTable = 2000;

// The JSON text, safe inside <script>: no "<" at all, so neither
// "</script>" nor "<!--" can end or change the element.
std::string ScriptSafe(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.find('<') == std::string::npos) return text;
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  return safe;
}

void Write(PageWriter& page, const std::string& text) {
  if (page.error == 0 && std::fwrite(text.data(), 1, text.size(), page.temporary.file) != text.size())
    page.error = errno != 0 ? errno : EIO;
}

// The first kDetailItems of `list`, each made by `item`, into `kept`; the
// rest counted in `more`.
template <typename Item>
void Capped(const Json& list, Json& kept, Json& more, Item item) {
  if (!list.is_array()) return;
  kept = Json::array();
  for (size_t i = 0; i < list.size() && i < kDetailItems; ++i) kept.push_back(item(list[i]));
  if (list.size() > kDetailItems) more = list.size() - kDetailItems;
}

// `value` when it is an array, else an empty one (never a copy).
const Json& ArrayOr(const Json& value) {
  static const Json kEmpty = Json::array();
  return value.is_array() ? value : kEmpty;
}

std::string Shortened(const Json& text) {
  std::string s = text.is_string() ? text.get<std::string>() : "";
  if (s.size() > kMessageBytes) s = s.substr(0, kMessageBytes) + "...";
  return s;
}

// Numbers (or arrays of them) to four significant digits: the page shows
// no more; a whole number stays an integer.
Json Rounded(const Json& value) {
  if (value.is_array()) {
    Json rounded = Json::array();
    for (const Json& item : value) rounded.push_back(Rounded(item));
    return rounded;
  }
  if (!value.is_number()) return nullptr;
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value.get<double>());
  const double number = std::strtod(text, nullptr);
  if (std::fabs(number) < 1e15 && number == std::floor(number)) return static_cast<long long>(number);
  return number;
}

// A warning as a number into the page's table of warnings (the same few
// recur over a collection), or as itself once the table is full.
Json WarningRef(PageWriter& page, const Json& warning) {
  Json entry = {Member(warning, "code"), Member(warning, "severity"), Shortened(Member(warning, "message"))};
  std::string key = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto found = page.warnings.find(key);
  if (found != page.warnings.end()) return found->second;
  if (page.warnings.size() >= kWarningTable) {
    ++page.warningsOutside;
    return entry;
  }
  const size_t index = page.warnings.size();
  page.warnings.emplace(std::move(key), index);
  page.warningList.push_back(std::move(entry));
  return index;
}

// Every texture of every material that was not found, once, with how
// many materials name it, in the order first named.
void MissingTextures(const Json& materials, Json& listed, Json& unlisted) {
  if (!materials.is_array()) return;
  Json missing = Json::array();
  std::unordered_map<std::string, size_t> seen;
  size_t more = 0;
  for (const Json& material : materials) {
    for (const Json& texture : ArrayOr(Member(material, "textures"))) {
      if (Member(texture, "found") != false || !Member(texture, "path").is_string()) continue;
      const std::string path = texture["path"];
      const auto found = seen.find(path);
      if (found != seen.end()) {
        if (found->second < missing.size()) missing[found->second][1] = missing[found->second][1].get<size_t>() + 1;
        continue;
      }
      seen.emplace(path, missing.size() < kMissingItems ? missing.size() : SIZE_MAX);
      if (missing.size() < kMissingItems)
        missing.push_back({path, 1});
      else
        ++more;
    }
  }
  if (!missing.empty()) listed = std::move(missing);
  if (more != 0) unlisted = more;
}

Json Details(PageWriter& page, const Json& record) {
  Json details = Json::array();
  details.get_ref<Json::array_t&>().resize(std::size(kDetailKeys));
  const auto at = [&details](const char* key) -> Json& { return details[DetailIndex(key)]; };
  if (record.contains("error")) at("e") = Shortened(record["error"]);
  const Json& scene = Member(record, "scene");
  const Json& counts = Member(scene, "counts");
  if (counts.is_object())
    at("c") = {Member(counts, "nodes"), Member(counts, "meshes"), Member(counts, "materials"), Member(counts, "embedded_textures")};
  const Json& box = Member(scene, "bounding_box");
  if (box.is_object()) at("b") = {Rounded(Member(box, "min")), Rounded(Member(box, "max"))};
  Capped(Member(record, "materials"), at("m"), at("mm"), [](const Json& material) {
    Json textures = Json::array();
    for (const Json& t : ArrayOr(Member(material, "textures")))
      textures.push_back({Member(t, "type"), Member(t, "path"), Member(t, "found")});
    return Json{Member(material, "name"), std::move(textures)};
  });
  // One mesh with all of the scene's vertices and faces: its name and
  // primitives say the rest.
  const Json& meshes = Member(record, "meshes");
  const bool whole = meshes.is_array() && meshes.size() == 1 && Member(meshes[0], "vertices") == Member(counts, "vertices") &&
                     Member(meshes[0], "faces") == Member(counts, "faces");
  Capped(meshes, at("h"), at("hm"), [whole](const Json& mesh) {
    const Json& primitives = ArrayOr(Member(mesh, "primitives"));
    return whole ? Json{Member(mesh, "name"), primitives} : Json{Member(mesh, "name"), Member(mesh, "vertices"), Member(mesh, "faces"), primitives};
  });
  if (!Member(record, "warnings").empty())
    Capped(Member(record, "warnings"), at("w"), at("wm"), [&page](const Json& warning) { return WarningRef(page, warning); });
  MissingTextures(Member(record, "materials"), at("x"), at("xm"));
  const Json& source = Member(scene, "source");
  if (source.is_object())
    at("g") = {Member(source, "generator"), Member(Member(source, "units"), "metres_per_unit"), Member(source, "up_axis"),
               Member(source, "front_axis")};
  // A served record: its lookup's seconds (its own are the inspection's).
  if (Member(record, "cached") == true) {
    const Json& lookup = Member(Member(record, "seconds"), "lookup");
    at("cached") = lookup.is_number() ? Rounded(lookup) : Json(true);
  }
  // In the page, by position (the order the page's script knows), the
  // empty end left off: a hundred thousand rows spare the keys.
  while (!details.empty() && details.back().is_null()) details.erase(details.end() - 1);
  return details;
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// `path` (as the current folder sees it) seen from the page's folder.
std::string SeenFromPage(const std::string& path, const std::string& page) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path from = fs::weakly_canonical(fs::absolute(page, error).parent_path(), error);
  const fs::path to = fs::weakly_canonical(fs::absolute(path, error), error);
  const fs::path relative = to.lexically_relative(from);
  return relative.empty() ? to.string() : relative.string();
}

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

// Leaves the records of other versions out, with one line.
void PassOver(const std::string& name, const OtherVersions& others, PageWriter& page, FILE* err) {
  const std::string versions = others.versions.size() == 1 ? others.versions[0].dump() : others.versions.dump();
  std::fprintf(err,
               "model-inspect: '%s' holds %lu records of schema version %s (the first on line %lu); this tool reads "
               "version %d: passed over\n",
               TerminalText(name).c_str(), others.count, versions.c_str(), others.firstLine, kRecordSchemaVersion);
  page.passedOver += others.count;
}

// A line cut short by a killed run and the record the next run appended
// after it on the same line: that record, added to the page, with one
// line on `err`; false when `text` is no such line.
bool KeepAppendedRecord(const std::string& name, std::string_view text, unsigned long number, PageWriter& page,
                        FILE* err) {
  if (!IsRecordStart(std::string(text.substr(0, RecordStart().size())))) return false;
  const size_t next = text.find(RecordStart(), 1);
  if (next == std::string_view::npos) return false;
  const Json joined = ParseRecordLine(text.substr(next), nullptr);
  if (!IsToolRecord(joined)) return false;
  AddPageRow(page, joined);
  std::fprintf(err,
               "model-inspect: '%s' line %lu is cut short (a killed run?); passed over, and the record appended after "
               "it on the same line kept\n",
               TerminalText(name).c_str(), number);
  return true;
}

// Reads `name` (standard input for "-"), a record a line, into the page,
// as every reader of records reads them (ScanRecords). Passed over with a
// note: records of another schema version, a cut last line, and a line
// cut short by a killed run with a record another run appended after it
// (that record kept). Anything else that is not one of this tool's
// records refuses the file: false after one line on `err`.
void AddDocumentRow(PageWriter& page, const Json& record, const simdjson::dom::element* document, std::string_view line);

// What of a record the page reads as values: the rest it reads in the
// record's document.
const RecordParts& DocumentParts() {
  static const RecordParts parts = Json::parse(R"({
    "library": {"version": true}, "preview": true, "limits": true, "content": true,
    "files": {"found": true, "size_bytes": true}})");
  return parts;
}

bool ReadRecords(const std::string& name, PageWriter& page, FILE* err) {
  OtherVersions others;
  const bool ok = ScanRecordDocuments(
      name, "refusing to make a page of it", CutLine::kNote, DocumentParts(),
      [&page](const Json& record, const simdjson::dom::element* document, std::string_view line) {
        AddDocumentRow(page, record, document, line);
      },
      err,
      [&](const Json& parsed, std::string_view text, unsigned long number) {
        if (IsRecordOfAnyVersion(parsed) && parsed["schema_version"] != kRecordSchemaVersion) {
          NoteOtherVersion(others, parsed["schema_version"], number);
          return true;
        }
        return KeepAppendedRecord(name == "-" ? "standard input" : name, text, number, page, err);
      });
  if (ok && others.count > 0) PassOver(name == "-" ? "standard input" : name, others, page, err);
  return ok;
}

// Where the record's picture is: 1 for the name batch mode gives it, which
// the page works out from the path; that name itself when the page cannot
// (a path that is not UTF-8); both in the previews' folder. A picture of a
// one-file run is named as that run was given it: seen from the page, as a
// one-item list.
Json PreviewOf(const PageWriter& page, const Json& record, const std::string& path) {
  const Json preview = Member(record, "preview");
  if (!preview.is_string()) return nullptr;
  const std::string rawPath = RecordedPath(record);
  if (preview.get<std::string>() == PreviewFileName(PathHash(rawPath))) return rawPath == path ? Json(1) : preview;
  return Json::array({SeenFromPage(preview.get<std::string>(), page.path)});
}

Json PageRow(PageWriter& page, const Json& record) {
  const std::string path = Member(Member(record, "input"), "path").is_string() ? record["input"]["path"].get<std::string>() : "";
  Json codes = Json::array();
  for (const Json& warning : ArrayOr(Member(record, "warnings"))) {
    const Json code = Member(warning, "code");
    if (code.is_string() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  Json row = Json::array();
  for (const PageColumn column : kPageColumns) {
    switch (column) {
      case PageColumn::kPath: row.push_back(path); break;
      case PageColumn::kStatus: row.push_back(Member(record, "status")); break;
      case PageColumn::kSize: row.push_back(Member(Member(record, "input"), "size_bytes")); break;
      case PageColumn::kSeconds: row.push_back(Rounded(Member(Member(record, "seconds"), "total"))); break;
      case PageColumn::kVertices: row.push_back(Member(Member(Member(record, "scene"), "counts"), "vertices")); break;
      case PageColumn::kFaces: row.push_back(Member(Member(Member(record, "scene"), "counts"), "faces")); break;
      case PageColumn::kTextures: row.push_back(Member(Member(Member(record, "scene"), "textures"), "gpu_bytes")); break;
      case PageColumn::kCodes: row.push_back(codes); break;
      case PageColumn::kPreview: row.push_back(PreviewOf(page, record, path)); break;
      case PageColumn::kDetails: row.push_back(Details(page, record)); break;
    }
  }
  return row;
}

// The same row written from the record's document as the reader parsed
// it, without making values of it: each part's text as the JSON library
// writes it (DumpRecord), strings through AppendJsonText.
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
  // As "%.4g" and strtod, without the locale's and the format's costs.
  char text[32];
  const double read = DoubleOf(*value);
  double number = read;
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

// Details' texts by position (empty: null).
void DetailTexts(PageWriter& page, const Node& record, std::string (&details)[std::size(kDetailKeys)]) {
  const auto at = [&details](const char* key) -> std::string& { return details[DetailIndex(key)]; };
  Node error, scene, counts, box, materials, meshes, warnings, source, units, cached, lookup;
  std::string kept;
  if (Get(&record, "error", error)) AppendJsonText(ShortText(&error, kept), at("e"));
  const Node* sceneNode = Get(&record, "scene", scene) ? &scene : nullptr;
  const Node* countsNode = Get(sceneNode, "counts", counts) ? &counts : nullptr;
  if (countsNode != nullptr && counts.type() == NodeType::OBJECT) {
    std::string& c = at("c");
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
  if (Get(sceneNode, "bounding_box", box) && box.type() == NodeType::OBJECT) {
    std::string& b = at("b");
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
  const Node* materialsNode = Get(&record, "materials", materials) ? &materials : nullptr;
  CappedText(materialsNode, at("m"), at("mm"), [](const Node& material, std::string& out) {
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
  });
  const Node* meshesNode = Get(&record, "meshes", meshes) ? &meshes : nullptr;
  bool whole = false;
  if (ArrayNode(meshesNode) != nullptr && simdjson::dom::array(meshes).size() == 1) {
    const Node mesh = simdjson::dom::array(meshes).at(0);
    Node a, b;
    whole = SameNode(Get(&mesh, "vertices", a) ? &a : nullptr, Get(countsNode, "vertices", b) ? &b : nullptr);
    whole = whole && SameNode(Get(&mesh, "faces", a) ? &a : nullptr, Get(countsNode, "faces", b) ? &b : nullptr);
  }
  CappedText(meshesNode, at("h"), at("hm"), [whole](const Node& mesh, std::string& out) {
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
  // Json's empty(): true for null and for an empty array or object.
  const bool noWarnings = !Get(&record, "warnings", warnings) || warnings.type() == NodeType::NULL_VALUE ||
                          (warnings.type() == NodeType::ARRAY && simdjson::dom::array(warnings).size() == 0) ||
                          (warnings.type() == NodeType::OBJECT && simdjson::dom::object(warnings).size() == 0);
  if (!noWarnings)
    CappedText(&warnings, at("w"), at("wm"), [&page](const Node& warning, std::string& out) { AppendWarningRef(page, warning, out); });
  MissingText(materialsNode, at("x"), at("xm"));
  if (Get(sceneNode, "source", source) && source.type() == NodeType::OBJECT) {
    std::string& g = at("g");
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
  if (Get(&record, "cached", cached) && cached.type() == NodeType::BOOL && bool(cached)) {
    const Node* found = Path(record, {"seconds", "lookup"}, lookup);
    if (IsNumberNode(found))
      AppendRounded(found, at("cached"));
    else
      at("cached") = "true";
  }
}

// What AddPageEntry takes of a row.
struct RowTexts {
  std::string row, summary;
  RowNeed need;
  double values[5];  // size, vertices, faces, seconds, texture memory
};

// PageRow, ScriptSafe and SummaryRow of the record's document.
void RowOfDocument(PageWriter& page, const Json& record, const Node& document, RowTexts& out) {
  std::string& row = out.row;
  row = "[";
  Node input, path, value;
  const Node* inputNode = Get(&document, "input", input) ? &input : nullptr;
  const bool hasPath = Get(inputNode, "path", path) && path.type() == NodeType::STRING;
  AppendJsonText(hasPath ? std::string_view(path) : std::string_view(), row);
  row += ',';
  Node status;
  const Node* statusNode = Get(&document, "status", status) ? &status : nullptr;
  AppendNode(statusNode, row);
  row += ',';
  const Node* size = Get(inputNode, "size_bytes", value) ? &value : nullptr;
  out.values[0] = IsNumberNode(size) ? DoubleOf(*size) : NAN;
  AppendNode(size, row);
  row += ',';
  out.values[3] = AppendRounded(Path(document, {"seconds", "total"}, value), row);
  row += ',';
  const Node* vertices = Path(document, {"scene", "counts", "vertices"}, value);
  out.values[1] = IsNumberNode(vertices) ? DoubleOf(*vertices) : NAN;
  AppendNode(vertices, row);
  row += ',';
  const Node* faces = Path(document, {"scene", "counts", "faces"}, value);
  out.values[2] = IsNumberNode(faces) ? DoubleOf(*faces) : NAN;
  AppendNode(faces, row);
  row += ',';
  const Node* gpu = Path(document, {"scene", "textures", "gpu_bytes"}, value);
  out.values[4] = IsNumberNode(gpu) ? DoubleOf(*gpu) : NAN;
  AppendNode(gpu, row);
  row += ",[";
  std::vector<std::string_view> codes;
  Node warnings;
  if (Get(&document, "warnings", warnings) && warnings.type() == NodeType::ARRAY) {
    for (const Node warning : simdjson::dom::array(warnings)) {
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
  out.need = !IsTextNode(statusNode, "ok") ? RowNeed::kFailure
             : codes.empty()               ? RowNeed::kRest
             : std::find(codes.begin(), codes.end(), "RULE_BROKEN") != codes.end() ? RowNeed::kRuleBroken
                                                                                   : RowNeed::kWarnings;
  out.summary.assign(row);
  out.summary += "null,[";
  const std::string pathText = hasPath ? std::string(std::string_view(path)) : "";
  row += DumpRecord(PreviewOf(page, record, pathText));
  row += ",[";
  std::string details[std::size(kDetailKeys)];
  DetailTexts(page, document, details);
  size_t count = std::size(details);
  while (count > 0 && details[count - 1].empty()) --count;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) {
      row += ',';
      out.summary += ',';
    }
    const std::string_view key = kDetailKeys[i];
    const bool read = !(key == "c" || key == "b" || key == "m" || key == "h");
    row += details[i].empty() ? "null" : details[i];
    out.summary += details[i].empty() || !read ? "null" : details[i];
  }
  row += "]]";
  out.summary += "]]";
  if (row.find('<') == std::string::npos) return;
  std::string safe;
  safe.reserve(row.size() + 16);
  for (const char c : row) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  row = std::move(safe);
}

// The data's list of its rows' fields, by name: the page's script finds
// each field by it.
Json ColumnNames() {
  Json names = Json::array();
  for (const PageColumn column : kPageColumns) names.push_back(PageColumnName(column));
  return names;
}

// Removes what was written of a page that will not be finished.
void AbandonPage(PageWriter& page) {
  if (page.temporary.file != nullptr) PutInPlace(page.temporary, page.path, ECANCELED);
  for (FILE** file : {&page.spill, &page.entries})
    if (*file != nullptr) std::fclose(*file);
  page.spill = page.entries = nullptr;
  CloseSortedSpill(page.byKey);
}

void Failed(PageWriter& page) {
  if (page.error == 0) page.error = errno != 0 ? errno : EIO;
}

// Keeps `text` in the rows' spill file.
void Spill(PageWriter& page, const std::string& text) {
  if (page.error == 0 && std::fwrite(text.data(), 1, text.size(), page.spill) != text.size()) Failed(page);
  page.spilled += static_cast<long long>(text.size());
}

void PutEntry(PageWriter& page, const PageEntry& entry) {
  if (page.error == 0 && std::fwrite(&entry, sizeof entry, 1, page.entries) != 1) Failed(page);
}

// The entry at the end of a sorted item.
PageEntry EntryOf(std::string_view bytes) {
  PageEntry entry;
  std::memcpy(&entry, bytes.data() + bytes.size() - sizeof entry, sizeof entry);
  return entry;
}

// Over record files: the records sorted by key (then order) give each
// file's row (an ok over any other, else the later) in the place of the
// file's first record; those sorted by that place are the entries.
void KeepOnePerPath(PageWriter& page) {
  SortedSpill byOrder;
  std::string key;
  bool any = false;
  PageEntry kept{};
  const auto keep = [&]() {
    if (any) SortAdd(byOrder, BigEndian(kept.order) + std::string(reinterpret_cast<const char*>(&kept), sizeof kept));
  };
  const bool read = SortEach(page.byKey, [&](std::string_view item) {
    const size_t keySize = item.size() - 8 - sizeof(PageEntry);
    const PageEntry entry = EntryOf(item);
    if (!any || item.compare(0, keySize, key) != 0) {
      keep();
      key.assign(item, 0, keySize);
      kept = entry;
      any = true;
      return;
    }
    ++page.repeated;
    if (kept.ok && !entry.ok) return;
    const uint64_t first = kept.order;
    kept = entry;
    kept.order = first;
  });
  keep();
  if (!read && page.error == 0) page.error = page.byKey.error;
  CloseSortedSpill(page.byKey);
  if (!SortEach(byOrder, [&page](std::string_view item) { PutEntry(page, EntryOf(item)); }) && page.error == 0)
    page.error = byOrder.error;
  if (byOrder.error != 0 && page.error == 0) page.error = byOrder.error;
  CloseSortedSpill(byOrder);
}

// The entries from their start, each to `visit`; false when they cannot
// be read (the page's error set).
bool EachEntry(PageWriter& page, const std::function<void(const PageEntry&)>& visit) {
  if (page.error == 0 && (std::fflush(page.entries) != 0 || std::fseek(page.entries, 0, SEEK_SET) != 0)) Failed(page);
  if (page.error != 0) return false;
  PageEntry entry;
  while (std::fread(&entry, sizeof entry, 1, page.entries) == 1) visit(entry);
  if (std::ferror(page.entries) != 0) Failed(page);
  return page.error == 0;
}

// The rows and bytes of each need the table may list: past
// kPageTableRows, the failures first, then the files that break a rule,
// then those with warnings, each while there is room (a need that does not
// all fit takes what fits, in order, and the later needs get none).
struct TableRoom {
  unsigned long long rows[kRowNeeds] = {}, bytes[kRowNeeds] = {};
};

TableRoom RoomOf(const unsigned long long (&rows)[kRowNeeds], const unsigned long long (&bytes)[kRowNeeds], bool every) {
  TableRoom room;
  unsigned long long leftRows = every ? ~0ull : kPageTableRows, leftBytes = every ? ~0ull : kPageTableBytes;
  for (size_t need = 0; need < kRowNeeds; ++need) {
    if (!every && need == static_cast<size_t>(RowNeed::kRest)) break;
    room.rows[need] = leftRows;
    room.bytes[need] = leftBytes;
    const bool fits = rows[need] <= leftRows && bytes[need] <= leftBytes;
    leftRows = fits ? leftRows - rows[need] : 0;
    leftBytes = fits ? leftBytes - bytes[need] : 0;
  }
  return room;
}

// Writes the rows into the page: every one, or, past kPageTableRows,
// those that need attention while there is room; each counted in the
// summary, which `meta` gets, with what the table leaves out.
void WriteRows(PageWriter& page, Json& meta) {
  PageSummary summary;
  unsigned long long rows[kRowNeeds] = {}, bytes[kRowNeeds] = {}, files = 0;
  // The first pass: what each need holds, and the distributions' bounds.
  EachEntry(page, [&](const PageEntry& entry) {
    ++files;
    ++rows[static_cast<size_t>(entry.need)];
    bytes[static_cast<size_t>(entry.need)] += entry.rowSize;
    BoundDistributions(summary, entry);
  });
  const bool every = files <= kPageTableRows;
  TableRoom room = RoomOf(rows, bytes, every);
  std::map<unsigned long long, unsigned long long> limits;  // MiB (none last) -> files
  PageDuplicates duplicates;
  std::string text;
  if (page.error == 0 && std::fflush(page.spill) != 0) Failed(page);
  const int spill = fileno(page.spill);
  // The second: the rows read back, counted, and written when listed.
  EachEntry(page, [&](const PageEntry& entry) {
    text.resize(entry.rowSize + entry.summarySize + entry.copySize);
    if (page.error == 0 && pread(spill, text.data(), text.size(), entry.offset) != static_cast<ssize_t>(text.size()))
      Failed(page);
    if (page.error != 0) return;
    const size_t need = static_cast<size_t>(entry.need);
    const bool listed = room.rows[need] > 0 && entry.rowSize <= room.bytes[need];
    if (listed) {
      --room.rows[need];
      room.bytes[need] -= entry.rowSize;
    }
    const long long written = listed ? static_cast<long long>(page.rows) : -1;
    const std::string_view row = std::string_view(text).substr(0, entry.rowSize);
    const std::string_view summaryRow = std::string_view(text).substr(entry.rowSize, entry.summarySize);
    AddToSummary(summary, Json::parse(summaryRow.begin(), summaryRow.end(), nullptr, false), written, page.warningList);
    CountDistributions(summary, entry);
    AddCopy(duplicates, std::string_view(text).substr(entry.rowSize + entry.summarySize), written);
    ++limits[entry.memoryLimit == 0 ? ~0ull : entry.memoryLimit];
    if (!listed) return;
    if (page.rows++ != 0) Write(page, ",\n");
    if (page.error == 0 && std::fwrite(row.data(), 1, row.size(), page.temporary.file) != row.size()) Failed(page);
  });
  meta["summary"] = SummaryJson(summary);
  meta["summary"]["duplicates"] = DuplicatesJson(duplicates);
  if (duplicates.byHash.error != 0 && page.error == 0) page.error = duplicates.byHash.error;
  CloseSortedSpill(duplicates.byHash);
  Json memoryLimits = Json::array();
  for (const auto& [limit, count] : limits) memoryLimits.push_back({limit == ~0ull ? Json() : Json(limit), count});
  meta["memory_limits"] = std::move(memoryLimits);
  if (!every) meta["table"] = {{"attention", rows[0] + rows[1] + rows[2]}, {"sources", page.sources}};
}

// A row as the summary reads it: the details it does not read (counts,
// bounding box, materials, meshes) and the picture left out.
Json SummaryRow(const Json& row) {
  Json summary = Json::array();
  for (const PageColumn column : kPageColumns) {
    const Json& field = row[static_cast<size_t>(column)];
    if (column == PageColumn::kPreview) {
      summary.push_back(nullptr);
    } else if (column != PageColumn::kDetails) {
      summary.push_back(field);
    } else {
      Json details = Json::array();
      for (size_t i = 0; i < field.size(); ++i) {
        const std::string_view key = kDetailKeys[i];
        details.push_back(key == "c" || key == "b" || key == "m" || key == "h" ? Json() : field[i]);
      }
      summary.push_back(std::move(details));
    }
  }
  return summary;
}

double ValueOf(const Json& value) { return value.is_number() ? value.get<double>() : NAN; }

}  // namespace

bool StartPage(PageWriter& page, const std::string& path, FILE* err) {
  page.path = path;
  if (!MayReplace(path, std::string(PageHead(), 15))) {
    std::fprintf(err, "model-inspect: '%s' is not a page of this tool; refusing to write the page over it\n",
                 TerminalText(path).c_str());
    return false;
  }
  if (!CreateTemporaryBeside(path, page.temporary)) {
    std::fprintf(err, "model-inspect: cannot write '%s': %s\n", TerminalText(path).c_str(), std::strerror(errno));
    return false;
  }
  page.spill = OpenSpill();
  page.entries = page.spill == nullptr ? nullptr : OpenSpill();
  if (page.entries == nullptr) {
    std::fprintf(err, "model-inspect: cannot make a temporary file in '%s' (TMPDIR): %s\n",
                 TerminalText(SpillFolder()).c_str(), std::strerror(errno));
    AbandonPage(page);
    return false;
  }
  Write(page, PageHead());
  Write(page, "{\"columns\":" + ColumnNames().dump() + ",\"detail_keys\":" + Json(kDetailKeys).dump() + ",\"rows\":[\n");
  return true;
}

namespace {

// Keeps the row's texts and its entry.
void AddPageEntry(PageWriter& page, const Json& record, const RowTexts& texts) {
  if (page.records == 0) {
    page.tool = Member(Member(record, "tool"), "version").is_string() ? record["tool"]["version"].get<std::string>() : "";
    page.library = Member(Member(record, "library"), "version").is_string() ? record["library"]["version"].get<std::string>() : "";
  }
  const std::string copy = CopyText(DuplicateCopyOf(record));
  const Json& limit = Member(Member(record, "limits"), "max_memory_mib");
  PageEntry entry{page.records++,
                  page.spilled,
                  static_cast<uint32_t>(texts.row.size()),
                  static_cast<uint32_t>(texts.summary.size()),
                  static_cast<uint32_t>(copy.size()),
                  texts.need,
                  Member(record, "status") == "ok",
                  limit.is_number_unsigned() ? limit.get<unsigned long long>() : 0,
                  {}};
  std::copy(std::begin(texts.values), std::end(texts.values), entry.values);
  Spill(page, texts.row);
  Spill(page, texts.summary);
  Spill(page, copy);
  if (!page.onePerPath) return PutEntry(page, entry);
  // As --merge keeps one record a file: sorted by key, then by order.
  SortAdd(page.byKey, SortKey(RecordedKey(record)) + BigEndian(entry.order) +
                          std::string(reinterpret_cast<const char*>(&entry), sizeof entry));
  if (page.byKey.error != 0 && page.error == 0) page.error = page.byKey.error;
}

void AddDocumentRow(PageWriter& page, const Json& record, const simdjson::dom::element* document, std::string_view line) {
  if (document == nullptr) return AddPageRow(page, ParseRecordLine(line, PageParts()));
  RowTexts texts;
  RowOfDocument(page, record, *document, texts);
  AddPageEntry(page, record, texts);
}

}  // namespace

void AddPageRow(PageWriter& page, const Json& record) {
  const Json row = PageRow(page, record);
  RowTexts texts{ScriptSafe(row), SummaryRow(row).dump(-1, ' ', false, Json::error_handler_t::replace), NeedOf(row), {}};
  size_t at = 0;
  for (const PageColumn column : {PageColumn::kSize, PageColumn::kVertices, PageColumn::kFaces, PageColumn::kSeconds,
                                  PageColumn::kTextures})
    texts.values[at++] = ValueOf(row[static_cast<size_t>(column)]);
  AddPageEntry(page, record, texts);
}

bool FinishPage(PageWriter& page, const std::string& previewDir, const std::string& stopped, FILE* err) {
  Json meta = {{"tool", page.tool.empty() ? std::string(MODEL_INSPECT_VERSION) : page.tool},
               {"library", page.library.empty() ? LibraryVersion() : page.library},
               {"generated", Now()}};
  if (!previewDir.empty()) meta["previews"] = SeenFromPage(previewDir, page.path);
  if (!stopped.empty()) meta["stopped"] = stopped;
  if (page.passedOver != 0) meta["passed_over"] = page.passedOver;
  if (page.onePerPath) KeepOnePerPath(page);
  if (page.repeated != 0) meta["repeated"] = page.repeated;
  if (page.repeated != 0)
    std::fprintf(err, "model-inspect: %lu %s a file recorded before; the page has one row a file (an ok record over "
                 "any other, else the later)\n", page.repeated, page.repeated == 1 ? "record repeats" : "records repeat");
  WriteRows(page, meta);
  for (FILE** file : {&page.spill, &page.entries})
    if (*file != nullptr) std::fclose(*file);
  page.spill = page.entries = nullptr;
  meta["warnings"] = page.warningList;
  if (page.warningsOutside != 0) meta["warnings_outside"] = page.warningsOutside;
  Write(page, "\n],\"meta\":" + ScriptSafe(meta) + "}");
  Write(page, PageTail());
  page.error = PutInPlace(page.temporary, page.path, page.error);
  if (page.error == 0) return true;
  std::fprintf(err, "model-inspect: cannot write '%s': %s\n", TerminalText(page.path).c_str(), std::strerror(page.error));
  return false;
}


int RunHtmlReport(const Options& options, FILE* err) {
  PageWriter page;
  page.onePerPath = true;
  if (!StartPage(page, options.htmlReport, err)) return kExitUsage;
  const std::vector<std::string> inputs = options.htmlInputs.empty() ? std::vector<std::string>{"-"} : options.htmlInputs;
  for (const std::string& input : inputs) page.sources.push_back(input == "-" ? "standard input" : input);
  for (const std::string& input : inputs) {
    if (!ReadRecords(input, page, err)) {
      AbandonPage(page);
      return kExitUsage;
    }
  }
  return FinishPage(page, options.settings.previewDir, "", err) ? 0 : 1;
}
