// Fuzzer: turns its input into an arbitrary scene of the import library's own
// records, the odd ones included (missing arrays, counts without arrays, null
// children, out-of-range indices, text where numbers belong, deep trees), runs
// the three report sections on it with real streams, builds its record and
// draws its preview, and frees it.
#include <nlohmann/json.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>
#include <vector>

#include "preview/preview.h"
#include "record/record.h"
#include "report/report.h"

namespace {

// Spelled as the library's own material keys; PickKey takes one of these about nine times in ten.
const char* const kKeys[] = {
    "?mat.name",     "$clr.diffuse",     "$clr.specular", "$clr.ambient", "$clr.emissive",
    "$clr.transparent", "$mat.opacity",  "$mat.shininess", "$tex.file",   "$tex.uvwsrc",
};

// About one draw in ten gives free text of up to 40 bytes, which may be empty. Callers pass the
// key on through c_str(), so a NUL inside it ends it there.
std::string PickKey(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 9) == 0) return in.ConsumeRandomLengthString(40);
  return in.PickValueInArray(kKeys);
}

// Key, place and value type are drawn apart from each other, so a colour key may hold text and a
// name may hold integers.
void AddRandomProperty(FuzzedDataProvider& in, aiMaterial* material) {
  const std::string key = PickKey(in);
  // The library matches a property by key, semantic and index together, and plain ones such as
  // colours sit at 0, 0. Both numbers are therefore 0 at least half the time, or those properties
  // would seldom be found.
  const unsigned semantic = in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, 21u) : 0;
  const unsigned index = in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, 6u) : 0;
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: {
      // One to five floats: a colour has three or four, so arrays both too short and too long come
      // up.
      std::vector<float> values(in.ConsumeIntegralInRange(1, 5));
      for (float& v : values) v = in.ConsumeFloatingPoint<float>();
      material->AddProperty(values.data(), unsigned(values.size()), key.c_str(), semantic, index);
      break;
    }
    case 1: {
      const double value = in.ConsumeFloatingPoint<double>();
      material->AddBinaryProperty(&value, sizeof value, key.c_str(), semantic, index, aiPTI_Double);
      break;
    }
    case 2: {
      std::vector<int> values(in.ConsumeIntegralInRange(1, 4));
      for (int& v : values) v = in.ConsumeIntegral<int>();
      material->AddProperty(values.data(), unsigned(values.size()), key.c_str(), semantic, index);
      break;
    }
    case 3: {
      const aiString text(in.ConsumeRandomLengthString(64));
      material->AddProperty(&text, key.c_str(), semantic, index);
      break;
    }
    default: {
      const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 24));
      // ConsumeBytes gives fewer bytes than asked once the input runs out, so even a request for
      // at least 1 can come back empty; a property needs at least one byte.
      if (!bytes.empty())
        material->AddBinaryProperty(bytes.data(), unsigned(bytes.size()), key.c_str(), semantic,
                                    index, aiPTI_Buffer);
      break;
    }
  }
}

// The caller owns the array. The floats are finite, from the lowest to the highest, so sums may
// overflow but no NaN comes in from here.
aiVector3D* RandomVectors(FuzzedDataProvider& in, unsigned count) {
  auto* vectors = new aiVector3D[count];
  for (unsigned i = 0; i < count; ++i) {
    vectors[i].x = in.ConsumeFloatingPoint<float>();
    vectors[i].y = in.ConsumeFloatingPoint<float>();
    vectors[i].z = in.ConsumeFloatingPoint<float>();
  }
  return vectors;
}

aiMesh* RandomMesh(FuzzedDataProvider& in) {
  auto* mesh = new aiMesh;
  mesh->mName = in.ConsumeRandomLengthString(32);
  // Any unsigned value, though a scene has at most four materials, so most indices point at none.
  mesh->mMaterialIndex = in.ConsumeIntegral<unsigned>();
  mesh->mNumVertices = in.ConsumeIntegralInRange(0u, 48u);
  const unsigned vertices = mesh->mNumVertices;
  // Any subset of the per-vertex arrays; a count may come without its array.
  if (in.ConsumeBool()) mesh->mVertices = RandomVectors(in, vertices);
  if (in.ConsumeBool()) mesh->mNormals = RandomVectors(in, vertices);
  if (in.ConsumeBool()) {
    mesh->mTextureCoords[0] = RandomVectors(in, vertices);
    mesh->mNumUVComponents[0] = in.ConsumeIntegralInRange(0u, 4u);
  }
  if (in.ConsumeBool()) mesh->mColors[0] = new aiColor4D[vertices];
  mesh->mNumFaces = in.ConsumeIntegralInRange(0u, 32u);
  if (in.ConsumeBool()) {
    mesh->mFaces = new aiFace[mesh->mNumFaces];
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      aiFace& face = mesh->mFaces[f];
      face.mNumIndices = in.ConsumeIntegralInRange(0u, 6u);
      // A face keeps its count with a null mIndices about once in sixteen times.
      if (face.mNumIndices == 0 || in.ConsumeIntegralInRange(0, 15) == 0) continue;
      face.mIndices = new unsigned[face.mNumIndices];
      // Half the draws stay near the valid range: with 8 vertices they give 0 to 10, where 8, 9
      // and 10 are out of range. The other half may be any unsigned value.
      for (unsigned i = 0; i < face.mNumIndices; ++i)
        face.mIndices[i] = in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, vertices + 2)
                                            : in.ConsumeIntegral<unsigned>();
    }
  }
  mesh->mNumBones = in.ConsumeIntegralInRange(0u, 2u);
  if (mesh->mNumBones != 0 && in.ConsumeBool()) {
    mesh->mBones = new aiBone*[mesh->mNumBones];
    for (unsigned b = 0; b < mesh->mNumBones; ++b) mesh->mBones[b] = new aiBone;
  }
  return mesh;
}

// A tree of nodes; the shape comes from the input: wide, deep, with null
// entries in child arrays and mesh indices in and out of range.
aiNode* RandomTree(FuzzedDataProvider& in, unsigned meshCount) {
  // About one tree in eight is a chain, each node the only real child of the one before, up to
  // 3000 deep; the others have at most 40 nodes.
  const bool chain = in.ConsumeIntegralInRange(0, 7) == 0;
  const unsigned count = chain ? in.ConsumeIntegralInRange(1u, 3000u) : in.ConsumeIntegralInRange(1u, 40u);
  std::vector<aiNode*> nodes;
  // Child lists are gathered here first, as a node's number of children is known only once every
  // later node has picked its parent.
  std::vector<std::vector<aiNode*>> children(count);
  for (unsigned i = 0; i < count; ++i) {
    auto* node = new aiNode(in.ConsumeRandomLengthString(16));
    node->mTransformation.a4 = in.ConsumeFloatingPoint<float>();
    node->mTransformation.c1 = in.ConsumeFloatingPoint<float>();
    node->mNumMeshes = in.ConsumeIntegralInRange(0u, 4u);
    if (node->mNumMeshes != 0) {
      node->mMeshes = new unsigned[node->mNumMeshes];
      // The upper bound is included: with 3 meshes, the near draws give 0 to 3, and 3 is already
      // out of range.
      for (unsigned m = 0; m < node->mNumMeshes; ++m)
        node->mMeshes[m] = in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, meshCount)
                                            : in.ConsumeIntegral<unsigned>();
    }
    if (i > 0) {
      // A parent always comes earlier than its child: node 5 gets one of 0 to 4, or 4 in a chain.
      // So there are no cycles, and node 0 is the root of all.
      const unsigned parent = chain ? i - 1 : in.ConsumeIntegralInRange(0u, i - 1);
      // The null goes in just before the real child and counts in mNumChildren, so a reader that
      // stops at the first null would miss nodes.
      if (in.ConsumeIntegralInRange(0, 9) == 0) children[parent].push_back(nullptr);
      children[parent].push_back(node);
      node->mParent = nodes[parent];
    }
    nodes.push_back(node);
  }
  for (unsigned i = 0; i < count; ++i) {
    if (children[i].empty()) continue;
    nodes[i]->mNumChildren = unsigned(children[i].size());
    nodes[i]->mChildren = new aiNode*[children[i].size()];
    for (size_t c = 0; c < children[i].size(); ++c) nodes[i]->mChildren[c] = children[i][c];
  }
  return nodes[0];
}

// Frees a tree without recursion, as a deep chain would exhaust the stack in
// the library's own recursive node destructor.
void DeleteTree(aiNode* root) {
  std::vector<aiNode*> pending{root};
  while (!pending.empty()) {
    aiNode* node = pending.back();
    pending.pop_back();
    for (unsigned c = 0; c < node->mNumChildren; ++c)
      if (node->mChildren[c] != nullptr) pending.push_back(node->mChildren[c]);
    delete[] node->mChildren;
    // The children are already in `pending`. With the array and count cleared, the node's
    // destructor finds none to delete; otherwise it would recurse and free them a second time.
    node->mChildren = nullptr;
    node->mNumChildren = 0;
    delete node;
  }
}

// The caller owns the scene, and must hand its root to DeleteTree before deleting it. Each count
// is drawn before the choice to make its array, so a count may stand beside a null pointer.
aiScene* RandomScene(FuzzedDataProvider& in) {
  auto* scene = new aiScene;
  scene->mNumMaterials = in.ConsumeIntegralInRange(0u, 4u);
  if (in.ConsumeIntegralInRange(0, 7) != 0) {
    // The slot past the count is never filled, so only entries below mNumMaterials may be read.
    scene->mMaterials = new aiMaterial*[scene->mNumMaterials + 1];
    for (unsigned i = 0; i < scene->mNumMaterials; ++i) {
      scene->mMaterials[i] = new aiMaterial;
      const unsigned properties = in.ConsumeIntegralInRange(0u, 10u);
      for (unsigned p = 0; p < properties; ++p) AddRandomProperty(in, scene->mMaterials[i]);
    }
  }
  scene->mNumTextures = in.ConsumeIntegralInRange(0u, 3u);
  if (in.ConsumeBool()) {
    scene->mTextures = new aiTexture*[scene->mNumTextures + 1];
    for (unsigned i = 0; i < scene->mNumTextures; ++i) {
      scene->mTextures[i] = new aiTexture;
      scene->mTextures[i]->mWidth = in.ConsumeIntegral<unsigned>();
      // A height of 0 marks a compressed texture whose mWidth is its size in bytes. pcData stays
      // null either way, so the sizes promise data that is not there.
      scene->mTextures[i]->mHeight = in.ConsumeBool() ? 0 : in.ConsumeIntegral<unsigned>();
    }
  }
  scene->mNumMeshes = in.ConsumeIntegralInRange(0u, 4u);
  if (in.ConsumeIntegralInRange(0, 7) != 0) {
    scene->mMeshes = new aiMesh*[scene->mNumMeshes + 1];
    for (unsigned i = 0; i < scene->mNumMeshes; ++i)
      scene->mMeshes[i] = in.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : RandomMesh(in);
  }
  // The tree comes last because its mesh indices are drawn around mNumMeshes.
  if (in.ConsumeIntegralInRange(0, 7) != 0) scene->mRootNode = RandomTree(in, scene->mNumMeshes);
  return scene;
}

// One scratch file each for the console and the log, emptied before each run.
FILE* Scratch() {
  FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  return file;
}

}  // namespace

// Each check ends in abort, which the fuzzer records as a crash together with the input that led
// to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* const out = Scratch();
  static FILE* const log = Scratch();
  // The two streams live across runs; going back to the start lets each run write over the bytes
  // of the last instead of growing the files without end.
  std::rewind(out);
  std::rewind(log);
  FuzzedDataProvider in(data, size);
  aiScene* scene = RandomScene(in);
  ReportMaterials(scene, out);
  ReportEmbeddedTextures(scene, out);
  ReportMeshes(scene, log, out);
  // Output waits in the stream's buffer, so a failed write may show only when it is flushed.
  if (std::fflush(out) != 0 || std::fflush(log) != 0) std::abort();
  // The record of the same scene: whatever the scene, a document that parses.
  RecordInput input;
  input.path = "fuzzed.obj";
  if (!Json::accept(DumpRecord(BuildRecord(scene, input)))) std::abort();
  // Its picture: whatever the scene, a whole one.
  PreviewNote note;
  // Three values a pixel: a 32 by 32 picture has 3072.
  if (RenderPreview(*scene, 32, note).rgb.size() != 32 * 32 * 3) std::abort();
  if (scene->mRootNode != nullptr) DeleteTree(scene->mRootNode);
  // The tree is gone by now; left set, the pointer would make the scene's destructor delete the
  // root again.
  scene->mRootNode = nullptr;
  delete scene;
  return 0;
}
