// A page's row made of a record as values: a line that only the JSON
// library reads, or a record a batch hands on as it writes it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include <simdjson.h>

#include "page/document.h"
#include "page/rows.h"
#include "record/parsed_line.h"
#include "preview/preview.h"

namespace {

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

// The meshes' detail: one mesh with all of the scene's vertices and faces
// gives only its name and primitives, which say the rest.
void MeshesDetail(const Json& meshes, const Json& counts, Json& kept, Json& more) {
  const bool whole = meshes.is_array() && meshes.size() == 1 && Member(meshes[0], "vertices") == Member(counts, "vertices") &&
                     Member(meshes[0], "faces") == Member(counts, "faces");
  Capped(meshes, kept, more, [whole](const Json& mesh) {
    const Json& primitives = ArrayOr(Member(mesh, "primitives"));
    return whole ? Json{Member(mesh, "name"), primitives} : Json{Member(mesh, "name"), Member(mesh, "vertices"), Member(mesh, "faces"), primitives};
  });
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
  MeshesDetail(Member(record, "meshes"), counts, at("h"), at("hm"));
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
  at("t") = GeometryDetail(record);
  // In the page, by position (the order the page's script knows), the
  // empty end left off: a hundred thousand rows spare the keys.
  while (!details.empty() && details.back().is_null()) details.erase(details.end() - 1);
  return details;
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

// The version of the tool or the library the record names; empty: none.
std::string VersionOf(const Json& record, const char* part) {
  const Json& version = Member(Member(record, part), "version");
  return version.is_string() ? version.get<std::string>() : "";
}

}  // namespace

void MakeScriptSafe(std::string& text) {
  if (text.find('<') == std::string::npos) return;
  std::string safe;
  safe.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  text = std::move(safe);
}

// The JSON text, safe inside <script>: no "<" at all, so neither
// "</script>" nor "<!--" can end or change the element.
std::string ScriptSafe(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  MakeScriptSafe(text);
  return text;
}

std::string SeenFromPage(const std::string& path, const std::string& page) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path from = fs::weakly_canonical(fs::absolute(page, error).parent_path(), error);
  const fs::path to = fs::weakly_canonical(fs::absolute(path, error), error);
  const fs::path relative = to.lexically_relative(from);
  return relative.empty() ? to.string() : relative.string();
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

RowTexts RowOfRecord(PageWriter& page, const Json& record) {
  if (page.records == 0) {
    page.tool = VersionOf(record, "tool");
    page.library = VersionOf(record, "library");
  }
  const Json row = PageRow(page, record);
  RowTexts texts;
  texts.row = ScriptSafe(row);
  texts.summary = SummaryRow(row).dump(-1, ' ', false, Json::error_handler_t::replace);
  texts.need = NeedOf(row);
  texts.copy = CopyText(DuplicateCopyOf(record));
  size_t at = 0;
  for (const PageColumn column : {PageColumn::kSize, PageColumn::kVertices, PageColumn::kFaces, PageColumn::kSeconds,
                                  PageColumn::kTextures})
    texts.values[at++] = ValueOf(row[static_cast<size_t>(column)]);
  texts.key = RecordedKey(record);
  const Json& limit = Member(Member(record, "limits"), "max_memory_mib");
  texts.memoryLimit = limit.is_number_unsigned() ? limit.get<unsigned long long>() : 0;
  texts.ok = Member(record, "status") == "ok";
  return texts;
}

// PreviewOf the record, written: values made of its input only when it
// names a picture.
void AppendDocumentPreview(const PageWriter& page, const TopMembers& document, std::string_view path, std::string& row) {
  const simdjson::dom::element *preview = document[Top::kPreview], *input = document[Top::kInput];
  if (preview == nullptr || preview->type() != simdjson::dom::element_type::STRING) {
    row += "null";
    return;
  }
  const Json record = {{"preview", std::string(std::string_view(*preview))}, {"input", input ? Built(*input, nullptr) : Json()}};
  row += DumpRecord(PreviewOf(page, record, std::string(path)));
}
