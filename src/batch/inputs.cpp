// Batch inputs: the walk over files and folders, the list read as it
// streams in, the count made ahead of the walk, and the shard a path falls
// into.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "batch/batch.h"
#include "import.h"
#include "paths.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether a walk takes a file of this name: an extension the library reads.
bool Readable(const std::vector<std::string>& extensions, const std::string& name) {
  const std::string lower = Lower(name);
  for (const std::string& extension : extensions) {
    if (lower.size() > extension.size() &&
        lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0)
      return true;
  }
  return false;
}

std::vector<std::string> DottedExtensions() {
  std::vector<std::string> extensions;
  for (const std::string& extension : ReadableExtensions()) extensions.push_back("." + extension);
  return extensions;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + (folder.back() == '/' ? "" : "/") + name;
}

void CloseList(ListReader& list) {
  if (list.ownFd && list.fd >= 0) close(list.fd);
  list.fd = -1;
}

// Opens the list `name` ("-": standard input) for reading; false with errno.
bool OpenList(const std::string& name, char separator, ListReader& list) {
  list.name = name;
  list.separator = separator;
  list.ownFd = name != "-";
  list.fd = list.ownFd ? open(name.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
  struct stat st;
  if (list.fd < 0 || fstat(list.fd, &st) != 0) return false;
  list.regular = S_ISREG(st.st_mode);
  return true;
}

// A line list may come from Windows: the CR of a CRLF line end is no part
// of the path.
void TakeEntry(ListReader& list, size_t end, std::string& entry) {
  entry.assign(list.buffer, list.taken, end - list.taken);
  list.taken = end == list.buffer.size() ? end : end + 1;
  if (list.separator == '\n' && !entry.empty() && entry.back() == '\r') entry.pop_back();
}

// The next entry of `list`: kFile with it in `entry`, kWait until poll says
// more has come, or kEnd (with `list.error` set when a read failed). Reads
// at most once a call from a descriptor that is not a regular file, and only
// after poll said it is ready, so it never blocks.
InputKind NextListEntry(ListReader& list, std::string& entry) {
  for (;;) {
    const size_t end = list.buffer.find(list.separator, list.taken);
    if (end != std::string::npos || (list.fd < 0 && list.taken < list.buffer.size())) {
      TakeEntry(list, end == std::string::npos ? list.buffer.size() : end, entry);
      // No path holds a NUL: a line list with one (a list written with
      // -0 and read without it) fails there, rather than naming a path
      // the system would read as cut at the NUL.
      if (entry.find('\0') != std::string::npos) {
        list.error = EINVAL;
        list.buffer.clear();
        list.taken = 0;
        CloseList(list);
        return InputKind::kEnd;
      }
      if (!entry.empty()) return InputKind::kFile;
      continue;
    }
    if (list.fd < 0) return InputKind::kEnd;
    if (!list.ready) return InputKind::kWait;
    list.buffer.erase(0, list.taken);
    list.taken = 0;
    char chunk[1 << 16];
    const ssize_t got = read(list.fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    list.ready = list.regular;
    if (got < 0 && errno == EAGAIN) continue;
    if (got > 0) {
      list.buffer.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got < 0) list.error = errno;
    CloseList(list);
  }
}

// Reads a folder's entries onto the walk's stack; false, with the reason in
// `input`, when it cannot be read.
bool EnterFolder(InputWalk& walk, const std::string& path, const std::string& key, Input& input) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    input = {InputKind::kUnreadable, path, key, std::strerror(errno)};
    return false;
  }
  InputWalk::Folder folder;
  folder.path = path;
  folder.key = key;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      folder.entries.push_back({entry->d_name, entry->d_type});
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) {
    input = {InputKind::kUnreadable, path, key, std::strerror(error)};
    return false;
  }
  std::sort(folder.entries.begin(), folder.entries.end(),
            [](const InputWalk::Entry& a, const InputWalk::Entry& b) { return a.name < b.name; });  // bytewise
  walk.folders.push_back(std::move(folder));
  return true;
}

// The next file of the walk's folders, or an entry that cannot be
// examined; kEnd when the folders are done.
InputKind NextInFolders(InputWalk& walk, Input& input) {
  while (!walk.folders.empty()) {
    InputWalk::Folder& folder = walk.folders.back();
    if (folder.next == folder.entries.size()) {
      walk.folders.pop_back();
      continue;
    }
    const InputWalk::Entry entry = folder.entries[folder.next++];
    std::string candidate = JoinPath(folder.path, entry.name);
    std::string key = KeyBelow(folder.key, entry.name);
    // What readdir says is no folder is judged by its name and key alone,
    // unseen: a file that is no model, or one of another shard, costs no
    // stat (a walk of one shard in 64 would otherwise stat every file).
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN &&
        (!Readable(walk.extensions, entry.name) || !InShard(key, walk.shard, walk.shards)))
      continue;
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      // What cannot be examined (a name past PATH_MAX, a folder without
      // search permission, an entry gone since the folder was read) is said.
      input = {InputKind::kUnreadable, std::move(candidate), std::move(key), std::strerror(errno)};
      return InputKind::kUnreadable;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!EnterFolder(walk, candidate, key, input)) return InputKind::kUnreadable;
      continue;
    }
    // A link to a folder is not followed; any other link (to a file, broken,
    // a loop) is a file for the importer to judge.
    if (S_ISLNK(st.st_mode) && IsFolder(candidate)) continue;
    if (!Readable(walk.extensions, entry.name) || !InShard(key, walk.shard, walk.shards)) continue;
    input = {InputKind::kFile, std::move(candidate), std::move(key), ""};
    return InputKind::kFile;
  }
  return InputKind::kEnd;
}

// Counts one folder's models and queues its subfolders; returns the
// entries seen. A folder that cannot be read counts as its own record.
size_t CountFolder(InputCount& count, const std::string& path, const std::string& key, const InputFilter& wanted) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    count.total += wanted(key) ? 1 : 0;
    return 1;
  }
  size_t seen = 0;
  while (const dirent* entry = readdir(dir)) {
    ++seen;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string candidate = JoinPath(path, entry->d_name);
    std::string candidateKey = KeyBelow(key, entry->d_name);
    unsigned char type = entry->d_type;
    struct stat st;
    if (type == DT_UNKNOWN && lstat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    if (type == DT_DIR) {
      count.folders.emplace_back(std::move(candidate), std::move(candidateKey));
    } else if (Readable(count.extensions, entry->d_name) && wanted(candidateKey) &&
               !(type == DT_LNK && IsFolder(candidate))) {
      ++count.total;
    }
  }
  closedir(dir);
  return seen;
}

bool OutsideRoot(const BatchOptions& batch, const std::string& path, std::string& why) {
  why = "'" + TerminalText(path) + "' is not below --root '" + TerminalText(batch.root) + "'";
  return false;
}

// A second reading of the list, from where the walk starts reading it
// (standard input may have been read from before the run); false, with
// nothing open, when the list is no regular file, which can be read once
// only.
bool ReadListAgain(const BatchOptions& batch, ListReader& list) {
  const std::string name = batch.filesFrom == "-" ? "/proc/self/fd/0" : batch.filesFrom;
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !OpenList(name, batch.nulSeparated ? '\0' : '\n', list)) {
    CloseList(list);
    return false;
  }
  list.ownFd = true;
  const off_t start = batch.filesFrom == "-" ? lseek(STDIN_FILENO, 0, SEEK_CUR) : 0;
  if (start > 0) lseek(list.fd, start, SEEK_SET);
  return true;
}

// A list entry and the path it names, with its key when --root made it.
struct Listed {
  std::string path;
  bool below = false;  // under --root: the path is below it, keyed `key`
  std::string key;
};

Listed ReadListed(const KeyRoot& root, const std::string& entry) {
  Listed listed;
  listed.path = ListedPath(root, entry, listed.below, listed.key);
  return listed;
}

// KeyOf for a listed path: as ListedPath said under --root.
bool KeyOfListed(const KeyRoot& root, const Listed& listed, bool folder, std::string& key) {
  if (!root.given) return KeyOf(root, listed.path, folder, key);
  if (listed.below) key = listed.key;
  return listed.below;
}

// How the walk judges a listed path: one named like a model is a file,
// unseen; any other is looked at. False when it is not below the root.
bool ListedKey(const InputWalk& walk, const Listed& listed, bool& folder, std::string& key) {
  folder = false;
  if (Readable(walk.extensions, listed.path) && KeyOfListed(walk.root, listed, false, key)) return true;
  folder = IsFolder(listed.path);
  return KeyOfListed(walk.root, listed, folder, key);
}

bool KeyClash(std::string& why, const std::string& earlier, const std::string& later, const std::string& key) {
  why = KeyClashText(earlier, later, key);
  return false;
}

// Reads the list, a regular file, ahead of the run, as the walk will: every
// entry must be below the root, and must key its files apart from every
// folder named or listed before it. A folder listed after other entries
// may claim their keys: then the list is read a second time, each entry
// checked against every folder. So a run refused for either has inspected
// and written nothing, and a list of files is read ahead once, looked at by
// names only.
bool CheckListAhead(const BatchOptions& batch, InputWalk& walk, std::string& why) {
  bool again = false;
  for (int pass = 0; pass == 0 || (pass == 1 && again); ++pass) {
    ListReader list;
    if (!ReadListAgain(batch, list)) return true;
    walk.listReadAhead = true;
    std::string entry, key, other;
    Listed listed;
    bool folder = false, outside = false, fine = true;
    for (size_t entries = 0; fine && NextListEntry(list, entry) == InputKind::kFile; ++entries) {
      listed = ReadListed(walk.root, entry);
      outside = !ListedKey(walk, listed, folder, key);
      fine = !outside && KeyClaimedAlike(walk.root, walk.claims, listed.path, key, other);
      if (!fine || pass == 1 || !folder) continue;
      ClaimFolder(walk.claims, listed.path, key);
      again = again || entries > 0;
    }
    CloseList(list);
    if (outside) return OutsideRoot(batch, entry, why);
    if (!fine) return KeyClash(why, other, listed.path, key);
  }
  return true;
}

}  // namespace

std::string KeyClashText(const std::string& earlier, const std::string& later, const std::string& key) {
  return "'" + TerminalText(earlier) + "' and '" + TerminalText(later) + "' would give two files one key (under '" +
         TerminalText(key) + "'): give --root a folder above both";
}

bool StartInputs(const BatchOptions& batch, InputWalk& walk, std::string& why) {
  walk.arguments = batch.paths;
  walk.extensions = DottedExtensions();
  walk.shard = batch.shard;
  walk.shards = batch.shards;
  if (!StartKeys(batch.root, walk.root)) {
    if (errno == ENOENT || errno == ENOTDIR)
      why = "--root needs a folder, not " + TerminalText(batch.root);
    else
      why = "cannot use --root '" + TerminalText(batch.root) + "': " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> keys;
  for (const std::string& path : walk.arguments) {
    const bool folder = IsFolder(path);
    keys.emplace_back();
    if (!KeyOf(walk.root, path, folder, keys.back())) return OutsideRoot(batch, path, why);
    if (folder) ClaimFolder(walk.claims, path, keys.back());
  }
  if (!batch.filesFrom.empty()) {
    const char separator = batch.nulSeparated ? '\0' : '\n';
    if (!OpenList(batch.filesFrom, separator, walk.list)) {
      why = "cannot read list '" + TerminalText(batch.filesFrom) + "': " + std::strerror(errno);
      CloseList(walk.list);
      return false;
    }
    if (walk.list.regular && !CheckListAhead(batch, walk, why)) return false;
  }
  std::string other;
  for (size_t i = 0; i < walk.arguments.size(); ++i) {
    if (KeyClaimedAlike(walk.root, walk.claims, walk.arguments[i], keys[i], other)) continue;
    return KeyClash(why, other, walk.arguments[i], keys[i]);
  }
  return true;
}

namespace {

// The next path an argument or a list entry names, into `named` (`entry`:
// the list's entry as it came; `listed`: it came from the list): kFile
// when there is one, else what the list says (wait, end, unreadable).
InputKind NextNamed(InputWalk& walk, Listed& named, std::string& entry, bool& listed, Input& input) {
  listed = walk.nextArgument == walk.arguments.size();
  if (!listed) {
    named.path = walk.arguments[walk.nextArgument++];
    return InputKind::kFile;
  }
  const InputKind fromList = NextListEntry(walk.list, entry);
  if (fromList == InputKind::kWait) return fromList;
  if (fromList == InputKind::kEnd) {
    if (walk.list.error == 0) return fromList;
    input = {InputKind::kUnreadable, walk.list.name, walk.list.name, std::strerror(walk.list.error)};
    walk.list.error = 0;
    return InputKind::kUnreadable;
  }
  named = ReadListed(walk.root, entry);
  return InputKind::kFile;
}

// Whether another path claims `key` unalike: then `input` is the clash.
bool Clashes(InputWalk& walk, std::string& path, std::string& key, Input& input) {
  if (KeyClaimedAlike(walk.root, walk.claims, path, key, walk.clashWith)) return false;
  input = {InputKind::kKeyClash, std::move(path), std::move(key), ""};
  return true;
}

// What the path `named` gives: a file, why the run stops, or nothing yet
// (a folder entered, a file of another shard).
std::optional<InputKind> TakeNamed(InputWalk& walk, Listed& named, std::string& entry, bool listed, Input& input) {
  std::string& path = named.path;
  const auto keyOf = [&](bool folder, std::string& key) {
    return listed ? KeyOfListed(walk.root, named, folder, key) : KeyOf(walk.root, path, folder, key);
  };
  // A listed path named like a model is taken for a file and judged by
  // its key unseen; any other may be a folder, and is looked at.
  // A list that streams in is checked for keys alike as it comes: against
  // the folders named and listed before each entry.
  const bool checked = !listed || walk.listReadAhead;
  std::string key;
  bool keyed = false;
  if (listed && Readable(walk.extensions, path)) {
    keyed = keyOf(false, key);
    if (keyed && !checked && Clashes(walk, path, key, input)) return InputKind::kKeyClash;
    if (keyed && !InShard(key, walk.shard, walk.shards)) return std::nullopt;
  }
  // A folder, named or listed, is walked, also through a link.
  const bool folder = IsFolder(path);
  if ((folder || !keyed) && !keyOf(folder, key)) {
    input = {InputKind::kOutsideRoot, listed ? std::move(entry) : std::move(path), "", ""};
    return InputKind::kOutsideRoot;
  }
  if (!keyed && !checked) {
    if (Clashes(walk, path, key, input)) return InputKind::kKeyClash;
    if (folder) ClaimFolder(walk.claims, path, key);
  }
  if (folder) {
    if (!EnterFolder(walk, path, key, input)) return InputKind::kUnreadable;
    return std::nullopt;
  }
  if (!InShard(key, walk.shard, walk.shards)) return std::nullopt;
  input = {InputKind::kFile, std::move(path), std::move(key), ""};
  return InputKind::kFile;
}

}  // namespace

InputKind NextInput(InputWalk& walk, Input& input) {
  for (;;) {
    const InputKind fromFolders = NextInFolders(walk, input);
    if (fromFolders != InputKind::kEnd) return fromFolders;
    std::string entry;
    Listed named;  // the path an argument or a list entry names
    bool listed = false;
    const InputKind next = NextNamed(walk, named, entry, listed, input);
    if (next != InputKind::kFile) return next;
    if (const std::optional<InputKind> kind = TakeNamed(walk, named, entry, listed, input)) return *kind;
  }
}

void CloseInputs(InputWalk& walk) { CloseList(walk.list); }

void StartCount(const BatchOptions& batch, InputCount& count) {
  count.arguments = batch.paths;
  count.extensions = DottedExtensions();
  StartKeys(batch.root, count.root);
  if (batch.filesFrom.empty()) return;
  // A list that is a regular file is read a second time from where the
  // walk starts reading it; any other list shows its length only at its end.
  count.streamed = !ReadListAgain(batch, count.list);
}

bool CountStep(InputCount& count, const InputFilter& wanted, size_t budget) {
  for (size_t spent = 0; !count.done && spent < budget; ++spent) {
    if (!count.folders.empty()) {
      const auto [folder, key] = std::move(count.folders.back());
      count.folders.pop_back();
      spent += CountFolder(count, folder, key, wanted);
      continue;
    }
    std::string entry, key;
    Listed named;
    const bool listed = count.nextArgument == count.arguments.size();
    if (!listed) {
      named.path = count.arguments[count.nextArgument++];
    } else if (NextListEntry(count.list, entry) != InputKind::kFile) {
      count.done = true;
      break;
    } else {
      named = ReadListed(count.root, entry);
    }
    std::string& path = named.path;
    // As the walk judges them: a listed path named like a model by its key alone.
    const bool folder = !(listed && Readable(count.extensions, path)) && IsFolder(path);
    if (!(listed ? KeyOfListed(count.root, named, folder, key) : KeyOf(count.root, path, folder, key))) continue;
    if (folder) {
      count.folders.emplace_back(std::move(path), std::move(key));
    } else {
      count.total += wanted(key) ? 1 : 0;
    }
  }
  return count.done;
}

void CloseCount(InputCount& count) { CloseList(count.list); }


