// Rules from TOML (toml++), checked against a record's own fields: a
// record is all a rule looks at, so rules hold alike for a fresh run, a
// cached record and records read back.
#include "rules/rules.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "paths.h"

namespace {

// What a rule's limit is.
enum class LimitKind { kCount, kSize, kFlag, kNames };

// Adds the warning of a broken rule; `fault` gets the first member a rule
// reads that is missing or of another type than this tool writes.
using Broken = std::vector<std::string>;
using Check = void (*)(const Rule& rule, const Json& record, Broken& broken, std::string& fault);

struct RuleDef {
  const char* name;
  LimitKind kind;
  Check check;
  const char* reads;  // the parts of a record it reads, as RecordParts' JSON
};

// Where a member read is in the record, named only when it is at fault:
// the member `key` of `up`, or, with `key` null, its item `index`.
struct At {
  const At* up;
  const char* key;
  size_t index;
};

std::string Where(const At* at) {
  if (at == nullptr) return "";
  std::string up = Where(at->up);
  if (at->key == nullptr) return up + "[" + std::to_string(at->index) + "]";
  return up.empty() ? at->key : up + "." + at->key;
}

// The types of member a rule reads.
enum class Kind { kCount, kFlag, kText, kArray, kObject, kPoint };

bool IsOf(const Json& value, Kind kind) {
  switch (kind) {
    // A record made in this run holds signed counts; one read back, unsigned.
    case Kind::kCount: return value.is_number_unsigned() || (value.is_number_integer() && value.get<long long>() >= 0);
    case Kind::kFlag: return value.is_boolean();
    case Kind::kText: return value.is_string();
    case Kind::kArray: return value.is_array();
    case Kind::kObject: return value.is_object();
    case Kind::kPoint:
      return value.is_array() && value.size() == 3 &&
             std::all_of(value.begin(), value.end(), [](const Json& n) { return n.is_number(); });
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

// The member `key` of `object` (at `at`) when it is of `kind`, or null
// where `orNull`; else nullptr, with `fault` said (the first fault only).
const Json* Read(const Json& object, const At* at, const char* key, Kind kind, std::string& fault, bool orNull = false) {
  // Member's check, with one look-up.
  const auto found = object.is_object() ? object.find(std::string_view(key)) : object.end();
  if (found != object.end() && (IsOf(*found, kind) || (orNull && found->is_null()))) return &*found;
  if (fault.empty()) {
    const At here{at, key, 0};
    fault = Where(&here) + " is missing or not " + KindName(kind) + (orNull ? " or null" : "");
  }
  return nullptr;
}

// Item `index` of `list` (at `at`) when it is an object; else nullptr, with `fault` said.
const Json* Item(const Json& list, const At* at, size_t index, std::string& fault) {
  if (list[index].is_object()) return &list[index];
  if (fault.empty()) {
    const At here{at, nullptr, index};
    fault = Where(&here) + " is not an object";
  }
  return nullptr;
}

// Member's answer, with one look-up.
const Json& Get(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found != object.end() ? *found : kNull;
}

// Whether `value` is the text `text`, without making a value of it.
bool IsText(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::string Text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A count of the scene's `counts` member `key` past the limit.
template <const char* key>
void CountAtMost(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  const At sceneAt{nullptr, "scene", 0}, countsAt{&sceneAt, "counts", 0};
  const Json* scene = Read(record, nullptr, "scene", Kind::kObject, fault);
  const Json* counts = scene != nullptr ? Read(*scene, &sceneAt, "counts", Kind::kObject, fault) : nullptr;
  const Json* value = counts != nullptr ? Read(*counts, &countsAt, key, Kind::kCount, fault) : nullptr;
  if (value != nullptr && value->get<unsigned long long>() > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: " + value->dump() + " " + key);
}

constexpr char kVertices[] = "vertices", kTriangles[] = "triangles", kFaces[] = "faces", kMeshes[] = "meshes",
               kMaterials[] = "materials", kNodes[] = "nodes";

// Calls `each` with every mesh, where it is and its index; false at a fault.
template <typename Each>
bool EachMesh(const Json& record, std::string& fault, Each each) {
  const At meshesAt{nullptr, "meshes", 0};
  const Json* meshes = Read(record, nullptr, "meshes", Kind::kArray, fault);
  for (size_t i = 0; meshes != nullptr && i < meshes->size(); ++i) {
    const At at{&meshesAt, nullptr, i};
    const Json* mesh = Item(*meshes, &meshesAt, i, fault);
    const Json* index = mesh != nullptr ? Read(*mesh, &at, "index", Kind::kCount, fault) : nullptr;
    if (index == nullptr || !each(*mesh, &at, *index)) return false;
  }
  return meshes != nullptr;
}

// Each mesh's member `key` past the limit.
template <const char* key>
void MeshAtMost(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  EachMesh(record, fault, [&](const Json& mesh, const At* at, const Json& index) {
    const Json* value = Read(mesh, at, key, Kind::kCount, fault);
    if (value != nullptr && value->get<unsigned long long>() > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limit.dump() + " broken by mesh " + index.dump() + ": " + value->dump() +
                       " " + key);
    return value != nullptr;
  });
}

// Whether a mesh has faces that normals and texture coordinates are for;
// nullopt at a fault.
std::optional<bool> HasSurface(const Json& mesh, const At* at, std::string& fault) {
  const Json* primitives = Read(mesh, at, "primitives", Kind::kArray, fault);
  if (primitives == nullptr) return std::nullopt;
  for (const Json& kind : *primitives)
    if (IsText(kind, "triangle") || IsText(kind, "polygon")) return true;
  return false;
}

void NormalsRequired(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  EachMesh(record, fault, [&](const Json& mesh, const At* at, const Json& index) {
    const std::optional<bool> surface = HasSurface(mesh, at, fault);
    const Json* normals = surface ? Read(mesh, at, "normals", Kind::kFlag, fault) : nullptr;
    if (normals != nullptr && *surface && *normals != true)
      broken.push_back(rule.name + " broken by mesh " + index.dump() + ": it has no normals");
    return normals != nullptr;
  });
}

void UvsRequired(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  EachMesh(record, fault, [&](const Json& mesh, const At* at, const Json& index) {
    const std::optional<bool> surface = HasSurface(mesh, at, fault);
    const Json* channels = surface ? Read(mesh, at, "uv_channels", Kind::kArray, fault) : nullptr;
    if (channels != nullptr && *surface && channels->empty())
      broken.push_back(rule.name + " broken by mesh " + index.dump() + ": it has no texture coordinates");
    return channels != nullptr;
  });
}

// Calls `each` with every texture a material names, its path (text or
// null) and where it is; false at a fault.
template <typename Each>
bool EachMaterialTexture(const Json& record, std::string& fault, Each each) {
  const At materialsAt{nullptr, "materials", 0};
  const Json* materials = Read(record, nullptr, "materials", Kind::kArray, fault);
  for (size_t m = 0; materials != nullptr && m < materials->size(); ++m) {
    const At materialAt{&materialsAt, nullptr, m}, texturesAt{&materialAt, "textures", 0};
    const Json* material = Item(*materials, &materialsAt, m, fault);
    const Json* textures = material != nullptr ? Read(*material, &materialAt, "textures", Kind::kArray, fault) : nullptr;
    for (size_t t = 0; textures != nullptr && t < textures->size(); ++t) {
      const At at{&texturesAt, nullptr, t};
      const Json* texture = Item(*textures, &texturesAt, t, fault);
      const Json* path = texture != nullptr ? Read(*texture, &at, "path", Kind::kText, fault, true) : nullptr;
      if (path == nullptr || !each(*texture, &at, *path)) return false;
    }
    if (textures == nullptr) return false;
  }
  return materials != nullptr;
}

// A texture whose image the record knows: its image, and, to name it in a
// broken rule's text or a fault, its path (a material's texture) or its
// index among the embedded ones.
struct Image {
  const Json* facts;
  const Json* path;  // null: an embedded texture
  size_t material, texture;  // where a material's is; `texture` is an embedded one's place
  const Json* index;         // an embedded texture's index
};

std::string NameOf(const Image& image) {
  return image.path != nullptr ? "texture '" + Text(*image.path) + "'" : "embedded texture " + image.index->dump();
}

std::string PlaceOf(const Image& image) {
  if (image.path == nullptr) return "embedded_textures[" + std::to_string(image.texture) + "].image";
  return "materials[" + std::to_string(image.material) + "].textures[" + std::to_string(image.texture) + "].image";
}

// Every texture the record knows the image of, once each: a material's
// by its path, an embedded one as "*N"; false at a fault.
bool Images(const Json& record, std::vector<Image>& images, std::string& fault) {
  const At materialsAt{nullptr, "materials", 0};
  const Json* materials = Read(record, nullptr, "materials", Kind::kArray, fault);
  for (size_t m = 0; materials != nullptr && m < materials->size(); ++m) {
    const At materialAt{&materialsAt, nullptr, m}, texturesAt{&materialAt, "textures", 0};
    const Json* material = Item(*materials, &materialsAt, m, fault);
    const Json* textures = material != nullptr ? Read(*material, &materialAt, "textures", Kind::kArray, fault) : nullptr;
    if (textures == nullptr) return false;
    for (size_t t = 0; t < textures->size(); ++t) {
      const At at{&texturesAt, nullptr, t};
      const Json* texture = Item(*textures, &texturesAt, t, fault);
      const Json* path = texture != nullptr ? Read(*texture, &at, "path", Kind::kText, fault, true) : nullptr;
      const Json* image = path != nullptr ? Read(*texture, &at, "image", Kind::kObject, fault, true) : nullptr;
      if (image == nullptr) return false;
      const auto same = [path](const Image& seen) { return seen.path != nullptr && *seen.path == *path; };
      if (image->is_object() && std::none_of(images.begin(), images.end(), same))
        images.push_back({image, path, m, t, nullptr});
    }
  }
  const At embeddedAt{nullptr, "embedded_textures", 0};
  const Json* embedded = materials != nullptr ? Read(record, nullptr, "embedded_textures", Kind::kArray, fault) : nullptr;
  for (size_t i = 0; embedded != nullptr && i < embedded->size(); ++i) {
    const At at{&embeddedAt, nullptr, i};
    const Json* texture = Item(*embedded, &embeddedAt, i, fault);
    const Json* index = texture != nullptr ? Read(*texture, &at, "index", Kind::kCount, fault) : nullptr;
    const Json* image = index != nullptr ? Read(*texture, &at, "image", Kind::kObject, fault, true) : nullptr;
    if (image == nullptr) return false;
    if (image->is_object()) images.push_back({image, nullptr, 0, i, index});
  }
  return embedded != nullptr;
}

// An image's sides; false at a fault.
bool Sides(const Image& image, unsigned long long& width, unsigned long long& height, std::string& fault) {
  const Json& pixels = Get(*image.facts, "pixels");
  const Json& w = Get(pixels, "width");
  const Json& h = Get(pixels, "height");
  if (!IsOf(w, Kind::kCount) || !IsOf(h, Kind::kCount)) {
    const std::string place = PlaceOf(image);
    const At imageAt{nullptr, place.c_str(), 0}, pixelsAt{&imageAt, "pixels", 0};
    const Json* read = Read(*image.facts, &imageAt, "pixels", Kind::kObject, fault);
    if (read != nullptr && Read(*read, &pixelsAt, "width", Kind::kCount, fault) != nullptr)
      Read(*read, &pixelsAt, "height", Kind::kCount, fault);
    return false;
  }
  width = w.get<unsigned long long>();
  height = h.get<unsigned long long>();
  return true;
}

std::string SidesText(unsigned long long width, unsigned long long height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

void TexturePixels(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  std::vector<Image> images;
  if (!Images(record, images, fault)) return;
  for (const Image& image : images) {
    unsigned long long width = 0, height = 0;
    if (!Sides(image, width, height, fault)) return;
    if (width * height > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limit.dump() + " broken by " + NameOf(image) + ": " +
                       std::to_string(width * height) + " pixels (" + SidesText(width, height) + ")");
  }
}

void TextureGpuBytes(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  std::vector<Image> images;
  if (!Images(record, images, fault)) return;
  for (const Image& image : images) {
    const Json& bytes = Get(*image.facts, "gpu_bytes");
    if (!IsOf(bytes, Kind::kCount)) {
      const std::string place = PlaceOf(image);
      const At imageAt{nullptr, place.c_str(), 0};
      Read(*image.facts, &imageAt, "gpu_bytes", Kind::kCount, fault);
      return;
    }
    if (bytes.get<unsigned long long>() > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limit.dump() + " broken by " + NameOf(image) + ": " + bytes.dump() +
                       " bytes estimated");
  }
}

bool PowerOfTwo(unsigned long long n) { return n != 0 && (n & (n - 1)) == 0; }

void TexturePowerOfTwo(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  std::vector<Image> images;
  if (!Images(record, images, fault)) return;
  for (const Image& image : images) {
    unsigned long long width = 0, height = 0;
    if (!Sides(image, width, height, fault)) return;
    if (!PowerOfTwo(width) || !PowerOfTwo(height))
      broken.push_back(rule.name + " broken by " + NameOf(image) + ": " + SidesText(width, height) + " pixels");
  }
}

void TexturesFound(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  std::vector<const Json*> told;
  EachMaterialTexture(record, fault, [&](const Json& texture, const At* at, const Json& path) {
    const Json* found = Read(texture, at, "found", Kind::kFlag, fault, true);
    const auto same = [&path](const Json* other) { return *other == path; };
    if (found != nullptr && *found == false && std::none_of(told.begin(), told.end(), same)) {
      told.push_back(&path);
      broken.push_back(rule.name + " broken: texture '" + Text(path) + "' not found");
    }
    return found != nullptr;
  });
}

void Extensions(const Rule& rule, const Json& record, Broken& broken, std::string&) {
  const std::string extension = ExtensionOf(RecordedPath(record));
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (const Json& allowed : rule.limit) {
    const std::string& name = allowed.get_ref<const std::string&>();
    if (name.size() == extension.size() &&
        std::equal(name.begin(), name.end(), extension.begin(), [&](char a, char b) { return lower(a) == b; }))
      return;
  }
  broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: " + (extension.empty() ? "no extension" : extension));
}

// Warnings of `severity`, but those of the rules themselves.
template <const char* severity>
void WarningsAtMost(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  const At warningsAt{nullptr, "warnings", 0};
  const Json* warnings = Read(record, nullptr, "warnings", Kind::kArray, fault);
  if (warnings == nullptr) return;
  unsigned long long count = 0;
  for (size_t i = 0; i < warnings->size(); ++i) {
    const At at{&warningsAt, nullptr, i};
    const Json* warning = Item(*warnings, &warningsAt, i, fault);
    const Json* level = warning != nullptr ? Read(*warning, &at, "severity", Kind::kText, fault) : nullptr;
    const Json* code = level != nullptr ? Read(*warning, &at, "code", Kind::kText, fault) : nullptr;
    if (code == nullptr) return;
    if (IsText(*level, severity) && !IsText(*code, "RULE_BROKEN")) ++count;
  }
  if (count > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: " + std::to_string(count) + " of severity " +
                     severity);
}

constexpr char kError[] = "error", kWarning[] = "warning";

// The bounding box's largest side, in the model's units; negative without
// one, nullopt at a fault.
std::optional<double> LargestSide(const Json& record, std::string& fault) {
  const At sceneAt{nullptr, "scene", 0}, boxAt{&sceneAt, "bounding_box", 0};
  const Json* scene = Read(record, nullptr, "scene", Kind::kObject, fault);
  const Json* box = scene != nullptr ? Read(*scene, &sceneAt, "bounding_box", Kind::kObject, fault, true) : nullptr;
  if (box == nullptr) return std::nullopt;
  if (box->is_null()) return -1.0;
  const Json* min = Read(*box, &boxAt, "min", Kind::kPoint, fault);
  const Json* max = min != nullptr ? Read(*box, &boxAt, "max", Kind::kPoint, fault) : nullptr;
  if (max == nullptr) return std::nullopt;
  double side = 0;
  for (size_t i = 0; i < 3; ++i) side = std::max(side, (*max)[i].get<double>() - (*min)[i].get<double>());
  return side;
}

void MinSize(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  const std::optional<double> side = LargestSide(record, fault);
  if (side && *side >= 0 && *side < rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: the largest side is " + Json(*side).dump());
}

void MaxSize(const Rule& rule, const Json& record, Broken& broken, std::string& fault) {
  const std::optional<double> side = LargestSide(record, fault);
  if (side && *side > rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limit.dump() + " broken: the largest side is " + Json(*side).dump());
}

constexpr char kMeshParts[] =
    R"({"meshes": {"index": true, "vertices": true, "faces": true, "primitives": true, "normals": true,
                   "uv_channels": true}})";
constexpr char kImageParts[] =
    R"({"materials": {"textures": {"path": true, "image": true}}, "embedded_textures": {"index": true, "image": true}})";

constexpr RuleDef kRuleDefs[] = {
    {"max_vertices", LimitKind::kCount, CountAtMost<kVertices>, R"({"scene": {"counts": {"vertices": true}}})"},
    {"max_triangles", LimitKind::kCount, CountAtMost<kTriangles>, R"({"scene": {"counts": {"triangles": true}}})"},
    {"max_faces", LimitKind::kCount, CountAtMost<kFaces>, R"({"scene": {"counts": {"faces": true}}})"},
    {"max_meshes", LimitKind::kCount, CountAtMost<kMeshes>, R"({"scene": {"counts": {"meshes": true}}})"},
    {"max_materials", LimitKind::kCount, CountAtMost<kMaterials>, R"({"scene": {"counts": {"materials": true}}})"},
    {"max_nodes", LimitKind::kCount, CountAtMost<kNodes>, R"({"scene": {"counts": {"nodes": true}}})"},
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
  return TerminalText(path) + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column) + ": ";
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
      error = Place(path, key.source()) + "unknown rule '" + TerminalText(name) + "' (model-inspect(1) lists them)";
      return false;
    }
    Json limit = LimitOf(*def, node);
    if (limit.is_null()) {
      error = Place(path, node.source()) + TerminalText(name) + " takes " + KindText(def->kind);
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

// A rules file is a few lines: one past this is none (a device, a
// model given by mistake), refused before it is read into memory.
constexpr size_t kMostRulesBytes = 16 << 20;

// The bytes of the file `path`; false, with `error`, for one that cannot
// be read (a folder among them: it would read as an empty file), or that
// is no text of rules: a NUL byte (TOML has none; /dev/zero would be read
// without end) or more than kMostRulesBytes.
bool ReadWhole(const std::string& path, std::string& text, std::string& error) {
  FILE* in = std::fopen(path.c_str(), "re");
  struct stat st;
  int fault = in == nullptr ? errno : fstat(fileno(in), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  const char* unlike = nullptr;
  char block[65536];
  for (size_t got; fault == 0 && unlike == nullptr && (got = std::fread(block, 1, sizeof block, in)) != 0;) {
    if (std::memchr(block, '\0', got) != nullptr) unlike = "it holds a NUL byte, which no rules file does";
    else if (text.size() + got > kMostRulesBytes) unlike = "it is longer than 16 MiB, which no rules file is";
    else text.append(block, got);
  }
  if (fault == 0 && unlike == nullptr && std::ferror(in) != 0) fault = errno != 0 ? errno : EIO;
  if (in != nullptr) std::fclose(in);
  if (fault != 0) error = "cannot read the rules file '" + TerminalText(path) + "': " + std::strerror(fault);
  if (unlike != nullptr) error = "'" + TerminalText(path) + "' is no rules file: " + unlike;
  return fault == 0 && unlike == nullptr;
}

}  // namespace

bool ReadRules(const std::string& path, Rules& rules, std::string& error) {
  rules = Rules{};
  std::string text;
  if (!ReadWhole(path, text, error)) return false;
  toml::table file;
  try {
    file = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    error = Place(path, e.source()) + TerminalText(std::string(e.description()));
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

bool CheckRules(const Rules& rules, const Json& record, std::vector<std::string>& broken, std::string& fault) {
  // The top level's rules, each replaced by a matching budget's of its
  // name, told in the order of the names.
  const std::string path = rules.budgets.size() > 1 ? RecordedPath(record) : "";
  std::vector<const Rule*> effective;
  effective.reserve(std::size(kRuleDefs));
  // The top level's rules are in the order of their names (a TOML table
  // is read so); only a rule a budget adds calls for sorting them.
  bool added = false;
  for (const Budget& budget : rules.budgets) {
    if (!budget.glob.empty() && fnmatch(budget.glob.c_str(), path.c_str(), 0) != 0) continue;
    const bool top = &budget == &rules.budgets.front();
    for (const Rule& rule : budget.rules) {
      const auto same = std::find_if(effective.begin(), effective.end(), [&rule](const Rule* r) { return r->known == rule.known; });
      if (same != effective.end()) {
        *same = &rule;
      } else {
        added = added || !top;
        effective.push_back(&rule);
      }
    }
  }
  if (added)
    std::sort(effective.begin(), effective.end(), [](const Rule* a, const Rule* b) { return a->name < b->name; });
  const bool whole = IsText(Get(record, "status"), "ok");
  broken.clear();
  fault.clear();
  for (const Rule* rule : effective) {
    if (whole || kRuleDefs[rule->known].check == Extensions) kRuleDefs[rule->known].check(*rule, record, broken, fault);
    if (!fault.empty()) return false;
  }
  return true;
}

std::vector<std::string> BrokenRules(const Rules& rules, const Json& record) {
  std::vector<std::string> broken;
  std::string fault;
  if (!CheckRules(rules, record, broken, fault)) broken.push_back("the rules cannot be checked: " + fault);
  return broken;
}

bool NoRules(const Rules& rules) {
  return std::all_of(rules.budgets.begin(), rules.budgets.end(), [](const Budget& budget) { return budget.rules.empty(); });
}

RecordParts RuleParts(const Rules& rules) {
  RecordParts parts = {{"warnings", {{"code", true}}}};  // for BreaksRules
  for (const Budget& budget : rules.budgets)
    for (const Rule& rule : budget.rules) parts = BothParts(parts, Json::parse(kRuleDefs[rule.known].reads));
  return parts;
}

namespace {

// The array `key` of `object`, or an empty one.
const Json& Items(const Json& object, const char* key) {
  static const Json kNone = Json::array();
  const Json& items = Member(object, key);
  return items.is_array() ? items : kNone;
}

}  // namespace

void SetBrokenRules(Json& record, const std::vector<std::string>& broken) {
  // A record checked before is checked afresh.
  if (!record["warnings"].is_array()) record["warnings"] = Json::array();
  Json& warnings = record["warnings"];
  warnings.erase(std::remove_if(warnings.begin(), warnings.end(),
                                [](const Json& warning) { return IsText(Member(warning, "code"), "RULE_BROKEN"); }),
                 warnings.end());
  for (const std::string& text : broken) warnings.push_back(Warning("RULE_BROKEN", "error", text));
}

namespace {

// A RULE_BROKEN warning as DumpRecord writes it: the text before its
// message and after, from Warning itself, so that only the message is
// written anew for each.
struct WarningFrame {
  std::string before, after;
};

WarningFrame BrokenFrame() {
  const std::string whole = DumpRecord(Warning("RULE_BROKEN", "error", ""));
  const size_t at = whole.find("\"message\":\"\"") + std::strlen("\"message\":");
  return {whole.substr(0, at), whole.substr(at + 2)};
}

}  // namespace

void LineWithBrokenRules(std::string_view line, const Json& record, const std::vector<std::string>& broken,
                         std::string& out) {
  if (const Json& warnings = Get(record, "warnings"); warnings.is_array()) {
    static const WarningFrame frame = BrokenFrame();  // a constant, made once
    std::vector<bool> keep;
    keep.reserve(warnings.size());
    for (const Json& warning : warnings) keep.push_back(!IsText(Get(warning, "code"), "RULE_BROKEN"));
    std::vector<std::string> added;
    added.reserve(broken.size());
    for (const std::string& text : broken) added.push_back(frame.before + DumpRecord(Json(text)) + frame.after);
    if (SpliceItems(line, "warnings", keep, added, out)) return;
  }
  Json checked = ParseRecordLine(line, nullptr);
  SetBrokenRules(checked, broken);
  out = DumpRecord(checked);
}

void ApplyRules(const Rules& rules, Json& record) { SetBrokenRules(record, BrokenRules(rules, record)); }

bool BreaksRules(const Json& record) {
  for (const Json& warning : Items(record, "warnings"))
    if (IsText(Get(warning, "code"), "RULE_BROKEN")) return true;
  return false;
}
