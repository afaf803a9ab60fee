// Rules from TOML (toml++), checked against a record's own fields: a
// record is all a rule looks at, so rules hold alike for a fresh run, a
// cached record and records read back.
#include "rules/rules.h"

#include <fnmatch.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "paths.h"

namespace {

// What a rule's limit is.
enum class LimitKind { kCount, kSize, kFlag, kNames };

// Adds the warning of a broken rule.
using Broken = std::vector<std::string>;
using Check = void (*)(const Rule& rule, const Json& record, Broken& broken);

struct RuleDef {
  const char* name;
  LimitKind kind;
  Check check;
  const char* reads;  // the parts of a record it reads, as RecordParts' JSON
};

// The array `key` of `object`, or an empty one: a reference either way,
// so that what is found in it may be kept.
const Json& Items(const Json& object, const char* key) {
  static const Json kNone = Json::array();
  const Json& items = Member(object, key);
  return items.is_array() ? items : kNone;
}

std::string Text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A count of the scene's `counts` member `key` past the limit.
template <const char* key>
void CountAtMost(const Rule& rule, const Json& record, Broken& broken) {
  const Json& value = Member(Member(Member(record, "scene"), "counts"), key);
  if (value.is_number() && value.get<unsigned long long>() > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: " + value.dump() + " " + key);
}

constexpr char kVertices[] = "vertices", kTriangles[] = "triangles", kFaces[] = "faces", kMeshes[] = "meshes",
               kMaterials[] = "materials", kNodes[] = "nodes";

// Each mesh's member `key` past the limit.
template <const char* key>
void MeshAtMost(const Rule& rule, const Json& record, Broken& broken) {
  for (const Json& mesh : Items(record, "meshes")) {
    const Json& value = Member(mesh, key);
    if (value.is_number() && value.get<unsigned long long>() > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limit.dump() + " broken by mesh " + Text(Member(mesh, "index")) + ": " +
                       value.dump() + " " + key);
  }
}

// Whether a mesh has faces that normals and texture coordinates are for.
bool HasSurface(const Json& mesh) {
  for (const Json& kind : Items(mesh, "primitives"))
    if (kind == "triangle" || kind == "polygon") return true;
  return false;
}

void NormalsRequired(const Rule& rule, const Json& record, Broken& broken) {
  if (rule.limit != true) return;
  for (const Json& mesh : Items(record, "meshes"))
    if (HasSurface(mesh) && Member(mesh, "normals") != true)
      broken.push_back(rule.name + " broken by mesh " + Text(Member(mesh, "index")) + ": it has no normals");
}

void UvsRequired(const Rule& rule, const Json& record, Broken& broken) {
  if (rule.limit != true) return;
  for (const Json& mesh : Items(record, "meshes"))
    if (HasSurface(mesh) && (!Member(mesh, "uv_channels").is_array() || mesh["uv_channels"].empty()))
      broken.push_back(rule.name + " broken by mesh " + Text(Member(mesh, "index")) + ": it has no texture coordinates");
}

// Every texture the record knows the image of, once each: a material's
// by its path, an embedded one as "*N".
std::vector<std::pair<std::string, const Json*>> Images(const Json& record) {
  std::vector<std::pair<std::string, const Json*>> images;
  std::set<std::string> seen;
  for (const Json& material : Items(record, "materials"))
    for (const Json& texture : Items(material, "textures"))
      if (Member(texture, "image").is_object() && seen.insert(Text(texture["path"])).second)
        images.emplace_back("texture '" + Text(texture["path"]) + "'", &texture["image"]);
  for (const Json& texture : Items(record, "embedded_textures"))
    if (Member(texture, "image").is_object())
      images.emplace_back("embedded texture " + Text(Member(texture, "index")), &texture["image"]);
  return images;
}

unsigned long long Pixels(const Json& image) {
  return image["pixels"]["width"].get<unsigned long long>() * image["pixels"]["height"].get<unsigned long long>();
}

std::string Sides(const Json& image) { return image["pixels"]["width"].dump() + " x " + image["pixels"]["height"].dump(); }

void TexturePixels(const Rule& rule, const Json& record, Broken& broken) {
  for (const auto& [name, image] : Images(record))
    if (Pixels(*image) > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limit.dump() + " broken by " + name + ": " +
                       std::to_string(Pixels(*image)) + " pixels (" + Sides(*image) + ")");
}

void TextureGpuBytes(const Rule& rule, const Json& record, Broken& broken) {
  for (const auto& [name, image] : Images(record))
    if ((*image)["gpu_bytes"].get<unsigned long long>() > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limit.dump() + " broken by " + name + ": " +
                       (*image)["gpu_bytes"].dump() + " bytes estimated");
}

bool PowerOfTwo(unsigned long long n) { return n != 0 && (n & (n - 1)) == 0; }

void TexturePowerOfTwo(const Rule& rule, const Json& record, Broken& broken) {
  if (rule.limit != true) return;
  for (const auto& [name, image] : Images(record))
    if (!PowerOfTwo((*image)["pixels"]["width"].get<unsigned long long>()) ||
        !PowerOfTwo((*image)["pixels"]["height"].get<unsigned long long>()))
      broken.push_back(rule.name + " broken by " + name + ": " + Sides(*image) + " pixels");
}

void TexturesFound(const Rule& rule, const Json& record, Broken& broken) {
  if (rule.limit != true) return;
  std::set<std::string> seen;
  for (const Json& material : Items(record, "materials"))
    for (const Json& texture : Items(material, "textures"))
      if (Member(texture, "found") == false && seen.insert(Text(texture["path"])).second)
        broken.push_back(rule.name + " broken: texture '" + Text(texture["path"]) + "' not found");
}

void Extensions(const Rule& rule, const Json& record, Broken& broken) {
  const std::string extension = ExtensionOf(RecordedPath(record));
  for (const Json& allowed : rule.limit) {
    std::string name = allowed.get<std::string>();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == extension) return;
  }
  broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: " + (extension.empty() ? "no extension" : extension));
}

// Warnings of `severity`, but those of the rules themselves.
template <const char* severity>
void WarningsAtMost(const Rule& rule, const Json& record, Broken& broken) {
  unsigned long long count = 0;
  for (const Json& warning : Items(record, "warnings"))
    if (Member(warning, "severity") == severity && Member(warning, "code") != "RULE_BROKEN") ++count;
  if (count > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: " + std::to_string(count) + " of severity " +
                     severity);
}

constexpr char kError[] = "error", kWarning[] = "warning";

// The bounding box's largest side, in the model's units; negative without one.
double LargestSide(const Json& record) {
  const Json& box = Member(Member(record, "scene"), "bounding_box");
  if (!Member(box, "min").is_array() || !Member(box, "max").is_array()) return -1;
  double side = 0;
  for (size_t i = 0; i < 3 && i < box["min"].size() && i < box["max"].size(); ++i)
    if (box["min"][i].is_number() && box["max"][i].is_number())
      side = std::max(side, box["max"][i].get<double>() - box["min"][i].get<double>());
  return side;
}

void MinSize(const Rule& rule, const Json& record, Broken& broken) {
  const double side = LargestSide(record);
  if (side >= 0 && side < rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: the largest side is " + Json(side).dump());
}

void MaxSize(const Rule& rule, const Json& record, Broken& broken) {
  const double side = LargestSide(record);
  if (side > rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: the largest side is " + Json(side).dump());
}

constexpr char kMeshParts[] =
    R"({"meshes": {"index": true, "vertices": true, "faces": true, "primitives": true, "normals": true,
                   "uv_channels": true}})";
constexpr char kImageParts[] =
    R"({"materials": {"textures": {"path": true, "image": true}}, "embedded_textures": {"index": true, "image": true}})";

constexpr RuleDef kRuleDefs[] = {
    {"max_vertices", LimitKind::kCount, CountAtMost<kVertices>, R"({"scene": {"counts": true}})"},
    {"max_triangles", LimitKind::kCount, CountAtMost<kTriangles>, R"({"scene": {"counts": true}})"},
    {"max_faces", LimitKind::kCount, CountAtMost<kFaces>, R"({"scene": {"counts": true}})"},
    {"max_meshes", LimitKind::kCount, CountAtMost<kMeshes>, R"({"scene": {"counts": true}})"},
    {"max_materials", LimitKind::kCount, CountAtMost<kMaterials>, R"({"scene": {"counts": true}})"},
    {"max_nodes", LimitKind::kCount, CountAtMost<kNodes>, R"({"scene": {"counts": true}})"},
    {"max_mesh_vertices", LimitKind::kCount, MeshAtMost<kVertices>, kMeshParts},
    {"max_mesh_faces", LimitKind::kCount, MeshAtMost<kFaces>, kMeshParts},
    {"max_texture_pixels", LimitKind::kCount, TexturePixels, kImageParts},
    {"max_texture_gpu_bytes", LimitKind::kCount, TextureGpuBytes, kImageParts},
    {"texture_power_of_two", LimitKind::kFlag, TexturePowerOfTwo, kImageParts},
    {"textures_found", LimitKind::kFlag, TexturesFound, R"({"materials": {"textures": {"path": true, "found": true}}})"},
    {"normals_required", LimitKind::kFlag, NormalsRequired, kMeshParts},
    {"uvs_required", LimitKind::kFlag, UvsRequired, kMeshParts},
    {"extensions", LimitKind::kNames, Extensions, R"({})"},
    {"max_errors", LimitKind::kCount, WarningsAtMost<kError>, R"({"warnings": {"severity": true, "code": true}})"},
    {"max_warnings", LimitKind::kCount, WarningsAtMost<kWarning>, R"({"warnings": {"severity": true, "code": true}})"},
    {"min_size", LimitKind::kSize, MinSize, R"({"scene": {"bounding_box": true}})"},
    {"max_size", LimitKind::kSize, MaxSize, R"({"scene": {"bounding_box": true}})"},
};

const RuleDef* FindRule(const std::string& name) {
  for (const RuleDef& def : kRuleDefs)
    if (name == def.name) return &def;
  return nullptr;
}

std::string Place(const std::string& path, const toml::source_region& region) {
  return path + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column) + ": ";
}

// The limit as JSON, or null when the node is not of the rule's kind.
Json LimitOf(const RuleDef& def, const toml::node& node) {
  switch (def.kind) {
    case LimitKind::kCount:
      if (node.is_integer() && node.as_integer()->get() >= 0) return node.as_integer()->get();
      return nullptr;
    case LimitKind::kSize:
      if (node.is_integer() && node.as_integer()->get() >= 0) return static_cast<double>(node.as_integer()->get());
      if (node.is_floating_point() && node.as_floating_point()->get() >= 0) return node.as_floating_point()->get();
      return nullptr;
    case LimitKind::kFlag:
      return node.is_boolean() ? Json(node.as_boolean()->get()) : Json(nullptr);
    case LimitKind::kNames: {
      if (!node.is_array()) return nullptr;
      Json names = Json::array();
      for (const toml::node& name : *node.as_array()) {
        if (!name.is_string()) return nullptr;
        names.push_back(name.as_string()->get());
      }
      return names;
    }
  }
  return nullptr;
}

const char* KindText(LimitKind kind) {
  switch (kind) {
    case LimitKind::kCount: return "a whole number, 0 or more";
    case LimitKind::kSize: return "a number, 0 or more";
    case LimitKind::kFlag: return "true or false";
    case LimitKind::kNames: return "a list of names in quotes";
  }
  return "";
}

// A glob fnmatch can take: each '[' closed by a later ']'.
bool SoundGlob(const std::string& glob) {
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
    } else if (glob[i] == '[') {
      size_t close = i + 1;
      if (close < glob.size() && glob[close] == '!') ++close;
      if (close < glob.size() && glob[close] == ']') ++close;
      close = glob.find(']', close);
      if (close == std::string::npos) return false;
      i = close;
    }
  }
  return !glob.empty();
}

// The rules of one table; false, with `error`, at the first it cannot take.
bool ReadTable(const std::string& path, const toml::table& table, bool top, Budget& budget, std::string& error) {
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    if (top && name == "budget") continue;
    if (!top && name == "glob") {
      if (!node.is_string() || !SoundGlob(node.as_string()->get())) {
        error = Place(path, node.source()) + "glob must be a pattern in quotes, with each [ closed by a ]";
        return false;
      }
      budget.glob = node.as_string()->get();
      continue;
    }
    const RuleDef* def = FindRule(name);
    if (def == nullptr) {
      error = Place(path, key.source()) + "unknown rule '" + name + "' (model-inspect(1) lists them)";
      return false;
    }
    Json limit = LimitOf(*def, node);
    if (limit.is_null()) {
      error = Place(path, node.source()) + name + " takes " + KindText(def->kind);
      return false;
    }
    budget.rules.push_back({name, std::move(limit), static_cast<unsigned>(def - kRuleDefs)});
  }
  if (!top && budget.glob.empty()) {
    error = Place(path, table.source()) + "a [[budget]] needs a glob, the paths it holds for";
    return false;
  }
  return true;
}

}  // namespace

bool ReadRules(const std::string& path, Rules& rules, std::string& error) {
  rules = Rules{};
  toml::table file;
  try {
    file = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    error = Place(path, e.source()) + std::string(e.description());
    return false;
  }
  rules.budgets.emplace_back();
  if (!ReadTable(path, file, true, rules.budgets[0], error)) return false;
  if (const toml::node* budgets = file.get("budget")) {
    if (!budgets->is_array_of_tables()) {
      error = Place(path, budgets->source()) + "budget must be tables, each [[budget]]";
      return false;
    }
    for (const toml::node& table : *budgets->as_array()) {
      rules.budgets.emplace_back();
      if (!ReadTable(path, *table.as_table(), false, rules.budgets.back(), error)) return false;
    }
  }
  return true;
}

std::vector<std::string> BrokenRules(const Rules& rules, const Json& record) {
  // The top level's rules, each replaced by a matching budget's of its name.
  const std::string path = RecordedPath(record);
  std::vector<const Rule*> effective;
  for (const Budget& budget : rules.budgets) {
    if (!budget.glob.empty() && fnmatch(budget.glob.c_str(), path.c_str(), 0) != 0) continue;
    for (const Rule& rule : budget.rules) {
      const auto same = std::find_if(effective.begin(), effective.end(), [&rule](const Rule* r) { return r->name == rule.name; });
      if (same != effective.end())
        *same = &rule;
      else
        effective.push_back(&rule);
    }
  }
  const bool whole = Member(record, "status") == "ok";
  Broken broken;
  for (const Rule* rule : effective)
    if (whole || rule->name == "extensions") kRuleDefs[rule->known].check(*rule, record, broken);
  return broken;
}

RecordParts RuleParts(const Rules& rules) {
  RecordParts parts = {{"warnings", {{"code", true}}}};  // for BreaksRules
  for (const Budget& budget : rules.budgets)
    for (const Rule& rule : budget.rules) parts = BothParts(parts, Json::parse(kRuleDefs[rule.known].reads));
  return parts;
}

void SetBrokenRules(Json& record, const std::vector<std::string>& broken) {
  // A record checked before is checked afresh.
  if (!record["warnings"].is_array()) record["warnings"] = Json::array();
  Json& warnings = record["warnings"];
  warnings.erase(std::remove_if(warnings.begin(), warnings.end(),
                                [](const Json& warning) { return Member(warning, "code") == "RULE_BROKEN"; }),
                 warnings.end());
  for (const std::string& text : broken) warnings.push_back(Warning("RULE_BROKEN", "error", text));
}

void ApplyRules(const Rules& rules, Json& record) { SetBrokenRules(record, BrokenRules(rules, record)); }

bool BreaksRules(const Json& record) {
  for (const Json& warning : Items(record, "warnings"))
    if (Member(warning, "code") == "RULE_BROKEN") return true;
  return false;
}
