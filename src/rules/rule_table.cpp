// The rules table: each rule's check of a record's document, and which
// of them a file's path is held to.
#include "rules/rule_table.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

#include "paths.h"

namespace rules_internal {
namespace {

// A count of the scene's `counts` member `key` past the limit.
template <const char* key>
void CountAtMost(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  // These places live on the stack and are linked by address, so `sceneAt` must be there before
  // `countsAt` points to it.
  const At sceneAt{nullptr, "scene", 0}, countsAt{&sceneAt, "counts", 0};
  // The first count rule to run looks up `scene.counts`; the others reuse it. A fault is kept
  // beside it, so that each rule reading it reports the same one.
  const Found& counts = Once(record.counts, record.countsFault, fault, [&](std::string& met) {
    const Found scene = ReadTop(record.scene, "scene", Kind::kObject, met);
    return scene ? Read(*scene, &sceneAt, "counts", Kind::kObject, met) : std::nullopt;
  });
  const Found value = counts ? Read(*counts, &countsAt, key, Kind::kCount, fault) : std::nullopt;
  // The limit itself is allowed: with 1000, a count of 1000 passes and 1001 breaks the rule.
  if (value && CountOf(*value) > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: " + CountText(*value) + " " + key);
}

// Named arrays, because a string literal cannot be a template argument. Each is both the member's
// name in the record and the word that ends the broken rule's text.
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
    // `at` took `i` before this increments it, so both name the same item.
    const Found mesh = Item(item, &meshesAt, i++, fault);
    const Found index = mesh ? Read(*mesh, &at, "index", Kind::kCount, fault) : std::nullopt;
    // `index` is the mesh's own member from the record, not its place in the list: texts of broken
    // rules use the former, faults the latter. A false from `each` ends the walk.
    if (!index || !each(*mesh, &at, *index)) return false;
  }
  return true;
}

// Each mesh's member `key` past the limit.
template <const char* key>
void MeshAtMost(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  // The result of the walk is not needed, as a fault is already in `fault`. A mesh past the limit
  // does not end the walk, so each such mesh gets its own text.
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
  // One triangle or polygon entry is enough, so a mesh of lines and triangles counts as having a
  // surface, while one of points or lines alone is exempt from the rules on normals and texture
  // coordinates.
  const Found primitives = Read(mesh, at, "primitives", Kind::kArray, fault);
  if (!primitives) return std::nullopt;
  for (const Node kind : simdjson::dom::array(*primitives))
    if (IsText(kind, "triangle") || IsText(kind, "polygon")) return true;
  return false;
}

void NormalsRequired(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  // A limit of false turns the rule off before anything is read, so it cannot meet a fault either.
  if (rule.limit != true) return;
  EachMesh(record, fault, [&](Node mesh, const At* at, Node index) {
    const std::optional<bool> surface = HasSurface(mesh, at, fault);
    // Read for meshes without a surface too: a record that lacks the flag is at fault whatever the
    // mesh is made of. Only a nullopt from HasSurface, itself a fault, skips it.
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
    // An empty list is what breaks the rule; one channel of any kind is enough.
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
    // Both places are made anew for each material, and `texturesAt` points to the `materialAt`
    // beside it, so `each` may use its `at` during the call but must not keep it.
    const At materialAt{&materialsAt, nullptr, m}, texturesAt{&materialAt, "textures", 0};
    const Found material = Item(item, &materialsAt, m, fault);
    const Found textures = material ? Read(*material, &materialAt, "textures", Kind::kArray, fault) : std::nullopt;
    if (!textures) return false;
    size_t t = 0;
    for (const Node entry : simdjson::dom::array(*textures)) {
      const At at{&texturesAt, nullptr, t};
      const Found texture = Item(entry, &texturesAt, t, fault);
      // A null path still comes back as a value, so an empty result here means a fault, not a
      // texture without a path.
      const Found path = texture ? Read(*texture, &at, "path", Kind::kText, fault, true) : std::nullopt;
      // `each` also gets the places `m` and `t` as numbers, since these can be kept after the walk
      // while `at` cannot.
      if (!path || !each(*texture, &at, *path, m, t)) return false;
      ++t;
    }
    ++m;
  }
  return true;
}

// Whether `path` is set tells the two kinds of image apart. An embedded one must have `index` set,
// as FindImages does, because it is read here without a test.
std::string NameOf(const Image& image) {
  return image.path ? "texture '" + Text(*image.path) + "'" : "embedded texture " + CountText(*image.index);
}

// Rebuilds the place from the numbers kept in the image, as the `At`s of the walk that found it
// are gone by then. For an embedded texture the number is its place in the list, which may differ
// from its `index`.
std::string PlaceOf(const Image& image) {
  if (!image.path) return "embedded_textures[" + std::to_string(image.texture) + "].image";
  return "materials[" + std::to_string(image.material) + "].textures[" + std::to_string(image.texture) + "].image";
}

// Every texture the record knows the image of, once each: a material's
// by its path, an embedded one as "*N"; false at a fault.
bool FindImages(const TopLevel& record, std::vector<Image>& images, std::string& fault) {
  const bool materials = EachMaterialTexture(record, fault, [&](Node texture, const At* at, Node path, size_t m, size_t t) {
    // Null is allowed and means the image is not known: such a texture is passed over below, while
    // a missing member is a fault.
    const Found image = Read(texture, at, "image", Kind::kObject, fault, true);
    if (!image) return false;
    const auto same = [path](const Image& seen) { return seen.path && SamePath(*seen.path, path); };
    // Three materials that use "wood.png" give one entry, so a rule names that file once. The
    // entry keeps the places of the first use that has an image, and those are what a fault names.
    if (image->type() == NodeType::OBJECT && std::none_of(images.begin(), images.end(), same))
      images.push_back({*image, path, m, t, std::nullopt});
    return true;
  });
  const At embeddedAt{nullptr, "embedded_textures", 0};
  // The embedded list is looked at only when the materials were read without a fault, so the first
  // fault is the one told.
  const Found embedded = materials ? ReadTop(record.embedded_textures, "embedded_textures", Kind::kArray, fault) : std::nullopt;
  if (!embedded) return false;
  size_t i = 0;
  for (const Node item : simdjson::dom::array(*embedded)) {
    const At at{&embeddedAt, nullptr, i};
    const Found texture = Item(item, &embeddedAt, i, fault);
    const Found index = texture ? Read(*texture, &at, "index", Kind::kCount, fault) : std::nullopt;
    const Found image = index ? Read(*texture, &at, "image", Kind::kObject, fault, true) : std::nullopt;
    if (!image) return false;
    // The 0 only fills `material`, which PlaceOf does not read when there is no path.
    if (image->type() == NodeType::OBJECT) images.push_back({*image, std::nullopt, 0, i, index});
    ++i;
  }
  return true;
}

// The same, worked out once for the rules that read it.
bool Images(const TopLevel& record, std::vector<Image>& images, std::string& fault) {
  // The caller gets a copy of the list. After a fault it may hold just the images found up to
  // there, so callers return on false without using it.
  images = Once(record.images, record.imagesFault, fault, [&](std::string& met) {
    std::vector<Image> found;
    FindImages(record, found, met);
    return found;
  });
  // This relies on `fault` being empty on entry, which holds because CheckDocumentRules stops at
  // the first rule that sets it.
  return fault.empty();
}

// An image's sides; false at a fault.
bool Sides(const Image& image, unsigned long long& width, unsigned long long& height, std::string& fault) {
  // Looks the sides up without building any place, as a sound record needs none. Only when
  // something is amiss are the members read again through Read, to word the fault.
  const Found pixels = Get(image.facts, "pixels");
  const Found w = pixels ? Get(*pixels, "width") : std::nullopt;
  const Found h = pixels ? Get(*pixels, "height") : std::nullopt;
  if (!w || !h || !IsCount(*w) || !IsCount(*h)) {
    const std::string place = PlaceOf(image);
    // The whole place stands in as one key, so a fault reads
    // "materials[0].textures[1].image.pixels.width". `place` has to stay alive while `imageAt`
    // holds its characters.
    const At imageAt{nullptr, place.c_str(), 0}, pixelsAt{&imageAt, "pixels", 0};
    const Found read = Read(image.facts, &imageAt, "pixels", Kind::kObject, fault);
    // Read in this order, the first member that is missing or of the wrong type is the one named:
    // `pixels`, then `width`, then `height`.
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
    // The limit is on the area, not on a side: with 1000000, an image of 1024 x 1024 has 1048576
    // pixels and breaks the rule, while 2000 x 500 has exactly 1000000 and passes.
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
    // As in Sides, the place is worked out only once the plain look-up has failed; the second read
    // is there for the fault it writes.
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

// A power of two has a single bit set, and n - 1 sets all the bits below it: 512 & 511 is 0, but
// 768 & 767 is 512. Zero would pass that test, so it is ruled out first.
bool PowerOfTwo(unsigned long long n) { return n != 0 && (n & (n - 1)) == 0; }

void TexturePowerOfTwo(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  std::vector<Image> images;
  if (!Images(record, images, fault)) return;
  for (const Image& image : images) {
    unsigned long long width = 0, height = 0;
    if (!Sides(image, width, height, fault)) return;
    // Each side is judged alone, so 1024 x 256 passes although it is not square, and 1024 x 768
    // breaks the rule.
    if (!PowerOfTwo(width) || !PowerOfTwo(height))
      broken.push_back(rule.name + " broken by " + NameOf(image) + ": " + SidesText(width, height) + " pixels");
  }
}

void TexturesFound(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  // The paths already reported, so that a file missing from several materials is told once.
  std::vector<Node> told;
  EachMaterialTexture(record, fault, [&](Node texture, const At* at, Node path, size_t, size_t) {
    const Found found = Read(texture, at, "found", Kind::kFlag, fault, true);
    const auto same = [&path](Node other) { return SamePath(other, path); };
    // `found` may be null, which breaks nothing. The type is tested before the conversion to bool,
    // which would throw on null.
    if (found && found->type() == NodeType::BOOL && !bool(*found) && std::none_of(told.begin(), told.end(), same)) {
      told.push_back(path);
      broken.push_back(rule.name + " broken: texture '" + Text(path) + "' not found");
    }
    return found.has_value();
  });
}

// The one check that uses the file's path and not the record, which is why CheckDocumentRules can
// run it for a file whose status is not "ok".
void Extensions(const Rule& rule, const TopLevel&, const std::string& path, Broken& broken, std::string&) {
  const std::string extension = ExtensionOf(path);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (const Json& allowed : rule.limit) {
    const std::string& name = allowed.get_ref<const std::string&>();
    // Only the allowed name is lowered; the extension is compared as ExtensionOf gives it. Sizes
    // are compared first because this form of std::equal reads as many characters of the second
    // text as the first has.
    if (name.size() == extension.size() &&
        std::equal(name.begin(), name.end(), extension.begin(), [&](char a, char b) { return lower(a) == b; }))
      return;
  }
  // Reached when no allowed name matched, so an empty list is broken by every file.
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
    // The code is read for each warning, whatever its severity, so a warning without one is a
    // fault even when it would not be counted.
    const Found code = level ? Read(*warning, &at, "code", Kind::kText, fault) : std::nullopt;
    if (!code) return;
    // Broken rules can stand among a record's warnings. Counting them would let one broken rule
    // break this one too.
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
  // A null box is no fault. -1 marks it, which no real side can give, as the largest side starts
  // at 0 below.
  if (box->is_null()) return -1.0;
  const Found min = Read(*box, &boxAt, "min", Kind::kPoint, fault);
  const Found max = min ? Read(*box, &boxAt, "max", Kind::kPoint, fault) : std::nullopt;
  if (!max) return std::nullopt;
  double low[3], high[3];
  size_t i = 0;
  // `low` and `high` cannot overrun, because kPoint lets through only arrays of exactly three
  // numbers.
  for (const Node n : simdjson::dom::array(*min)) low[i++] = double(n);
  i = 0;
  for (const Node n : simdjson::dom::array(*max)) high[i++] = double(n);
  double side = 0;
  // A min of 0, -1, 0 and a max of 2, 4, 1 give sides of 2, 5 and 1, so 5 is returned.
  for (i = 0; i < 3; ++i) side = std::max(side, high[i] - low[i]);
  return side;
}

// The same, worked out once for the rules that read it.
std::optional<double> LargestSide(const TopLevel& record, std::string& fault) {
  // Two optionals are nested in the memo: the outer says whether the work was done, the inner is
  // empty when it met a fault. A fault is thus remembered and not worked out again.
  return Once(record.side, record.sideFault, fault, [&](std::string& met) { return FindLargestSide(record, met); });
}

void MinSize(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  const std::optional<double> side = LargestSide(record, fault);
  // The test for 0 or more leaves out a scene without a box, whose -1 would otherwise fall below
  // the limit. A flat or single-point box of side 0 is still measured.
  if (side && *side >= 0 && *side < rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: the largest side is " + Json(*side).dump());
}

void MaxSize(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  const std::optional<double> side = LargestSide(record, fault);
  // No test for a missing box is needed here: its -1 is not above any limit of 0 or more.
  if (side && *side > rule.limit.get<double>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: the largest side is " + Json(*side).dump());
}

// Each mesh with faces and its welded topology (where it is: `at`); false
// at a fault.
template <typename Each>
bool EachWelded(const TopLevel& record, std::string& fault, Each each) {
  return EachMesh(record, fault, [&](Node mesh, const At* at, Node index) {
    const At topologyAt{at, "topology", 0}, weldedAt{&topologyAt, "welded", 0};
    const Found topology = Read(mesh, at, "topology", Kind::kObject, fault);
    const Found faces = topology ? Read(*topology, &topologyAt, "faces", Kind::kCount, fault) : std::nullopt;
    const Found welded = faces ? Read(*topology, &topologyAt, "welded", Kind::kObject, fault) : std::nullopt;
    // A mesh without faces is passed over and the walk goes on, but its `welded` must still be an
    // object. An empty `welded` means a fault and ends the walk.
    return welded && (CountOf(*faces) == 0 || each(*welded, &weldedAt, index));
  });
}

// A mesh with faces whose welded `key` is false.
template <const char* key, const char* what>
void MeshRequired(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  if (rule.limit != true) return;
  EachWelded(record, fault, [&](Node welded, const At* at, Node index) {
    const Found flag = Read(welded, at, key, Kind::kFlag, fault);
    // One template serves each flag that must be true: `key` is the member read and `what` the
    // reason given when it is false.
    if (flag && !bool(*flag)) broken.push_back(rule.name + " broken by mesh " + CountText(index) + ": " + what);
    return flag.has_value();
  });
}

void MaxComponents(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  // The limit holds for each mesh alone, not for their sum: with a limit of 2, three meshes of 2
  // components each all pass.
  EachWelded(record, fault, [&](Node welded, const At* at, Node index) {
    const Found value = Read(welded, at, "components", Kind::kCount, fault);
    if (value && CountOf(*value) > rule.limit.get<unsigned long long>())
      broken.push_back(rule.name + " = " + rule.limitText + " broken by mesh " + CountText(index) + ": " +
                       CountText(*value) + " components");
    return value.has_value();
  });
}

// The scene's topology total `key` past the limit (`what` names it).
template <const char* key, const char* what>
void TopologyAtMost(const Rule& rule, const TopLevel& record, const std::string&, Broken& broken, std::string& fault) {
  const At sceneAt{nullptr, "scene", 0}, topologyAt{&sceneAt, "topology", 0};
  const Found scene = ReadTop(record.scene, "scene", Kind::kObject, fault);
  const Found topology = scene ? Read(*scene, &sceneAt, "topology", Kind::kObject, fault) : std::nullopt;
  // These are totals over the scene, so the text names no mesh.
  const Found value = topology ? Read(*topology, &topologyAt, key, Kind::kCount, fault) : std::nullopt;
  if (value && CountOf(*value) > rule.limit.get<unsigned long long>())
    broken.push_back(rule.name + " = " + rule.limitText + " broken: " + CountText(*value) + " " + what);
}

// They go in pairs, a member's name in the record and then the words for a broken rule, and are
// passed to the templates in that order.
constexpr char kClosed[] = "closed", kOpen[] = "it is open (boundary or non-manifold edges)",
               kOriented[] = "consistently_oriented", kMiswound[] = "its faces do not all wind the same way",
               kBoundary[] = "boundary_edges", kBoundaryText[] = "boundary edges",
               kNonManifold[] = "non_manifold_edges", kNonManifoldText[] = "non-manifold edges",
               kDegenerate[] = "degenerate_faces", kDegenerateText[] = "degenerate faces";

// The members EachWelded and its callers use, with `index` for EachMesh. Whatever a check reads
// should be named in its parts, so a new read there calls for a change here.
constexpr char kWeldedParts[] = R"({"meshes": {"index": true, "topology": {"faces": true, "welded": true}}})";
constexpr char kSceneTopologyParts[] = R"({"scene": {"topology": true}})";

// One list shared by four rules: `vertices` and `faces` are for MeshAtMost, `primitives` for
// HasSurface, and the last two for the rules that require normals and texture coordinates.
constexpr char kMeshParts[] =
    R"({"meshes": {"index": true, "vertices": true, "faces": true, "primitives": true, "normals": true,
                   "uv_channels": true}})";
constexpr char kImageParts[] =
    R"({"materials": {"textures": {"path": true, "image": true}}, "embedded_textures": {"index": true, "image": true}})";

// A rule's place in this table is its number, the `known` of a Rule, used by RuleDefAt, RuleIndex
// and EffectiveRules. Each row joins the name, the kind of limit its check expects, the check and
// the parts it reads. The kind must suit the check, which reads the limit as that type without
// testing it.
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
    {"require_closed", LimitKind::kFlag, MeshRequired<kClosed, kOpen>, kWeldedParts},
    {"require_consistent_winding", LimitKind::kFlag, MeshRequired<kOriented, kMiswound>, kWeldedParts},
    {"max_components", LimitKind::kCount, MaxComponents, kWeldedParts},
    {"max_boundary_edges", LimitKind::kCount, TopologyAtMost<kBoundary, kBoundaryText>, kSceneTopologyParts},
    {"max_non_manifold_edges", LimitKind::kCount, TopologyAtMost<kNonManifold, kNonManifoldText>, kSceneTopologyParts},
    {"max_degenerate_faces", LimitKind::kCount, TopologyAtMost<kDegenerate, kDegenerateText>, kSceneTopologyParts},
};

}  // namespace

// Names match exactly, case included. The pointer is into the static table, so it stays valid and
// can be given to RuleIndex; an unknown name gives null.
const RuleDef* FindRule(const std::string& name) {
  for (const RuleDef& def : kRuleDefs)
    if (name == def.name) return &def;
  return nullptr;
}
// There is no range check: `known` must come from RuleIndex or otherwise be below the number of
// rules.
const RuleDef& RuleDefAt(unsigned known) { return kRuleDefs[known]; }

// Works by the distance from the table's start, so `def` must be a row of the table itself, not a
// copy of one.
unsigned RuleIndex(const RuleDef& def) { return static_cast<unsigned>(&def - kRuleDefs); }

namespace {

constexpr size_t kRuleCount = std::size(kRuleDefs);

// The places of the rules in the order of their names, as the texts of
// broken rules are told.
const std::array<unsigned, kRuleCount>& NameOrder() {
  // Sorted on the first call only, and C++ makes that safe when several threads call at once.
  static const std::array<unsigned, kRuleCount> order = [] {
    std::array<unsigned, kRuleCount> places;
    for (unsigned i = 0; i < kRuleCount; ++i) places[i] = i;
    // Sorts the places and leaves the table as it is, since its order gives the rules their
    // numbers. "extensions" thus comes before "max_boundary_edges" although its row comes later.
    std::sort(places.begin(), places.end(),
              [](unsigned a, unsigned b) { return std::string_view(kRuleDefs[a].name) < kRuleDefs[b].name; });
    return places;
  }();
  return order;
}

// The rules that hold for the file `path` in `effective`, in the order of
// their names: the top level's, each replaced by that of the last budget
// whose glob matches the path; their count.
size_t EffectiveRules(const Rules& rules, const std::string& path, const Rule* (&effective)[kRuleCount]) {
  // Indexed by a rule's number; null means no budget sets that rule for this file.
  const Rule* byPlace[kRuleCount] = {};
  for (const Budget& budget : rules.budgets) {
    if (!budget.glob.empty() && fnmatch(budget.glob.c_str(), path.c_str(), 0) != 0) continue;
    // Later budgets overwrite earlier ones rule by rule: if the first sets max_vertices and
    // max_faces and a later match sets only max_vertices, max_faces still holds from the first.
    // The pointers lead into `rules`, which must outlive them.
    for (const Rule& rule : budget.rules) byPlace[rule.known] = &rule;
  }
  size_t count = 0;
  for (const unsigned known : NameOrder())
    if (byPlace[known] != nullptr) effective[count++] = byPlace[known];
  return count;
}
}  // namespace
}  // namespace rules_internal

using namespace rules_internal;

// Picks the rules for the path, finds the top-level members once, then runs the checks in name
// order. True means the record could be read, not that it kept the rules: for that the caller
// looks at `broken`. On false, `broken` may already hold texts from rules checked before the
// fault.
bool CheckDocumentRules(const Rules& rules, const std::string& path, const simdjson::dom::element& record,
                        std::vector<std::string>& broken, std::string& fault) {
  // Left unset on purpose to the eye of a reader: only the first `count` entries are filled, and
  // the loop below goes no further.
  const Rule* effective[kRuleCount];
  const size_t count = EffectiveRules(rules, path, effective);
  const TopLevel top = TopLevelOf(record);
  // A file whose status is not "ok" is held to the `extensions` rule alone, so members its record
  // lacks do not turn into faults.
  const bool whole = IsText(top.status, "ok");
  broken.clear();
  fault.clear();
  for (size_t i = 0; i < count; ++i) {
    const Rule& rule = *effective[i];
    const Check check = kRuleDefs[rule.known].check;
    if (whole || check == Extensions) check(rule, top, path, broken, fault);
    // Tested after each rule, so that every check starts with an empty `fault`, as Images needs.
    if (!fault.empty()) return false;
  }
  return true;
}
