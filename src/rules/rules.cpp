// Rules from TOML (toml++), checked against a record's own fields: a
// record is all a rule looks at, so rules hold alike for a fresh run, a
// cached record and records read back.
#include "rules/rules.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <simdjson.h>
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

// The rules read a record as simdjson parsed it: a record read back is
// checked where the reader parsed it, without making values of it.
using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;
// A member read, or none (missing, or of another type).
using Found = std::optional<Node>;

struct TopLevel;

// Adds the warning of a broken rule; `fault` gets the first member a rule
// reads that is missing or of another type than this tool writes. `path`
// is the record's file's (RecordedPath).
using Broken = std::vector<std::string>;
using Check = void (*)(const Rule& rule, const TopLevel& record, const std::string& path, Broken& broken,
                       std::string& fault);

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

bool IsNumber(Node value) {
  const NodeType type = value.type();
  return type == NodeType::INT64 || type == NodeType::UINT64 || type == NodeType::DOUBLE;
}

// A whole number, 0 or more (what the JSON library reads as unsigned).
bool IsCount(Node value) {
  return value.type() == NodeType::UINT64 || (value.type() == NodeType::INT64 && int64_t(value) >= 0);
}

unsigned long long CountOf(Node value) {
  return value.type() == NodeType::UINT64 ? uint64_t(value) : static_cast<unsigned long long>(int64_t(value));
}

std::string CountText(Node value) { return std::to_string(CountOf(value)); }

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

// The member `key` of `object`, or none when it is no object or has none.
Found Get(Node object, std::string_view key) {
  Node found;
  if (object.type() == NodeType::OBJECT && simdjson::dom::object(object).at_key(key).get(found) == simdjson::SUCCESS)
    return found;
  return std::nullopt;
}

// The member `key` of `object` (at `at`) when it is of `kind`, or null
// where `orNull`; else none, with `fault` said (the first fault only).
Found Read(Node object, const At* at, const char* key, Kind kind, std::string& fault, bool orNull = false) {
  const Found found = Get(object, key);
  if (found && (IsOf(*found, kind) || (orNull && found->is_null()))) return found;
  if (fault.empty()) {
    const At here{at, key, 0};
    fault = Where(&here) + " is missing or not " + KindName(kind) + (orNull ? " or null" : "");
  }
  return std::nullopt;
}

// `item`, item `index` of a list (at `at`), when it is an object; else
// none, with `fault` said.
Found Item(Node item, const At* at, size_t index, std::string& fault) {
  if (item.type() == NodeType::OBJECT) return item;
  if (fault.empty()) {
    const At here{at, nullptr, index};
    fault = Where(&here) + " is not an object";
  }
  return std::nullopt;
}

// The members of a record's top level the rules read, found in one pass
// for them all (the first of a name, as a look-up finds it).
// A texture whose image the record knows: its image, and, to name it in a
// broken rule's text or a fault, its path (a material's texture) or its
// index among the embedded ones.
struct Image {
  Node facts;
  Found path;                // none: an embedded texture
  size_t material, texture;  // where a material's is; `texture` is an embedded one's place
  Found index;               // an embedded texture's index
};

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
    if (slot != nullptr && !*slot) *slot = member.value;
  }
  return top;
}

// The top-level member `key` (`member`, as found) when it is of `kind`;
// else none, with `fault` said.
Found ReadTop(const Found& member, const char* key, Kind kind, std::string& fault, bool orNull = false) {
  if (member && (IsOf(*member, kind) || (orNull && member->is_null()))) return member;
  if (fault.empty()) fault = std::string(key) + " is missing or not " + KindName(kind) + (orNull ? " or null" : "");
  return std::nullopt;
}

// Whether `value` is the text `text`.
bool IsText(Node value, std::string_view text) {
  return value.type() == NodeType::STRING && std::string_view(value) == text;
}

bool IsText(const Found& value, std::string_view text) { return value && IsText(*value, text); }

// Whether two paths (text or null) are the same.
bool SamePath(Node a, Node b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  return std::string_view(a) == std::string_view(b);
}

std::string Text(Node value) { return value.is_string() ? std::string(std::string_view(value)) : "null"; }

// A count of the scene's `counts` member `key` past the limit.
template <const char* key>
void CountAtMost(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  const At sceneAt{nullptr, "scene", 0}, countsAt{&sceneAt, "counts", 0};
  const Found& counts = Once(record.counts, record.countsFault, fault, [&](std::string& met) {
    const Found scene = ReadTop(record.scene, "scene", Kind::kObject, met);
    return scene ? Read(*scene, &sceneAt, "counts", Kind::kObject, met) : std::nullopt;
  });
  const Found value = counts ? Read(*counts, &countsAt, key, Kind::kCount, fault) : std::nullopt;
  if (value && CountOf(*value) > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: " + CountText(*value) + " " + key);
}

constexpr char kVertices[] = "vertices", kTriangles[] = "triangles", kFaces[] = "faces", kMeshes[] = "meshes",
               kMaterials[] = "materials", kNodes[] = "nodes";

// Calls `each` with every mesh, where it is and its index; false at a fault.
template <typename Each>
bool EachMesh(const TopLevel& record, std::string& fault, Each each) {
  const At meshesAt{nullptr, "meshes", 0};
  const Found meshes = ReadTop(record.meshes, "meshes", Kind::kArray, fault);
  if (!meshes) return false;
  size_t i = 0;
  for (const Node item : simdjson::dom::array(*meshes)) {
    const At at{&meshesAt, nullptr, i};
    const Found mesh = Item(item, &meshesAt, i++, fault);
    const Found index = mesh ? Read(*mesh, &at, "index", Kind::kCount, fault) : std::nullopt;
    if (!index || !each(*mesh, &at, *index)) return false;
  }
  return true;
}

// Each mesh's member `key` past the limit.
template <const char* key>
void MeshAtMost(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  EachMesh(record, fault, [&](Node mesh, const At* at, Node index) {
    const Found value = Read(mesh, at, key, Kind::kCount, fault);
    if (value && CountOf(*value) > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limitText + " broken by mesh " + CountText(index) + ": " +
                       CountText(*value) + " " + key);
    return value.has_value();
  });
}

// Whether a mesh has faces that normals and texture coordinates are for;
// nullopt at a fault.
std::optional<bool> HasSurface(Node mesh, const At* at, std::string& fault) {
  const Found primitives = Read(mesh, at, "primitives", Kind::kArray, fault);
  if (!primitives) return std::nullopt;
  for (const Node kind : simdjson::dom::array(*primitives))
    if (IsText(kind, "triangle") || IsText(kind, "polygon")) return true;
  return false;
}

void NormalsRequired(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  EachMesh(record, fault, [&](Node mesh, const At* at, Node index) {
    const std::optional<bool> surface = HasSurface(mesh, at, fault);
    const Found normals = surface ? Read(mesh, at, "normals", Kind::kFlag, fault) : std::nullopt;
    if (normals && *surface && !bool(*normals))
      broken.push_back(rule.name + " broken by mesh " + CountText(index) + ": it has no normals");
    return normals.has_value();
  });
}

void UvsRequired(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  EachMesh(record, fault, [&](Node mesh, const At* at, Node index) {
    const std::optional<bool> surface = HasSurface(mesh, at, fault);
    const Found channels = surface ? Read(mesh, at, "uv_channels", Kind::kArray, fault) : std::nullopt;
    if (channels && *surface && SizeOf(*channels) == 0)
      broken.push_back(rule.name + " broken by mesh " + CountText(index) + ": it has no texture coordinates");
    return channels.has_value();
  });
}

// Calls `each` with every material and where it is, and then with each
// of its textures, its path (text or null) and where it is, as `texture`;
// false at a fault.
template <typename Each>
bool EachMaterialTexture(const TopLevel& record, std::string& fault, Each each) {
  const At materialsAt{nullptr, "materials", 0};
  const Found materials = ReadTop(record.materials, "materials", Kind::kArray, fault);
  if (!materials) return false;
  size_t m = 0;
  for (const Node item : simdjson::dom::array(*materials)) {
    const At materialAt{&materialsAt, nullptr, m}, texturesAt{&materialAt, "textures", 0};
    const Found material = Item(item, &materialsAt, m, fault);
    const Found textures = material ? Read(*material, &materialAt, "textures", Kind::kArray, fault) : std::nullopt;
    if (!textures) return false;
    size_t t = 0;
    for (const Node entry : simdjson::dom::array(*textures)) {
      const At at{&texturesAt, nullptr, t};
      const Found texture = Item(entry, &texturesAt, t, fault);
      const Found path = texture ? Read(*texture, &at, "path", Kind::kText, fault, true) : std::nullopt;
      if (!path || !each(*texture, &at, *path, m, t)) return false;
      ++t;
    }
    ++m;
  }
  return true;
}

std::string NameOf(const Image& image) {
  return image.path ? "texture '" + Text(*image.path) + "'" : "embedded texture " + CountText(*image.index);
}

std::string PlaceOf(const Image& image) {
  if (!image.path) return "embedded_textures[" + std::to_string(image.texture) + "].image";
  return "materials[" + std::to_string(image.material) + "].textures[" + std::to_string(image.texture) + "].image";
}

// Every texture the record knows the image of, once each: a material's
// by its path, an embedded one as "*N"; false at a fault.
bool FindImages(const TopLevel& record, std::vector<Image>& images, std::string& fault) {
  const bool materials = EachMaterialTexture(record, fault, [&](Node texture, const At* at, Node path, size_t m, size_t t) {
    const Found image = Read(texture, at, "image", Kind::kObject, fault, true);
    if (!image) return false;
    const auto same = [path](const Image& seen) { return seen.path && SamePath(*seen.path, path); };
    if (image->type() == NodeType::OBJECT && std::none_of(images.begin(), images.end(), same))
      images.push_back({*image, path, m, t, std::nullopt});
    return true;
  });
  const At embeddedAt{nullptr, "embedded_textures", 0};
  const Found embedded = materials ? ReadTop(record.embedded_textures, "embedded_textures", Kind::kArray, fault) : std::nullopt;
  if (!embedded) return false;
  size_t i = 0;
  for (const Node item : simdjson::dom::array(*embedded)) {
    const At at{&embeddedAt, nullptr, i};
    const Found texture = Item(item, &embeddedAt, i, fault);
    const Found index = texture ? Read(*texture, &at, "index", Kind::kCount, fault) : std::nullopt;
    const Found image = index ? Read(*texture, &at, "image", Kind::kObject, fault, true) : std::nullopt;
    if (!image) return false;
    if (image->type() == NodeType::OBJECT) images.push_back({*image, std::nullopt, 0, i, index});
    ++i;
  }
  return true;
}

// The same, worked out once for the rules that read it.
bool Images(const TopLevel& record, std::vector<Image>& images, std::string& fault) {
  images = Once(record.images, record.imagesFault, fault, [&](std::string& met) {
    std::vector<Image> found;
    FindImages(record, found, met);
    return found;
  });
  return fault.empty();
}

// An image's sides; false at a fault.
bool Sides(const Image& image, unsigned long long& width, unsigned long long& height, std::string& fault) {
  const Found pixels = Get(image.facts, "pixels");
  const Found w = pixels ? Get(*pixels, "width") : std::nullopt;
  const Found h = pixels ? Get(*pixels, "height") : std::nullopt;
  if (!w || !h || !IsCount(*w) || !IsCount(*h)) {
    const std::string place = PlaceOf(image);
    const At imageAt{nullptr, place.c_str(), 0}, pixelsAt{&imageAt, "pixels", 0};
    const Found read = Read(image.facts, &imageAt, "pixels", Kind::kObject, fault);
    if (read && Read(*read, &pixelsAt, "width", Kind::kCount, fault))
      Read(*read, &pixelsAt, "height", Kind::kCount, fault);
    return false;
  }
  width = CountOf(*w);
  height = CountOf(*h);
  return true;
}

std::string SidesText(unsigned long long width, unsigned long long height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

void TexturePixels(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  std::vector<Image> images;
  if (!Images(record, images, fault)) return;
  for (const Image& image : images) {
    unsigned long long width = 0, height = 0;
    if (!Sides(image, width, height, fault)) return;
    if (width * height > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limitText + " broken by " + NameOf(image) + ": " +
                       std::to_string(width * height) + " pixels (" + SidesText(width, height) + ")");
  }
}

void TextureGpuBytes(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  std::vector<Image> images;
  if (!Images(record, images, fault)) return;
  for (const Image& image : images) {
    const Found bytes = Get(image.facts, "gpu_bytes");
    if (!bytes || !IsCount(*bytes)) {
      const std::string place = PlaceOf(image);
      const At imageAt{nullptr, place.c_str(), 0};
      Read(image.facts, &imageAt, "gpu_bytes", Kind::kCount, fault);
      return;
    }
    if (CountOf(*bytes) > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limitText + " broken by " + NameOf(image) + ": " +
                       CountText(*bytes) + " bytes estimated");
  }
}

bool PowerOfTwo(unsigned long long n) { return n != 0 && (n & (n - 1)) == 0; }

void TexturePowerOfTwo(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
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

void TexturesFound(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  std::vector<Node> told;
  EachMaterialTexture(record, fault, [&](Node texture, const At* at, Node path, size_t, size_t) {
    const Found found = Read(texture, at, "found", Kind::kFlag, fault, true);
    const auto same = [&path](Node other) { return SamePath(other, path); };
    if (found && found->type() == NodeType::BOOL && !bool(*found) && std::none_of(told.begin(), told.end(), same)) {
      told.push_back(path);
      broken.push_back(rule.name + " broken: texture '" + Text(path) + "' not found");
    }
    return found.has_value();
  });
}

void Extensions(const Rule& rule, const TopLevel&, const std::string& path, Broken& broken, std::string&) {
  const std::string extension = ExtensionOf(path);
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (const Json& allowed : rule.limit) {
    const std::string& name = allowed.get_ref<const std::string&>();
    if (name.size() == extension.size() &&
        std::equal(name.begin(), name.end(), extension.begin(), [&](char a, char b) { return lower(a) == b; }))
      return;
  }
  broken.push_back(rule.name + " = " + rule.limitText + " broken: " + (extension.empty() ? "no extension" : extension));
}

// Warnings of `severity`, but those of the rules themselves.
template <const char* severity>
void WarningsAtMost(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  const At warningsAt{nullptr, "warnings", 0};
  const Found warnings = ReadTop(record.warnings, "warnings", Kind::kArray, fault);
  if (!warnings) return;
  unsigned long long count = 0;
  size_t i = 0;
  for (const Node item : simdjson::dom::array(*warnings)) {
    const At at{&warningsAt, nullptr, i};
    const Found warning = Item(item, &warningsAt, i++, fault);
    const Found level = warning ? Read(*warning, &at, "severity", Kind::kText, fault) : std::nullopt;
    const Found code = level ? Read(*warning, &at, "code", Kind::kText, fault) : std::nullopt;
    if (!code) return;
    if (IsText(*level, severity) && !IsText(*code, "RULE_BROKEN")) ++count;
  }
  if (count > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: " + std::to_string(count) + " of severity " +
                     severity);
}

constexpr char kError[] = "error", kWarning[] = "warning";

// The bounding box's largest side, in the model's units; negative without
// one, nullopt at a fault.
std::optional<double> FindLargestSide(const TopLevel& record, std::string& fault) {
  const At sceneAt{nullptr, "scene", 0}, boxAt{&sceneAt, "bounding_box", 0};
  const Found scene = ReadTop(record.scene, "scene", Kind::kObject, fault);
  const Found box = scene ? Read(*scene, &sceneAt, "bounding_box", Kind::kObject, fault, true) : std::nullopt;
  if (!box) return std::nullopt;
  if (box->is_null()) return -1.0;
  const Found min = Read(*box, &boxAt, "min", Kind::kPoint, fault);
  const Found max = min ? Read(*box, &boxAt, "max", Kind::kPoint, fault) : std::nullopt;
  if (!max) return std::nullopt;
  double low[3], high[3];
  size_t i = 0;
  for (const Node n : simdjson::dom::array(*min)) low[i++] = double(n);
  i = 0;
  for (const Node n : simdjson::dom::array(*max)) high[i++] = double(n);
  double side = 0;
  for (i = 0; i < 3; ++i) side = std::max(side, high[i] - low[i]);
  return side;
}

// The same, worked out once for the rules that read it.
std::optional<double> LargestSide(const TopLevel& record, std::string& fault) {
  return Once(record.side, record.sideFault, fault, [&](std::string& met) { return FindLargestSide(record, met); });
}

void MinSize(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  const std::optional<double> side = LargestSide(record, fault);
  if (side && *side >= 0 && *side < rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: the largest side is " + Json(*side).dump());
}

void MaxSize(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  const std::optional<double> side = LargestSide(record, fault);
  if (side && *side > rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: the largest side is " + Json(*side).dump());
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
    std::string limitText = limit.dump();
    budget.rules.push_back({name, std::move(limit), static_cast<unsigned>(def - kRuleDefs), std::move(limitText)});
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

bool CheckDocumentRules(const Rules& rules, const std::string& path, const simdjson::dom::element& record,
                        std::vector<std::string>& broken, std::string& fault) {
  // The top level's rules, each replaced by a matching budget's of its
  // name, told in the order of the names.
  const Rule* effective[std::size(kRuleDefs)];
  size_t count = 0;
  // The top level's rules are in the order of their names (a TOML table
  // is read so); only a rule a budget adds calls for sorting them.
  bool added = false;
  for (const Budget& budget : rules.budgets) {
    if (!budget.glob.empty() && fnmatch(budget.glob.c_str(), path.c_str(), 0) != 0) continue;
    const bool top = &budget == &rules.budgets.front();
    for (const Rule& rule : budget.rules) {
      const auto same = std::find_if(effective, effective + count, [&rule](const Rule* r) { return r->known == rule.known; });
      if (same != effective + count) {
        *same = &rule;
      } else {
        added = added || !top;
        effective[count++] = &rule;
      }
    }
  }
  if (added) std::sort(effective, effective + count, [](const Rule* a, const Rule* b) { return a->name < b->name; });
  const TopLevel top = TopLevelOf(record);
  const bool whole = IsText(top.status, "ok");
  broken.clear();
  fault.clear();
  for (size_t i = 0; i < count; ++i) {
    const Rule& rule = *effective[i];
    if (whole || kRuleDefs[rule.known].check == Extensions) kRuleDefs[rule.known].check(rule, top, path, broken, fault);
    if (!fault.empty()) return false;
  }
  return true;
}

bool CheckRules(const Rules& rules, const Json& record, std::vector<std::string>& broken, std::string& fault) {
  // Read as a record read back is: one reading of the rules for both.
  const std::string line = DumpRecord(record);
  simdjson::dom::parser parser;
  Node document;
  if (const simdjson::error_code error = parser.parse(line).get(document); error != simdjson::SUCCESS) {
    broken.clear();
    fault = std::string("its JSON cannot be read again: ") + simdjson::error_message(error);
    return false;
  }
  return CheckDocumentRules(rules, RecordedPath(record), document, broken, fault);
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

bool IsText(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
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

// The line with the warnings `keep` says kept and `broken` after them, as
// LineWithBrokenRules, appended to `out`; made again whole from the line
// when it cannot be spliced (no list of warnings, or none that `keep` is
// of).
void SpliceBroken(std::string_view line, const std::vector<bool>* keep, const std::vector<std::string>& broken,
                  std::string& out) {
  if (keep != nullptr) {
    static const WarningFrame frame = BrokenFrame();  // a constant, made once
    std::string added;
    for (const std::string& text : broken) {
      if (!added.empty()) added += ',';
      added += frame.before;
      AppendJsonText(text, added);
      added += frame.after;
    }
    if (SpliceItems(line, "warnings", *keep, added, out)) return;
  }
  Json checked = ParseRecordLine(line, nullptr);
  SetBrokenRules(checked, broken);
  out += DumpRecord(checked);
}

}  // namespace

void LineWithBrokenRules(std::string_view line, const Json& record, const std::vector<std::string>& broken,
                         std::string& out) {
  const Json& warnings = Member(record, "warnings");
  std::vector<bool> keep;
  if (warnings.is_array()) {
    keep.reserve(warnings.size());
    for (const Json& warning : warnings) keep.push_back(!IsText(Member(warning, "code"), "RULE_BROKEN"));
  }
  out.clear();
  SpliceBroken(line, warnings.is_array() ? &keep : nullptr, broken, out);
}

bool DocumentLineWithBrokenRules(std::string_view line, const simdjson::dom::element& record,
                                 const std::vector<std::string>& broken, std::string& out) {
  const Found warnings = Get(record, "warnings");
  const bool list = warnings && warnings->type() == NodeType::ARRAY;
  std::vector<bool> keep;
  bool told = false;  // of a rule broken before
  if (list) {
    for (const Node warning : simdjson::dom::array(*warnings)) {
      const bool rule = IsText(Get(warning, "code"), "RULE_BROKEN");
      keep.push_back(!rule);
      told = told || rule;
    }
  }
  if (broken.empty() && !told) return false;
  SpliceBroken(line, list ? &keep : nullptr, broken, out);
  return true;
}

void ApplyRules(const Rules& rules, Json& record) { SetBrokenRules(record, BrokenRules(rules, record)); }

bool BreaksRules(const Json& record) {
  for (const Json& warning : Items(record, "warnings"))
    if (IsText(Member(warning, "code"), "RULE_BROKEN")) return true;
  return false;
}
