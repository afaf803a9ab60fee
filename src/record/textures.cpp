// Texture references resolved the way the importers resolve them, to tell
// the record whether each texture is there.
#include <nlohmann/json.hpp>
#include <assimp/scene.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "import.h"
#include "record/record.h"
#include "paths.h"

namespace {

// Formats whose texture references are URIs, with %-escapes and file:// .
constexpr const char* kUriFormats[] = {"gltf", "glb", "dae", "zae"};

bool IsUriFormat(const std::string& ext) {
  for (const char* format : kUriFormats) {
    if (ext == format) return true;
  }
  return false;
}

std::string DecodeUri(const std::string& uri) {
  std::string path = uri.compare(0, 7, "file://") == 0 ? uri.substr(7) : uri;
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    const int high = path[i] == '%' && i + 2 < path.size() ? HexDigit(path[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(path[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return decoded;
}

// Whether `path` is a file to read here; `keptOut` when it is one, but
// outside --confine.
bool ReadableHere(const std::string& path, const TextureLookup& lookup, bool& keptOut) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0)
    return false;
  keptOut = !lookup.confineDir.empty() && !InsideFolder(path, lookup.confineDir);
  return !keptOut;
}

bool ReadableFile(const std::string& path, const TextureLookup& lookup, std::string& file, bool& keptOut) {
  file = path;
  const bool found = ReadableHere(path, lookup, keptOut);
  if (lookup.looked != nullptr) lookup.looked->push_back({path, found});
  return found;
}

// "*N": embedded texture N, which must exist.
bool EmbeddedIndexExists(const aiScene& scene, const std::string& path) {
  if (path.size() < 2 || path.size() > 10) return false;
  for (size_t i = 1; i < path.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(path[i]))) return false;
  }
  const unsigned long index = std::strtoul(path.c_str() + 1, nullptr, 10);
  return scene.mTextures != nullptr && index < scene.mNumTextures && scene.mTextures[index] != nullptr;
}

// An embedded texture kept under the file name that `path` ends in, as the
// library's own lookup by name matches them (which cannot pass over an
// empty slot in the texture array).
bool EmbeddedByFileName(const aiScene& scene, const std::string& path) {
  if (scene.mTextures == nullptr) return false;
  const char* name = aiScene::GetShortFilename(path.c_str());
  for (unsigned i = 0; i < scene.mNumTextures; ++i) {
    const aiTexture* texture = scene.mTextures[i];
    if (texture != nullptr && std::strcmp(aiScene::GetShortFilename(texture->mFilename.C_Str()), name) == 0)
      return true;
  }
  return false;
}

}  // namespace

TextureLookup LookupFor(const RecordInput& input) {
  TextureLookup lookup;
  if (!input.confineDir.empty()) lookup.confineDir = CanonicalPath(input.confineDir);
  lookup.confineGiven = input.confineDir;
  if (input.path == "-") return lookup;
  const size_t slash = input.path.find_last_of('/');
  lookup.modelDir = slash == std::string::npos ? "." : slash == 0 ? "/" : input.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? input.path : input.path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) {
    for (size_t i = dot + 1; i < name.size(); ++i)
      lookup.modelExt += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return lookup;
}

Json ResolveTexturePath(const aiScene& scene, const std::string& path, const TextureLookup& lookup,
                        std::string& file, bool& keptOut) {
  file.clear();
  keptOut = false;
  if (!path.empty() && path[0] == '*') return EmbeddedIndexExists(scene, path);
  // Some readers keep an embedded texture under its file name.
  if (!path.empty() && EmbeddedByFileName(scene, path)) return true;
  std::string candidate = path;
  for (char& c : candidate) c = c == '\\' ? '/' : c;
  if (IsUriFormat(lookup.modelExt)) candidate = DecodeUri(candidate);
  if (candidate.empty()) return false;
  // A model from standard input has no folder of its own: nothing it names
  // is looked for, absolute paths included (whether a file exists, and its
  // size, is not for a stream to learn), unless --confine says where.
  if (lookup.modelDir.empty() && (candidate[0] != '/' || lookup.confineDir.empty())) return nullptr;
  return ReadableFile(candidate[0] == '/' ? candidate : lookup.modelDir + "/" + candidate, lookup, file, keptOut);
}
