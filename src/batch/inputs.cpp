// Batch inputs: the walk over files and folders, the streamed list, the
// shard a path falls into and the paths an earlier run has done.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "batch.h"
#include "import.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether the walk takes a file of this name: an extension the library reads.
bool Readable(const InputWalk& walk, const std::string& name) {
  const std::string lower = Lower(name);
  for (const std::string& extension : walk.extensions) {
    if (lower.size() > extension.size() &&
        lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0)
      return true;
  }
  return false;
}

bool EnterFolder(InputWalk& walk, const std::string& path, FILE* err) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    std::fprintf(err, "model-inspect: cannot read folder '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  InputWalk::Folder folder;
  folder.path = path;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      folder.entries.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(folder.entries.begin(), folder.entries.end());  // bytewise
  walk.folders.push_back(std::move(folder));
  return true;
}

// The next file of the walk's folders, or false when they are done.
bool NextInFolders(InputWalk& walk, std::string& path, FILE* err) {
  while (!walk.folders.empty()) {
    InputWalk::Folder& folder = walk.folders.back();
    if (folder.next == folder.entries.size()) {
      walk.folders.pop_back();
      continue;
    }
    const std::string& name = folder.entries[folder.next++];
    std::string candidate = folder.path + (folder.path.back() == '/' ? "" : "/") + name;
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      EnterFolder(walk, candidate, err);
      continue;
    }
    // A link to a folder is not followed; any other link (to a file, broken,
    // a loop) is a file for the importer to judge.
    struct stat target;
    if (S_ISLNK(st.st_mode) && stat(candidate.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
    if (!Readable(walk, name)) continue;
    path = std::move(candidate);
    return true;
  }
  return false;
}

bool NextInList(InputWalk& walk, std::string& path) {
  while (walk.list != nullptr) {
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t length = getdelim(&line, &capacity, walk.separator, walk.list);
    if (length < 0) {
      std::free(line);
      CloseInputs(walk);
      return false;
    }
    path.assign(line, static_cast<size_t>(length));
    std::free(line);
    if (!path.empty() && path.back() == walk.separator) path.pop_back();
    if (!path.empty()) return true;
  }
  return false;
}

}  // namespace

bool StartInputs(const BatchOptions& batch, InputWalk& walk, FILE* err) {
  walk.arguments = batch.paths;
  walk.separator = batch.nulSeparated ? '\0' : '\n';
  for (const std::string& extension : ReadableExtensions()) walk.extensions.push_back("." + extension);
  if (batch.filesFrom.empty()) return true;
  walk.listIsStdin = batch.filesFrom == "-";
  walk.list = walk.listIsStdin ? stdin : std::fopen(batch.filesFrom.c_str(), "re");
  if (walk.list == nullptr) {
    std::fprintf(err, "model-inspect: cannot read list '%s': %s\n", batch.filesFrom.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

bool NextInput(InputWalk& walk, std::string& path, FILE* err) {
  for (;;) {
    if (NextInFolders(walk, path, err)) return true;
    if (walk.nextArgument == walk.arguments.size()) return NextInList(walk, path);
    const std::string& argument = walk.arguments[walk.nextArgument++];
    // A folder named on the command line is walked, also through a link.
    struct stat st;
    if (stat(argument.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      EnterFolder(walk, argument, err);
      continue;
    }
    path = argument;
    return true;
  }
}

void CloseInputs(InputWalk& walk) {
  if (walk.list != nullptr && !walk.listIsStdin) std::fclose(walk.list);
  walk.list = nullptr;
}

uint64_t PathHash(const std::string& path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool InShard(const std::string& path, unsigned shard, unsigned shards) {
  return PathHash(path) % shards == shard - 1;
}

bool ReadRecordedPaths(const std::string& file, std::unordered_set<std::string>& paths, FILE* err) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  // A line cut short by a stopped run is no record, and so not done.
  for (std::string line; std::getline(in, line);) {
    const Json record = Json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("input") && record["input"].contains("path") &&
        record["input"]["path"].is_string())
      paths.insert(record["input"]["path"].get<std::string>());
  }
  return true;
}
