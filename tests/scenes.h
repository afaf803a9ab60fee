// Test helpers: small scenes of the import library's own records, built in
// memory for the cases no file can show. aiScene's destructor frees them.
#pragma once

#include <assimp/material.h>
#include <assimp/scene.h>

#include <memory>
#include <string>
#include <vector>

// A triangle (0,0,0) (1,0,0) (0,1,0) with optional normal and UV arrays.
inline aiMesh* Triangle(const char* name, bool normals, unsigned uvComponents) {
  auto* mesh = new aiMesh;
  mesh->mName = name;
  mesh->mNumVertices = 3;
  mesh->mVertices = new aiVector3D[3]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  if (normals) mesh->mNormals = new aiVector3D[3]{{0, 0, 1}, {0, 0, 1}, {0, 0, -1}};
  if (uvComponents > 0) {
    mesh->mTextureCoords[0] = new aiVector3D[3]{{0, 0, 0.5f}, {1, 0, 0.5f}, {0, 1, 0.5f}};
    mesh->mNumUVComponents[0] = uvComponents;
  }
  mesh->mNumFaces = 1;
  mesh->mFaces = new aiFace[1];
  mesh->mFaces[0].mNumIndices = 3;
  mesh->mFaces[0].mIndices = new unsigned[3]{0, 1, 2};
  mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;  // as the library's readers set it
  return mesh;
}

inline aiNode* NewNode(const char* name, std::vector<unsigned> meshes,
                std::vector<aiNode*> children = {}) {
  auto* node = new aiNode(name);
  node->mNumMeshes = static_cast<unsigned>(meshes.size());
  node->mMeshes = new unsigned[meshes.size() + 1];
  for (size_t i = 0; i < meshes.size(); ++i) node->mMeshes[i] = meshes[i];
  node->mNumChildren = static_cast<unsigned>(children.size());
  if (!children.empty()) {
    node->mChildren = new aiNode*[children.size()];
    for (size_t i = 0; i < children.size(); ++i) {
      node->mChildren[i] = children[i];
      if (children[i] != nullptr) children[i]->mParent = node;
    }
  }
  return node;
}

inline std::unique_ptr<aiScene> SceneWith(std::vector<aiMesh*> meshes, aiNode* root) {
  auto scene = std::make_unique<aiScene>();
  scene->mNumMeshes = static_cast<unsigned>(meshes.size());
  scene->mMeshes = new aiMesh*[meshes.size() + 1];
  for (size_t i = 0; i < meshes.size(); ++i) scene->mMeshes[i] = meshes[i];
  scene->mRootNode = root;
  return scene;
}


// A chain of `depth` nodes named "0", "1", ..., each the only child of the
// one before; the first is the root.
inline std::vector<aiNode*> NodeChain(int depth) {
  std::vector<aiNode*> chain;
  for (int i = 0; i < depth; ++i) chain.push_back(NewNode(std::to_string(i).c_str(), {}));
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i]->mNumChildren = 1;
    chain[i]->mChildren = new aiNode*[1]{chain[i + 1]};
    chain[i + 1]->mParent = chain[i];
  }
  return chain;
}

// The library frees nodes recursively; unlinking the chain from the bottom
// first keeps freeing it from depending on the test's stack. The root stays
// for the scene to free.
inline void FreeNodeChain(std::vector<aiNode*>& chain) {
  for (size_t i = chain.size(); i-- > 1;) {
    chain[i - 1]->mNumChildren = 0;
    delete[] chain[i - 1]->mChildren;
    chain[i - 1]->mChildren = nullptr;
    delete chain[i];
  }
}

inline void AddTexture(aiMaterial* material, aiTextureType type, unsigned index, const char* path) {
  aiString value(path);
  material->AddProperty(&value, AI_MATKEY_TEXTURE(type, index));
}
