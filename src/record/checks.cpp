// The record's checks of the meshes: what a reader of the model would trip on.
#include <nlohmann/json.hpp>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "record/record.h"

namespace {

// Walks a scene's meshes and appends one JSON warning for each kind of fault a mesh shows, with
// the number of faces or vectors affected where the fault is counted. CheckMeshes hands each
// non-null mesh to CheckMesh, which gathers counts from the helpers and builds its entries with
// Warning and MeshText. The scene is only read; the caller's warnings array is the one thing that
// grows. Tangents take a separate path: IsTangentComplaint picks out library messages, and
// TangentWarnings looks in the scene for the meshes that explain them.
bool Finite(const aiVector3D& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Counts vectors, not components: one with three NaNs adds 1. A null array, as for a mesh without
// normals, counts as 0.
unsigned CountNonFinite(const aiVector3D* vectors, unsigned count) {
  if (vectors == nullptr) return 0;
  unsigned bad = 0;
  for (unsigned v = 0; v < count; ++v) bad += Finite(vectors[v]) ? 0 : 1;
  return bad;
}

// The caller must rule out null indices first. Up to three corners are compared directly, without
// allocating; larger faces are sorted in a copy so that equal indices become neighbours: 4, 7, 9,
// 4 becomes 4, 4, 7, 9.
bool RepeatsAnIndex(const aiFace& face) {
  const unsigned* i = face.mIndices;
  switch (face.mNumIndices) {
    case 0:
    case 1: return false;
    case 2: return i[0] == i[1];
    case 3: return i[0] == i[1] || i[1] == i[2] || i[0] == i[2];
    default: {
      std::vector<unsigned> sorted(i, i + face.mNumIndices);
      std::sort(sorted.begin(), sorted.end());
      return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }
  }
}

struct FaceFaults {
  unsigned outOfRange = 0;
  unsigned repeated = 0;
};

// A face adds at most 1 to each count but can add to both: with 3 vertices, the face 0, 5, 5 is
// out of range and also repeats an index.
FaceFaults CheckFaces(const aiMesh& mesh) {
  FaceFaults faults;
  if (mesh.mFaces == nullptr) return faults;
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    if (face.mIndices == nullptr) continue;
    bool outside = false;
    for (unsigned i = 0; i < face.mNumIndices; ++i) outside |= face.mIndices[i] >= mesh.mNumVertices;
    faults.outOfRange += outside ? 1 : 0;
    faults.repeated += RepeatsAnIndex(face) ? 1 : 0;
  }
  return faults;
}

// The checks are independent, so one mesh can yield several entries; a mesh without vertices still
// has its faces checked, and any index there is out of range.
void CheckMesh(const aiMesh& mesh, unsigned m, Json& warnings) {
  if (mesh.mNumVertices == 0)
    warnings.push_back(Warning("MESH_WITHOUT_VERTICES", "warning", MeshText(mesh, m) + " has no vertices",
                               "mesh", m));
  const FaceFaults faults = CheckFaces(mesh);
  if (faults.outOfRange != 0)
    warnings.push_back(Warning("FACE_INDEX_OUT_OF_RANGE", "error",
                               MeshText(mesh, m) + " has faces that refer to vertices it does not have",
                               "mesh", m, faults.outOfRange));
  if (faults.repeated != 0)
    warnings.push_back(Warning("FACE_REPEATED_INDEX", "warning",
                               MeshText(mesh, m) + " has faces that repeat a vertex", "mesh", m,
                               faults.repeated));
  if (const unsigned bad = CountNonFinite(mesh.mVertices, mesh.mNumVertices))
    warnings.push_back(Warning("NON_FINITE_POSITION", "error",
                               MeshText(mesh, m) + " has positions that are not finite numbers", "mesh",
                               m, bad));
  if (const unsigned bad = CountNonFinite(mesh.mNormals, mesh.mNumVertices))
    warnings.push_back(Warning("NON_FINITE_NORMAL", "warning",
                               MeshText(mesh, m) + " has normals that are not finite numbers", "mesh", m,
                               bad));
}

}  // namespace

// "mesh ''" would say nothing: a mesh without a name goes by its index.
std::string MeshText(const aiMesh& mesh, unsigned m) {
  return mesh.mName.length == 0 ? "mesh " + std::to_string(m) : "mesh '" + std::string(mesh.mName.C_Str()) + "'";
}

Json Warning(const char* code, const char* severity, const std::string& message, unsigned count) {
  return {{"code", code}, {"severity", severity}, {"message", message}, {"count", count}};
}

Json Warning(const char* code, const char* severity, const std::string& message, const char* where,
             unsigned index, unsigned count) {
  Json warning = {{"code", code}, {"severity", severity}, {"message", message}};
  // The text in where becomes the key itself, giving for example "mesh": 3, so it must differ from
  // the other keys.
  warning[where] = index;
  warning["count"] = count;
  return warning;
}

void CheckMeshes(const aiScene& scene, Json& warnings) {
  if (scene.mMeshes == nullptr) return;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    // A null slot is skipped but still uses up its number, so m stays the mesh's position in the
    // scene.
    if (scene.mMeshes[m] != nullptr) CheckMesh(*scene.mMeshes[m], m, warnings);
  }
}

bool IsTangentComplaint(const LibraryMessage& message) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  return message.error && message.text.rfind("Failed to compute tangents; need ", 0) == 0;
}

void TangentWarnings(const aiScene* scene, unsigned complaints, Json& warnings) {
  bool said = false;
  for (unsigned m = 0; scene != nullptr && scene->mMeshes != nullptr && m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    // The step passes over meshes of points and lines without a word.
    if (mesh == nullptr || mesh->mTangents != nullptr ||
        (mesh->mPrimitiveTypes & (aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON)) == 0)
      continue;
    // Normals are tested first, so a mesh lacking both inputs is reported only for its normals.
    const char* lack = mesh->mNormals == nullptr           ? "it has no normals"
                       : mesh->mTextureCoords[0] == nullptr ? "it has no texture coordinates in channel 0"
                                                            : nullptr;
    // With both inputs present the cause is not known here, so the mesh is not named.
    if (lack == nullptr) continue;
    warnings.push_back(Warning("TANGENTS_NOT_COMPUTED", "info", std::string("tangents not computed: ") + lack, "mesh", m));
    said = true;
  }
  // When no mesh explains the complaints, or the scene is null, a single general entry carries
  // their number instead of a mesh index.
  if (!said)
    warnings.push_back(Warning("TANGENTS_NOT_COMPUTED", "info",
                               "tangents not computed: a mesh has no normals or texture coordinates", complaints));
}
