// Material and embedded texture sections of the console report.
#include <assimp/material.h>
#include <assimp/scene.h>

#include "report/report.h"

namespace {

struct TextureKind {
  const char* tag;  // starts the kind's path lines
  aiTextureType type;
};

// Order of the count line and of the path lists.
constexpr TextureKind kTextureKinds[] = {
    {"MTD", aiTextureType_DIFFUSE},
    {"MTR", aiTextureType_REFLECTION},
    {"MTN", aiTextureType_NORMALS},
    {"MTO", aiTextureType_OPACITY},
};

constexpr size_t kTextureKindCount = sizeof kTextureKinds / sizeof kTextureKinds[0];

struct ColourKey {
  const char* key;
  char letter;  // starts the colour's line
};

constexpr ColourKey kColourKeys[] = {
    {"$clr.diffuse", 'D'},
    {"$clr.specular", 'S'},
    {"$clr.ambient", 'A'},
    {"$clr.emissive", 'E'},
    {"$clr.transparent", 'T'},
};

// A colour the material lacks reads as black. The library throws when a
// colour is stored as text that is not a number; that also prints black.
aiColor4D ReadColour(const aiMaterial* material, const char* key) {
  aiColor4D colour(0, 0, 0, 0);
  try {
    if (aiGetMaterialColor(material, key, 0, 0, &colour) != AI_SUCCESS)
      colour = aiColor4D(0, 0, 0, 0);
  } catch (...) {
    colour = aiColor4D(0, 0, 0, 0);
  }
  return colour;
}

// One scalar, or `fallback` when it is missing or unreadable text.
ai_real ReadScalar(const aiMaterial* material, const char* key, ai_real fallback) {
  ai_real value = fallback;
  unsigned int count = 1;
  try {
    if (aiGetMaterialFloatArray(material, key, 0, 0, &value, &count) != AI_SUCCESS ||
        count == 0)
      value = fallback;
  } catch (...) {
    value = fallback;
  }
  return value;
}

void PrintMaterialValues(const aiMaterial* material, FILE* out) {
  aiString name;
  aiGetMaterialString(material, "?mat.name", 0, 0, &name);
  std::fprintf(out, "Material name [%s]\n", name.C_Str());
  for (unsigned k = 0; k < material->mNumProperties; ++k) {
    const aiMaterialProperty* property = material->mProperties[k];
    std::fprintf(out, "Prop %u Key = [%s]\n", k, property ? property->mKey.C_Str() : "");
  }
  for (const ColourKey& colour : kColourKeys) {
    const aiColor4D value = ReadColour(material, colour.key);
    std::fprintf(out, "%c colour %.2f %.2f %.2f\n", colour.letter, static_cast<double>(value.r),
                 static_cast<double>(value.g), static_cast<double>(value.b));
  }
  // A missing opacity means fully opaque, as the library itself treats it.
  std::fprintf(out, "Opacity %.2f\n",
               static_cast<double>(ReadScalar(material, "$mat.opacity", 1)));
  std::fprintf(out, "Shininess %.2f\n",
               static_cast<double>(ReadScalar(material, "$mat.shininess", 0)));
}

void ReportTexturePaths(const aiMaterial* material, const unsigned (&counts)[kTextureKindCount], FILE* out) {
  for (size_t kind = 0; kind < kTextureKindCount; ++kind) {
    for (unsigned j = 0; j < counts[kind]; ++j) {
      // A gap in a type's indices has no path; it must not show the last one.
      aiString path;
      aiGetMaterialTexture(material, kTextureKinds[kind].type, j, &path);
      std::fprintf(out, "%s %u file [%s]\n", kTextureKinds[kind].tag, j, path.C_Str());
    }
  }
}

void PrintMaterial(const aiMaterial* material, unsigned index, FILE* out) {
  unsigned counts[kTextureKindCount];
  for (size_t kind = 0; kind < kTextureKindCount; ++kind)
    counts[kind] = aiGetMaterialTextureCount(material, kTextureKinds[kind].type);
  std::fprintf(out, "mat %u has %u properties and texture: %u %u %u %u\n", index,
               material->mNumProperties, counts[0], counts[1], counts[2], counts[3]);
  if (material->mNumProperties != 0) PrintMaterialValues(material, out);
  if (counts[0] != 0 || counts[1] != 0 || counts[2] != 0 || counts[3] != 0)
    ReportTexturePaths(material, counts, out);
}

}  // namespace

void ReportMaterials(const aiScene* scene, FILE* out) {
  if (scene->mMaterials == nullptr || scene->mNumMaterials == 0) return;
  std::fprintf(out, "Has %u materials\n", scene->mNumMaterials);
  for (unsigned i = 0; i < scene->mNumMaterials; ++i) {
    if (scene->mMaterials[i] != nullptr) PrintMaterial(scene->mMaterials[i], i, out);
  }
}

void ReportEmbeddedTextures(const aiScene* scene, FILE* out) {
  if (scene->mTextures == nullptr || scene->mNumTextures == 0) return;
  std::fprintf(out, "Has %u embedded textures\n", scene->mNumTextures);
  for (unsigned i = 0; i < scene->mNumTextures; ++i) {
    const aiTexture* texture = scene->mTextures[i];
    if (texture != nullptr)
      std::fprintf(out, "Tex %u W=%u H=%u\n", i, texture->mWidth, texture->mHeight);
  }
}
