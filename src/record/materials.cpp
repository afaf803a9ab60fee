// The record's materials and embedded textures sections.
#include <nlohmann/json.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "content/image.h"
#include "record/record.h"

namespace {

struct ColourKey {
  const char* key;
  const char* name;
};

constexpr ColourKey kColours[] = {
    {"$clr.diffuse", "diffuse"},     {"$clr.specular", "specular"},
    {"$clr.ambient", "ambient"},     {"$clr.emissive", "emissive"},
    {"$clr.transparent", "transparent"},
};

// The library's texture type name in snake case: "BaseColor" -> "base_color".
std::string TextureTypeName(aiTextureType type) {
  std::string name;
  for (const char* c = aiTextureTypeToString(type); *c != '\0'; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    if (std::isupper(ch) && !name.empty()) name += '_';
    name += static_cast<char>(std::tolower(ch));
  }
  return name;
}

// Null where the material lacks the colour, or stores text that is not one
// (the library throws on such text).
Json ReadColour(const aiMaterial& material, const char* key) {
  aiColor4D colour;
  try {
    if (aiGetMaterialColor(&material, key, 0, 0, &colour) != AI_SUCCESS) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return {JsonFloat(colour.r), JsonFloat(colour.g), JsonFloat(colour.b), JsonFloat(colour.a)};
}

Json ReadScalar(const aiMaterial& material, const char* key) {
  ai_real value = 0;
  unsigned count = 1;
  try {
    if (aiGetMaterialFloatArray(&material, key, 0, 0, &value, &count) != AI_SUCCESS || count == 0)
      return nullptr;
  } catch (...) {
    return nullptr;
  }
  return JsonFloat(static_cast<float>(value));
}

Json ImageJson(const ImageFacts& facts) {
  return {{"format", facts.format},
          {"pixels", {{"width", facts.width}, {"height", facts.height}}},
          {"channels", facts.channels},
          {"gpu_bytes", facts.gpuBytes}};
}

// The image facts of the texture file `file`, read once a record however
// many materials name it; null, and a warning the first time, when its
// header cannot be read.
Json ImageOfFile(const std::string& file, const std::string& described, unsigned material,
                 const TextureLookup& lookup, Json& warnings) {
  if (lookup.images != nullptr) {
    const auto known = lookup.images->find(file);
    if (known != lookup.images->end()) return known->second;
  }
  ImageFacts facts;
  std::string why;
  Json image = nullptr;
  if (ReadImageFileFacts(file, facts, why))
    image = ImageJson(facts);
  else
    warnings.push_back(Warning("TEXTURE_UNREADABLE", "warning", described + " is no image read here: " + why,
                               "material", material));
  if (lookup.images != nullptr) lookup.images->emplace(file, image);
  return image;
}

Json TexturesOf(const aiScene& scene, const aiMaterial& material, unsigned index,
                const TextureLookup& lookup, Json& warnings) {
  Json textures = Json::array();
  for (int t = aiTextureType_DIFFUSE; t <= AI_TEXTURE_TYPE_MAX; ++t) {
    const aiTextureType type = static_cast<aiTextureType>(t);
    const unsigned count = aiGetMaterialTextureCount(&material, type);
    for (unsigned j = 0; j < count; ++j) {
      aiString path;
      std::string file;
      bool keptOut = false;
      const bool read = aiGetMaterialTexture(&material, type, j, &path) == AI_SUCCESS;
      const Json found = read ? ResolveTexturePath(scene, path.C_Str(), lookup, file, keptOut) : Json(nullptr);
      const std::string typeName = TextureTypeName(type);
      const std::string described =
          std::string("texture '") + path.C_Str() + "' (" + typeName + " " + std::to_string(j) + ")";
      const Json image = found == true && !file.empty() ? ImageOfFile(file, described, index, lookup, warnings)
                                                        : Json(nullptr);
      textures.push_back({{"type", typeName},
                          {"index", j},
                          {"path", read ? Json(path.C_Str()) : Json(nullptr)},
                          {"found", found},
                          {"image", image}});
      if (found == false)
        warnings.push_back(Warning("TEXTURE_FILE_MISSING", "warning",
                                   keptOut ? described + " is outside --confine " + lookup.confineGiven +
                                                 ": kept out, not read"
                                           : described + " not found",
                                   "material", index));
    }
  }
  return textures;
}

Json MaterialRecord(const aiScene& scene, const aiMaterial& material, unsigned index,
                    const TextureLookup& lookup, Json& warnings) {
  aiString name;
  const bool named = aiGetMaterialString(&material, AI_MATKEY_NAME, &name) == AI_SUCCESS;
  Json keys = Json::array();
  for (unsigned k = 0; k < material.mNumProperties; ++k) {
    const aiMaterialProperty* property = material.mProperties[k];
    keys.push_back(property != nullptr ? property->mKey.C_Str() : "");
  }
  Json colours = Json::object();
  for (const ColourKey& colour : kColours) colours[colour.name] = ReadColour(material, colour.key);
  Json record = {{"index", index},
                 {"name", named ? Json(name.C_Str()) : Json(nullptr)},
                 {"keys", std::move(keys)},
                 {"colours", std::move(colours)},
                 {"opacity", ReadScalar(material, "$mat.opacity")},
                 {"shininess", ReadScalar(material, "$mat.shininess")}};
  record["textures"] = TexturesOf(scene, material, index, lookup, warnings);
  return record;
}


// Deflate's greatest ratio: a zipped model (3MF, ZAE) holds at most this
// many bytes of data for each byte of its file.
constexpr unsigned long long kMostBytesPerFileByte = 1032;

// Whether the texture claims more bytes (its texels, four bytes each, or
// its compressed data) than a file of `fileBytes` can hold: the values of
// a reader that read freed or foreign memory, which are no data.
bool ImpossibleTexture(const aiTexture& texture, long long fileBytes) {
  if (fileBytes < 0) return false;
  const unsigned long long bytes = texture.mHeight == 0 ? texture.mWidth
                                   : 4ull * texture.mWidth * texture.mHeight;
  return bytes > static_cast<unsigned long long>(fileBytes) * kMostBytesPerFileByte;
}

// One entry of "embedded_textures"; all but its index null for a texture
// whose values are no data.
Json EmbeddedTexture(unsigned index, const Json& hint, const Json& bytes, const Json& image) {
  return {{"index", index}, {"format_hint", hint}, {"bytes", bytes}, {"image", image}};
}

}  // namespace

Json MaterialsSection(const aiScene& scene, const TextureLookup& lookup, Json& warnings) {
  Json materials = Json::array();
  if (scene.mMaterials == nullptr) return materials;
  for (unsigned i = 0; i < scene.mNumMaterials; ++i) {
    if (scene.mMaterials[i] != nullptr)
      materials.push_back(MaterialRecord(scene, *scene.mMaterials[i], i, lookup, warnings));
  }
  return materials;
}

namespace {

// One embedded texture's entry: texels as the library holds them, or a
// compressed file whose header tells its pixels (a warning when it cannot).
Json EmbeddedTextureOf(const aiTexture& texture, unsigned i, Json& warnings) {
  // The hint is a fixed array that a reader may fill to the last byte.
  const std::string hint(texture.achFormatHint, strnlen(texture.achFormatHint, sizeof texture.achFormatHint));
  if (texture.mHeight != 0) {
    // Texels, four bytes each, as the library holds them.
    const int width = static_cast<int>(std::min(texture.mWidth, kMostPixelsAcross));
    const int height = static_cast<int>(std::min(texture.mHeight, kMostPixelsAcross));
    const bool sound = width != 0 && texture.mWidth <= kMostPixelsAcross && texture.mHeight <= kMostPixelsAcross;
    const ImageFacts facts{"bgra8", width, height, 4, GpuBytes(width, height, 32)};
    return EmbeddedTexture(i, hint, 4ull * texture.mWidth * texture.mHeight, sound ? ImageJson(facts) : Json(nullptr));
  }
  // A compressed file of mWidth bytes, whose header tells its pixels.
  const char* data = texture.pcData == nullptr ? "" : reinterpret_cast<const char*>(texture.pcData);
  const std::string_view header(data, texture.pcData == nullptr ? 0 : texture.mWidth);
  ImageFacts facts;
  std::string why;
  Json image = nullptr;
  if (ReadImageFacts(header, "texture." + hint, facts, why))
    image = ImageJson(facts);
  else
    warnings.push_back(Warning("TEXTURE_UNREADABLE", "warning",
                               "embedded texture " + std::to_string(i) + " is no image read here: " + why));
  return EmbeddedTexture(i, hint, texture.mWidth, image);
}

}  // namespace

Json EmbeddedTexturesSection(const aiScene& scene, long long fileBytes, Json& warnings) {
  Json textures = Json::array();
  if (scene.mTextures == nullptr) return textures;
  for (unsigned i = 0; i < scene.mNumTextures; ++i) {
    const aiTexture* texture = scene.mTextures[i];
    if (texture == nullptr) continue;
    if (ImpossibleTexture(*texture, fileBytes)) {
      warnings.push_back(Warning("EMBEDDED_TEXTURE_IMPOSSIBLE", "error",
                                 "embedded texture " + std::to_string(i) + " claims " +
                                     std::to_string(texture->mWidth) + " x " + std::to_string(texture->mHeight) +
                                     ", more than a file of " + std::to_string(fileBytes) +
                                     " bytes can hold: its size and format are left out"));
      textures.push_back(EmbeddedTexture(i, nullptr, nullptr, nullptr));
      continue;
    }
    textures.push_back(EmbeddedTextureOf(*texture, i, warnings));
  }
  return textures;
}

Json TextureTotals(const std::map<std::string, Json>& images, const Json& embedded) {
  unsigned long long count = 0, pixels = 0, gpuBytes = 0;
  const auto add = [&](const Json& image) {
    if (!image.is_object()) return;
    ++count;
    pixels += image["pixels"]["width"].get<unsigned long long>() * image["pixels"]["height"].get<unsigned long long>();
    gpuBytes += image["gpu_bytes"].get<unsigned long long>();
  };
  for (const auto& [file, image] : images) add(image);
  for (const Json& texture : embedded) add(texture["image"]);
  return {{"count", count}, {"pixels", pixels}, {"gpu_bytes", gpuBytes}};
}
