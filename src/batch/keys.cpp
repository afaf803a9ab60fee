// A file's key: what names it within its collection, whatever the spelling
// of the path it was reached by, on whichever machine. Under --root, the
// key is the file's path below the root; without, a walked folder is a
// root of its own and its files' keys begin with its name (the last name
// of its canonical path, so that two folders on one command line keep
// theirs apart), and a file named alone has its absolute path. Keys are
// made from the names alone, never from a look at the file system below
// the root. Shards, resumed runs and merges match files by them.
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <cerrno>

#include <filesystem>
#include <string_view>

#include "batch/batch.h"
#include "paths.h"

namespace {

// The last name of an absolute path; empty for "/".
std::string LastName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What `path` has below `folder` (both absolute), "" for the folder
// itself; false when it is not below it.
bool Below(const std::string& path, const std::string& folder, std::string& rest) {
  if (folder == "/") {
    rest = path.substr(1);
    return true;
  }
  if (path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size()) {
    rest.clear();
    return true;
  }
  if (path[folder.size()] != '/') return false;
  rest = path.substr(folder.size() + 1);
  return true;
}

// Whether `a` and `b` name one place: the same names, or the same path
// once links are followed.
bool SamePlace(const KeyRoot& root, const std::string& a, const std::string& b) {
  if (LexicalAbsolute(a, root.workingFolder) == LexicalAbsolute(b, root.workingFolder)) return true;
  const std::string canonical = CanonicalPath(a);
  return !canonical.empty() && canonical == CanonicalPath(b);
}

}  // namespace

std::string LexicalAbsolute(const std::string& path, const std::string& workingFolder) {
  const std::string whole = !path.empty() && path[0] == '/' ? path : workingFolder + "/" + path;
  std::string normal = std::filesystem::path(whole).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool StartKeys(const std::string& rootFolder, KeyRoot& root) {
  std::string here(4096, '\0');
  while (getcwd(here.data(), here.size()) == nullptr && errno == ERANGE) here.resize(here.size() * 2);
  root.workingFolder = here.substr(0, here.find('\0'));
  if (rootFolder.empty()) return true;
  struct stat st;
  if (stat(rootFolder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  root.spelled = rootFolder;
  root.lexical = LexicalAbsolute(rootFolder, root.workingFolder);
  root.canonical = CanonicalPath(rootFolder);
  root.given = true;
  return true;
}

bool KeyOf(const KeyRoot& root, const std::string& path, bool folder, std::string& key) {
  if (!root.given) {
    // A folder is a root of its own; a file alone has its whole path.
    key = folder ? LastName(CanonicalPath(path)) : LexicalAbsolute(path, root.workingFolder);
    return true;
  }
  const std::string absolute = LexicalAbsolute(path, root.workingFolder);
  std::string rest;
  if (!Below(absolute, root.lexical, rest) && !Below(absolute, root.canonical, rest)) return false;
  key = rest;
  return true;
}

namespace {

// A relative `entry` made normal by its names alone: joined by single
// slashes, "." taken away, as LexicalAbsolute makes it below a folder;
// false when it has a "..", which only a full look at the names resolves.
bool PlainNames(const std::string& entry, std::string& names) {
  names.clear();
  for (size_t at = 0; at < entry.size();) {
    size_t end = entry.find('/', at);
    if (end == std::string::npos) end = entry.size();
    const std::string_view name(entry.data() + at, end - at);
    if (name == "..") return false;
    if (!name.empty() && name != ".") {
      if (!names.empty()) names += '/';
      names.append(name);
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string ListedPath(const KeyRoot& root, const std::string& entry, bool& below, std::string& key) {
  below = false;
  if (!root.given) return entry;
  if (entry.empty() || entry[0] == '/') {
    below = KeyOf(root, entry, false, key);
    return entry;
  }
  // Lists made before entries were read from the root name them from the
  // working folder (--root coll, coll/sub/a.obj): those keep their meaning.
  // Names compared, not made normal again, for the entries of plain names
  // that lists hold: a list of millions is read two or three times.
  std::string names;
  const bool plain = PlainNames(entry, names);
  std::string fromHere;
  if (!plain)
    fromHere = LexicalAbsolute(entry, root.workingFolder);
  else if (names.empty())
    fromHere = root.workingFolder.empty() ? "/" : root.workingFolder;
  else
    fromHere = (root.workingFolder.size() <= 1 ? "" : root.workingFolder) + "/" + names;
  if (Below(fromHere, root.lexical, key) || Below(fromHere, root.canonical, key)) {
    below = true;
    return entry;
  }
  // One that climbs (../x, or coll/sub/../a.obj written for the working
  // folder) is no path below the root.
  if (!plain) return entry;
  below = true;
  key = names;
  return root.spelled + (root.spelled.back() == '/' ? "" : "/") + entry;
}

std::string KeyBelow(const std::string& folderKey, const std::string& name) {
  return folderKey.empty() ? name : folderKey + "/" + name;
}

// kShardScheme: XXH3 (64 bits, seed 0) of the key's bytes, modulo N. Every
// bit of XXH3 depends on every bit of the key, so the remainder is as even
// for N = 2 or 64 as for 100. FNV-1a, which PathHash is, will not do: its
// value modulo 2^k depends only on the low k bits of each byte, its lowest
// bit on their parity alone, which keys that repeat their folder's name
// share (Name/glTF/Name.gltf: every one in shard 1 of 2). XXH3's output is
// fixed since xxHash 0.8.0, the same on every machine and byte order, so
// the nodes of a run agree on every file's shard.
bool InShard(const std::string& key, unsigned shard, unsigned shards) {
  return XXH3_64bits(key.data(), key.size()) % shards == shard - 1;
}

void ClaimFolder(KeyClaims& claims, const std::string& path, const std::string& key) {
  const uint64_t hash = PathHash(key);
  const auto [first, last] = claims.folders.equal_range(hash);
  for (auto at = first; at != last; ++at)
    if (at->second.key == key) return;
  claims.folders.emplace(hash, KeyClaims::Folder{key, path});
}

bool KeyClaimedAlike(const KeyRoot& root, const KeyClaims& claims, const std::string& path, const std::string& key,
                     std::string& other) {
  if (claims.folders.empty()) return true;
  const std::string_view whole(key);
  // The level of the key that ends at `end`, and the folders claimed there.
  const auto alike = [&](size_t end) {
    const std::string_view level = whole.substr(0, end);
    const std::string_view rest = end == whole.size() ? std::string_view() : whole.substr(end == 0 ? 0 : end + 1);
    const auto [first, last] = claims.folders.equal_range(PathHash(level));
    for (auto at = first; at != last; ++at) {
      if (at->second.key != level) continue;
      const std::string place = rest.empty() ? at->second.path : at->second.path + "/" + std::string(rest);
      if (SamePlace(root, place, path)) continue;
      other = at->second.path;
      return false;
    }
    return true;
  };
  // A folder keyed "" gives its entries their bare names: never a key that
  // begins with "/", as a file named alone has.
  if ((whole.empty() || whole[0] != '/') && !alike(0)) return false;
  for (size_t slash = whole.find('/', 1); slash != std::string_view::npos; slash = whole.find('/', slash + 1))
    if (!alike(slash)) return false;
  return whole.empty() || alike(whole.size());
}
