// Where a collection begins, and the files a record depends on as a run
// spells them once the collection begins elsewhere.
#include "cache/place.h"

#include <cctype>
#include <cstring>
#include <unordered_set>

bool CollectionStart(const std::string& path, const std::string& key, std::string& start) {
  if (key.empty() || key[0] == '/' || path.size() < key.size() ||
      path.compare(path.size() - key.size(), key.size(), key) != 0)
    return false;
  start = path.substr(0, path.size() - key.size());
  return start.empty() || start.back() == '/';
}

namespace {

bool Moves(const std::string& path, const std::string& from) {
  return from.empty() ? path.empty() || path[0] != '/' : path.compare(0, from.size(), from) == 0;
}

// Whether `path` names the place where the collection began at `from` only
// by beginning there, so that respelling its beginning says it anew:
// nothing after that names the place again (the model's folder followed by
// the model's whole path, as the library's search makes it), and, unless
// it is a file whose search follows it (`searched`), it has no empty step,
// which only such a search makes of a model's folder and a tail of a path.
// A path outside the collection stays as it is, unless it names the place.
bool Placeless(const std::string& path, const std::string& from, bool searched) {
  const bool moves = Moves(path, from);
  const std::string rest = moves ? path.substr(from.size()) : path;
  if (moves && !searched && rest.find("//") != std::string::npos) return false;
  if (from.empty()) return true;
  for (size_t at = rest.find(from); at != std::string::npos; at = rest.find(from, at + 1))
    if (!moves || from[0] == '/' || at == 0 || rest[at - 1] == '/') return false;
  return true;
}

// How many states after `at`, a file not found, are the library's search
// for it, each not found, as the record lists them (a path listed before
// is not listed again); 0 when they are not all there.
size_t SearchAfter(const std::vector<FileState>& states, size_t at, const std::string& folder,
                   const std::unordered_set<std::string>& listed) {
  std::unordered_set<std::string> seen{states[at].path};
  size_t count = 0;
  for (const std::string& path : SearchedPaths(states[at].path, folder)) {
    if (listed.count(path) != 0 || !seen.insert(path).second) continue;
    const size_t next = at + 1 + count;
    if (next >= states.size() || states[next].path != path || states[next].kind != kAbsent) return 0;
    ++count;
  }
  return count;
}

// Adds a state to the moved list, where a path is listed once: a file not
// found again under a path listed before is left out; a file found is
// never listed twice, so false.
bool Put(FileState state, int from, std::vector<FileState>& moved, std::vector<int>& origin,
         std::unordered_set<std::string>& listed) {
  if (!listed.insert(state.path).second) return state.kind == kAbsent;
  moved.push_back(std::move(state));
  origin.push_back(from);
  return true;
}

}  // namespace

std::string Respelled(const std::string& path, const std::string& from, const std::string& to) {
  return Moves(path, from) ? to + path.substr(from.size()) : path;
}

std::vector<std::string> SearchedPaths(const std::string& file, const std::string& folder) {
  std::vector<std::string> paths{file};
  if (file.size() < 3) return paths;
  if (file[1] != ':') paths.push_back(folder + file);
  const size_t last = file.rfind('/');
  if (last == std::string::npos) return paths;
  paths.push_back(folder + file.substr(last));
  const size_t length = file.size() - last + 1;
  for (size_t at = last; at > 0 && (at = file.rfind('/', at - 1)) != std::string::npos && at > 0;)
    paths.push_back(folder + file.substr(at, length));
  return paths;
}

bool MovedStates(const std::vector<FileState>& states, const std::string& model, const std::string& from,
                 const std::string& to, std::vector<FileState>& moved, std::vector<int>& origin) {
  moved.clear();
  origin.clear();
  const size_t slash = model.rfind('/');
  if (slash == std::string::npos || !Moves(model, from)) return false;
  const std::string folderThen = model.substr(0, slash + 1);
  const std::string folderNow = Respelled(folderThen, from, to);
  std::unordered_set<std::string> listedThen, listedNow;
  for (size_t i = 0; i < states.size();) {
    const FileState& state = states[i];
    const size_t searched = state.kind == kAbsent ? SearchAfter(states, i, folderThen, listedThen) : 0;
    if (!Placeless(state.path, from, searched > 0)) return false;
    FileState now = state;
    now.path = Respelled(state.path, from, to);
    const std::string file = now.path;
    if (!Put(std::move(now), static_cast<int>(i), moved, origin, listedNow)) return false;
    for (size_t j = i; j <= i + searched; ++j) listedThen.insert(states[j].path);
    if (searched > 0) {
      const std::vector<std::string> paths = SearchedPaths(file, folderNow);
      for (size_t j = 1; j < paths.size(); ++j) {
        FileState absent;
        absent.path = paths[j];
        absent.kind = kAbsent;
        if (!Put(std::move(absent), -1, moved, origin, listedNow)) return false;
      }
    }
    i += 1 + searched;
  }
  return true;
}

std::string OldPlace(const std::string& from, const std::string& key) {
  if (!from.empty()) return from;
  const size_t slash = key.find('/');
  return slash == std::string::npos ? "" : key.substr(0, slash + 1);
}

namespace {

bool ContinuesName(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }

bool EndsPath(const std::string& text, size_t end) {
  return end == text.size() || std::strchr(" \t\n'\"`()[]{}<>,;:", text[end]) != nullptr;
}

}  // namespace

bool RespellText(std::string& text, const std::string& place, const MovedPaths& moved) {
  if (place.empty()) return true;
  for (size_t at = text.find(place); at != std::string::npos; at = text.find(place, at)) {
    // A relative place is a path's beginning only where no name goes on
    // before it: "acoll/" is not "coll/". Within another path ("/x/a/coll/",
    // "m//coll/") it may well be made of the place.
    const char before = at > 0 ? text[at - 1] : ' ';
    if (place[0] != '/' && ContinuesName(before)) {
      ++at;
      continue;
    }
    if (before == '/' || ContinuesName(before)) return false;
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& path : moved)
      if ((best == nullptr || path.first.size() > best->first.size()) &&
          text.compare(at, path.first.size(), path.first) == 0 && EndsPath(text, at + path.first.size()))
        best = &path;
    if (best == nullptr) return false;
    text.replace(at, best->first.size(), best->second);
    at += best->second.size();
  }
  return true;
}
