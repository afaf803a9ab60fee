// The record built: the sections made of the scene and the run's input,
// in the order the record gives them.
#include "content/geometry.h"
#include "content/hash.h"
#include "paths.h"
#include "record/record.h"

#include <nlohmann/json.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>

#include <sys/stat.h>

namespace {

struct Step {
  unsigned flag;
  const char* name;
};

// Every post-processing step the library has, by its own name.
constexpr Step kSteps[] = {
    {aiProcess_CalcTangentSpace, "CalcTangentSpace"},
    {aiProcess_JoinIdenticalVertices, "JoinIdenticalVertices"},
    {aiProcess_MakeLeftHanded, "MakeLeftHanded"},
    {aiProcess_Triangulate, "Triangulate"},
    {aiProcess_RemoveComponent, "RemoveComponent"},
    {aiProcess_GenNormals, "GenNormals"},
    {aiProcess_GenSmoothNormals, "GenSmoothNormals"},
    {aiProcess_SplitLargeMeshes, "SplitLargeMeshes"},
    {aiProcess_PreTransformVertices, "PreTransformVertices"},
    {aiProcess_LimitBoneWeights, "LimitBoneWeights"},
    {aiProcess_ValidateDataStructure, "ValidateDataStructure"},
    {aiProcess_ImproveCacheLocality, "ImproveCacheLocality"},
    {aiProcess_RemoveRedundantMaterials, "RemoveRedundantMaterials"},
    {aiProcess_FixInfacingNormals, "FixInfacingNormals"},
    {aiProcess_PopulateArmatureData, "PopulateArmatureData"},
    {aiProcess_SortByPType, "SortByPType"},
    {aiProcess_FindDegenerates, "FindDegenerates"},
    {aiProcess_FindInvalidData, "FindInvalidData"},
    {aiProcess_GenUVCoords, "GenUVCoords"},
    {aiProcess_TransformUVCoords, "TransformUVCoords"},
    {aiProcess_FindInstances, "FindInstances"},
    {aiProcess_OptimizeMeshes, "OptimizeMeshes"},
    {aiProcess_OptimizeGraph, "OptimizeGraph"},
    {aiProcess_FlipUVs, "FlipUVs"},
    {aiProcess_FlipWindingOrder, "FlipWindingOrder"},
    {aiProcess_SplitByBoneCount, "SplitByBoneCount"},
    {aiProcess_Debone, "Debone"},
    {aiProcess_GlobalScale, "GlobalScale"},
    {aiProcess_EmbedTextures, "EmbedTextures"},
    {aiProcess_ForceGenNormals, "ForceGenNormals"},
    {aiProcess_DropNormals, "DropNormals"},
    {aiProcess_GenBoundingBoxes, "GenBoundingBoxes"},
};

struct Named {
  unsigned value;
  const char* name;
};

constexpr Named kSceneFlags[] = {
    {AI_SCENE_FLAGS_INCOMPLETE, "incomplete"},
    {AI_SCENE_FLAGS_VALIDATED, "validated"},
    {AI_SCENE_FLAGS_VALIDATION_WARNING, "validation_warning"},
    {AI_SCENE_FLAGS_NON_VERBOSE_FORMAT, "non_verbose_format"},
    {AI_SCENE_FLAGS_TERRAIN, "terrain"},
    {AI_SCENE_FLAGS_ALLOW_SHARED, "allow_shared"},
};

constexpr Named kPrimitives[] = {
    {aiPrimitiveType_POINT, "point"},
    {aiPrimitiveType_LINE, "line"},
    {aiPrimitiveType_TRIANGLE, "triangle"},
    {aiPrimitiveType_POLYGON, "polygon"},
};

Json NamesOfBits(unsigned bits, const Named* names, size_t count) {
  Json list = Json::array();
  for (size_t i = 0; i < count; ++i) {
    if ((bits & names[i].value) != 0) list.push_back(names[i].name);
  }
  return list;
}


Json InputSection(const RecordInput& input) {
  Json section = {{"path", input.path}};
  if (!input.key.empty()) section.update(KeySection(input.key));
  section["size_bytes"] = input.sizeBytes >= 0 ? Json(input.sizeBytes) : Json(nullptr);
  section["from_stdin"] = input.path == "-";
  // How the key was made: below --root, below a walked folder (its name
  // first), or a file named alone (its absolute path, which a walked
  // folder's key never begins with).
  if (!input.key.empty()) section["key_rooting"] = input.keyBelowRoot ? "root" : input.key[0] == '/' ? "absolute" : "folder";
  if (!IsUtf8(input.path)) section["path_bytes"] = HexBytes(input.path);
  if (!input.shard.empty()) section["shard"] = Json::parse(input.shard);
  return section;
}


long long RegularFileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

// Every file the import read or looked for and every texture file looked
// for, the model first, each once: spellings that resolve to one file are
// one, and a missing file is one only with its own spelling ("sub/../t.png"
// is not "t.png" when sub is a link: each could appear, and change the import).
Json FilesSection(const RecordInput& input, const std::vector<FileRead>& looked) {
  Json files = Json::array();
  std::vector<std::string> seen;
  const auto add = [&](const std::string& path, bool found, long long sizeBytes) {
    std::string key = CanonicalPath(path);
    if (key.empty()) key = path;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(std::move(key));
    const bool regular = found && sizeBytes >= 0 && input.hashContent;
    files.push_back(FileSection(path, found ? sizeBytes : -1, found,
                              !regular ? "" : path == "-" ? input.stdinHash : FileContentHash(path)));
  };
  if (input.path == "-") {
    add(input.path, true, input.sizeBytes);
  } else {
    struct stat st;
    const bool there = stat(input.path.c_str(), &st) == 0;
    add(input.path, there, there && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1);
  }
  for (const std::vector<FileRead>* list : {&input.filesRead, &looked})
    for (const FileRead& file : *list) add(file.path, file.found, file.found ? RegularFileSize(file.path) : -1);
  return files;
}

Json PostprocessSection(const RecordInput& input) {
  Json steps = Json::array();
  for (const Step& step : kSteps) {
    if ((input.flags & step.flag) != 0) steps.push_back(step.name);
  }
  return {{"preset", input.preset}, {"flags", input.flags}, {"steps", std::move(steps)}};
}

constexpr unsigned kPrimitiveBits =
    aiPrimitiveType_POINT | aiPrimitiveType_LINE | aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON;

// The kinds of primitive the mesh's faces have, by their index counts. The
// library's own flags are set by its readers, and some set them wrongly;
// a mesh without faces keeps the library's flags.
unsigned FacePrimitives(const aiMesh& mesh) {
  if (mesh.mFaces == nullptr || mesh.mNumFaces == 0) return mesh.mPrimitiveTypes & kPrimitiveBits;
  unsigned bits = 0;
  for (unsigned f = 0; f < mesh.mNumFaces && bits != kPrimitiveBits; ++f) {
    // Faces of 1, 2, 3 and more indices; a face of none is no primitive.
    static constexpr unsigned kByCount[] = {0, aiPrimitiveType_POINT, aiPrimitiveType_LINE, aiPrimitiveType_TRIANGLE,
                                            aiPrimitiveType_POLYGON};
    bits |= kByCount[std::min(mesh.mFaces[f].mNumIndices, 4u)];
  }
  return bits;
}

Json MeshRecord(const aiMesh& mesh, unsigned index, unsigned references, unsigned primitives) {
  Json uvChannels = Json::array();
  unsigned colourChannels = 0;
  for (unsigned c = 0; c < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++c) {
    if (mesh.mTextureCoords[c] != nullptr) uvChannels.push_back(mesh.mNumUVComponents[c]);
  }
  for (unsigned c = 0; c < AI_MAX_NUMBER_OF_COLOR_SETS; ++c) {
    if (mesh.mColors[c] != nullptr) ++colourChannels;
  }
  return {{"index", index},
          {"name", mesh.mName.C_Str()},
          {"vertices", mesh.mNumVertices},
          {"faces", mesh.mNumFaces},
          {"material", mesh.mMaterialIndex},
          {"primitives", NamesOfBits(primitives, kPrimitives, std::size(kPrimitives))},
          {"normals", mesh.mNormals != nullptr},
          {"tangents", mesh.mTangents != nullptr},
          {"uv_channels", std::move(uvChannels)},
          {"colour_channels", colourChannels},
          {"bones", mesh.mBones != nullptr ? mesh.mNumBones : 0u},
          {"node_references", references}};
}

// What one walk of the node tree finds.
struct SceneWalk {
  Json nodes = Json::array();
  std::vector<unsigned> references;  // per mesh index
  std::vector<MeshPlacement> placements;
  bool boxed = false;
  aiVector3D min, max;
};

void Enclose(SceneWalk& walk, const aiVector3D& p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return;
  if (!walk.boxed) {
    walk.min = walk.max = p;
    walk.boxed = true;
    return;
  }
  walk.min.x = std::min(walk.min.x, p.x);
  walk.min.y = std::min(walk.min.y, p.y);
  walk.min.z = std::min(walk.min.z, p.z);
  walk.max.x = std::max(walk.max.x, p.x);
  walk.max.y = std::max(walk.max.y, p.y);
  walk.max.z = std::max(walk.max.z, p.z);
}

// The mesh's positions in world space, as this reference places them.
void EncloseMesh(SceneWalk& walk, const aiMesh& mesh, const aiMatrix4x4& world) {
  if (mesh.mVertices == nullptr) return;
  const bool identity = world.IsIdentity();
  for (unsigned v = 0; v < mesh.mNumVertices; ++v)
    Enclose(walk, identity ? mesh.mVertices[v] : world * mesh.mVertices[v]);
}

Json TransformOf(const aiMatrix4x4& t) {
  Json values = Json::array();
  for (unsigned row = 0; row < 4; ++row) {
    for (unsigned column = 0; column < 4; ++column) values.push_back(JsonFloat(t[row][column]));
  }
  return values;
}

// One node's entry; its mesh references counted, enclosed or warned about.
Json NodeRecord(const aiScene& scene, const aiNode& node, unsigned index, long long parent,
                const aiMatrix4x4& world, SceneWalk& walk, Json& warnings) {
  Json meshes = Json::array();
  for (unsigned i = 0; node.mMeshes != nullptr && i < node.mNumMeshes; ++i) {
    const unsigned m = node.mMeshes[i];
    meshes.push_back(m);
    if (m < scene.mNumMeshes && scene.mMeshes != nullptr && scene.mMeshes[m] != nullptr) {
      ++walk.references[m];
      EncloseMesh(walk, *scene.mMeshes[m], world);
      walk.placements.push_back({m, {{world.a1, world.a2, world.a3}, {world.b1, world.b2, world.b3},
                                     {world.c1, world.c2, world.c3}}});
    } else {
      warnings.push_back(Warning("NODE_MESH_MISSING", "error",
                                 "node '" + std::string(node.mName.C_Str()) + "' refers to mesh " +
                                     std::to_string(m) + ", which the scene does not have",
                                 "node", index));
    }
  }
  return {{"index", index},
          {"parent", parent >= 0 ? Json(parent) : Json(nullptr)},
          {"name", node.mName.C_Str()},
          {"transform", TransformOf(node.mTransformation)},
          {"meshes", std::move(meshes)}};
}

// Depth first, pre-order, children in array order, without recursion so
// that no tree is too deep for the stack.
SceneWalk WalkScene(const aiScene& scene, Json& warnings) {
  SceneWalk walk;
  walk.references.assign(scene.mMeshes != nullptr ? scene.mNumMeshes : 0, 0);
  if (scene.mRootNode == nullptr) {
    if (scene.mNumMeshes != 0)
      warnings.push_back(Warning("NO_ROOT_NODE", "error", "the scene has meshes but no root node"));
    return walk;
  }
  struct Pending {
    const aiNode* node;
    long long parent;
    aiMatrix4x4 parentWorld;
  };
  std::vector<Pending> pending{{scene.mRootNode, -1, aiMatrix4x4()}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const unsigned index = static_cast<unsigned>(walk.nodes.size());
    const aiMatrix4x4 world = next.parentWorld * next.node->mTransformation;
    walk.nodes.push_back(NodeRecord(scene, *next.node, index, next.parent, world, walk, warnings));
    if (next.node->mChildren == nullptr) continue;
    for (unsigned c = next.node->mNumChildren; c-- > 0;) {
      if (next.node->mChildren[c] != nullptr) pending.push_back({next.node->mChildren[c], index, world});
    }
  }
  return walk;
}

Json MeshesSection(const aiScene& scene, const SceneWalk& walk, Json& warnings) {
  Json meshes = Json::array();
  for (unsigned m = 0; m < walk.references.size(); ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    if (mesh == nullptr) continue;
    const unsigned primitives = FacePrimitives(*mesh);
    meshes.push_back(MeshRecord(*mesh, m, walk.references[m], primitives));
    const unsigned flags = mesh->mPrimitiveTypes & kPrimitiveBits;
    if (primitives != flags)
      warnings.push_back(Warning("PRIMITIVE_FLAGS_MISMATCH", "warning",
                                 "the library's primitive flags of " + MeshText(*mesh, m) + " say " +
                                     NamesOfBits(flags, kPrimitives, std::size(kPrimitives)).dump() +
                                     ", its faces " +
                                     NamesOfBits(primitives, kPrimitives, std::size(kPrimitives)).dump(),
                                 "mesh", m));
    if (walk.references[m] == 0)
      warnings.push_back(Warning("MESH_UNREFERENCED", "info",
                                 MeshText(*mesh, m) + " is referenced by no node",
                                 "mesh", m));
  }
  return meshes;
}

Json SceneSection(const aiScene& scene, const SceneWalk& walk, unsigned long long memoryBytes) {
  unsigned long long vertices = 0, faces = 0, kinds[4] = {0, 0, 0, 0};
  for (unsigned m = 0; m < walk.references.size(); ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    if (mesh == nullptr) continue;
    vertices += mesh->mNumVertices;
    faces += mesh->mNumFaces;
    for (unsigned f = 0; mesh->mFaces != nullptr && f < mesh->mNumFaces; ++f) {
      const unsigned n = mesh->mFaces[f].mNumIndices;
      if (n > 0) ++kinds[n < 4 ? n - 1 : 3];
    }
  }
  const Json box = walk.boxed ? Json{{"min", {JsonFloat(walk.min.x), JsonFloat(walk.min.y), JsonFloat(walk.min.z)}},
                                     {"max", {JsonFloat(walk.max.x), JsonFloat(walk.max.y), JsonFloat(walk.max.z)}}}
                              : Json(nullptr);
  const Json counts = {{"nodes", walk.nodes.size()},
                       {"meshes", scene.mNumMeshes},
                       {"materials", scene.mNumMaterials},
                       {"embedded_textures", scene.mNumTextures},
                       {"animations", scene.mNumAnimations},
                       {"cameras", scene.mNumCameras},
                       {"lights", scene.mNumLights},
                       {"vertices", vertices},
                       {"faces", faces},
                       {"points", kinds[0]},
                       {"lines", kinds[1]},
                       {"triangles", kinds[2]},
                       {"polygons", kinds[3]}};
  return {{"flags", NamesOfBits(scene.mFlags, kSceneFlags, std::size(kSceneFlags))},
          {"counts", counts},
          {"bounding_box", box},
          {"memory_bytes", memoryBytes}};
}

// The name a file of the set goes by. One reached through the model's
// folder (its path begins with the folder as the model's path spells it,
// as the library and the texture lookup make such paths) by the rest of
// its path, normalised; one of a relative path, by that path relative to
// a relative folder; any other (an absolute path the model names) by its
// path. So the same files in another folder, or in a collection moved
// elsewhere, go by the same names.
std::string NameInSet(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string prefix = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  if (!folder.empty() && path.compare(0, prefix.size(), prefix) == 0) {
    const size_t rest = path.find_first_not_of('/', prefix.size());
    return fs::path(rest == std::string::npos ? "" : path.substr(rest)).lexically_normal().generic_string();
  }
  const fs::path file = fs::path(path).lexically_normal();
  if (!folder.empty() && file.is_relative() && fs::path(folder).is_relative()) {
    const fs::path relative = file.lexically_relative(fs::path(folder).lexically_normal());
    if (!relative.empty()) return relative.generic_string();
  }
  return file.generic_string();
}

// What the model is, whatever it is called: its bytes, the set of files
// it was made of, each by the name it goes by beside the model (see
// SetHash), and the shape it holds (see GeometryFingerprint).
Json ContentSection(const Json& files, const std::string& folder, const aiScene* scene, const SceneWalk* walk) {
  const Json& model = files.at(0);
  Json section = {{"model_hash", model.contains("hash") ? model["hash"] : Json(nullptr)}, {"set_hash", nullptr}};
  if (model.contains("hash")) {
    std::vector<SetFile> others;
    for (size_t i = 1; i < files.size(); ++i)
      if (files[i].contains("hash"))
        others.push_back({NameInSet(files[i]["path"].get<std::string>(), folder), files[i]["hash"].get<std::string>()});
    section["set_hash"] = SetHash(model["hash"].get<std::string>(), others);
  }
  std::string geometry;
  if (scene != nullptr && walk != nullptr && walk->boxed) geometry = GeometryFingerprint(*scene, walk->min, walk->max);
  section["geometry"] = geometry.empty() ? Json(nullptr) : Json(geometry);
  return section;
}

// One warning a file the confinement kept from the library, however the
// library spelled its path.
void RefusedWarnings(const RecordInput& input, Json& warnings) {
  std::vector<std::string> refused;
  for (const std::string& path : input.refusedPaths)
    refused.push_back(std::filesystem::path(path).lexically_normal().string());
  std::sort(refused.begin(), refused.end());
  refused.erase(std::unique(refused.begin(), refused.end()), refused.end());
  for (const std::string& path : refused) {
    if (input.confineDir.empty()) {  // a model from standard input, which reads no other file
      warnings.push_back(Warning("REFERENCE_NOT_READ", "warning",
                                 "'" + path + "' was not read: a model from standard input reads no other "
                                 "file (--confine DIR lets it read those under DIR)"));
    } else {
      warnings.push_back(Warning("PATH_OUTSIDE_CONFINE", "warning",
                                 "'" + path + "' is outside " + input.confineDir +
                                     "; the library was not let read it"));
    }
  }
}

void LibraryWarnings(const RecordInput& input, Json& warnings, unsigned& tangentComplaints) {
  // A message the library repeats (one a face, a key, a node) is one
  // warning with its count, where it was first logged.
  std::map<std::pair<bool, std::string>, size_t> logged;
  for (const LibraryMessage& message : input.messages) {
    if (IsTangentComplaint(message)) {  // said of each mesh it concerns, once the scene is read
      ++tangentComplaints;
      continue;
    }
    const auto [at, first] = logged.emplace(std::make_pair(message.error, message.text), warnings.size());
    if (!first) {
      Json& count = warnings[at->second]["count"];
      count = count.get<unsigned>() + 1;
      continue;
    }
    warnings.push_back(message.error ? Warning("IMPORTER_ERROR", "error", message.text)
                                     : Warning("IMPORTER_WARNING", "warning", message.text));
  }
  RefusedWarnings(input, warnings);
  if (input.path == "-")
    warnings.push_back(Warning("REFERENCES_UNRESOLVED", "info",
                               "the model was read from standard input: files it refers to "
                               "(textures, material libraries, buffers) are not looked for"));
}

// The sections of an imported scene: the scene, its materials, embedded
// textures, meshes and nodes, with their checks and the files they looked
// for; the walk of its nodes, for what the content section reads of it.
SceneWalk AddSceneSections(const aiScene& scene, const RecordInput& input, Json& record, Json& warnings,
                           std::vector<FileRead>& looked) {
  SceneWalk walk = WalkScene(scene, warnings);
  record["scene"] = SceneSection(scene, walk, input.memoryBytes);
  record["scene"]["source"] = SourceSection(scene, input);
  CheckSize(record["scene"]["source"], record["scene"]["bounding_box"], record["scene"], warnings);
  TextureLookup lookup = LookupFor(input);
  std::map<std::string, Json> images;
  lookup.looked = &looked;
  lookup.images = &images;
  record["materials"] = MaterialsSection(scene, lookup, warnings);
  record["embedded_textures"] = EmbeddedTexturesSection(scene, input.sizeBytes, warnings);
  record["scene"]["textures"] = TextureTotals(images, record["embedded_textures"]);
  record["meshes"] = MeshesSection(scene, walk, warnings);
  record["nodes"] = std::move(walk.nodes);
  CheckMeshes(scene, warnings);
  if (input.topology) TopologySections(scene, walk.placements, record["meshes"], record["scene"], warnings);
  return walk;
}

}  // namespace

Json BuildRecord(const aiScene* scene, const RecordInput& input) {
  Json record = {{"schema_version", kRecordSchemaVersion},
                 {"tool", {{"name", "model-inspect"}, {"version", MODEL_INSPECT_VERSION}}},
                 {"library", {{"version", LibraryVersion()}}},
                 {"input", InputSection(input)},
                 {"postprocess", PostprocessSection(input)}};
  // Said with every record made under it: an ok under one limit may be a
  // memory_limit under another.
  if (input.maxMemoryMiB != 0) record["limits"] = {{"max_memory_mib", input.maxMemoryMiB}};
  record["status"] = scene != nullptr ? "ok" : "import_error";
  if (scene == nullptr) record["error"] = input.error;
  Json warnings = Json::array();
  std::vector<FileRead> looked;
  unsigned tangentComplaints = 0;
  LibraryWarnings(input, warnings, tangentComplaints);
  SceneWalk walk;
  if (scene != nullptr) walk = AddSceneSections(*scene, input, record, warnings, looked);
  if (tangentComplaints != 0) TangentWarnings(scene, tangentComplaints, warnings);
  Json files = FilesSection(input, looked);
  // A model from standard input takes its references from the --confine
  // folder, the only one it may read from.
  const TextureLookup place = LookupFor(input);
  record["content"] = ContentSection(files, place.modelDir.empty() ? place.confineDir : place.modelDir, scene,
                                     scene != nullptr ? &walk : nullptr);
  record["warnings"] = std::move(warnings);
  record["files"] = std::move(files);
  return record;
}
