// The state of a file a record depends on: what stat says of it and a hash
// of its content.
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "cache/file_state.h"
#include "content/hash.h"
#include "record/record.h"

namespace {

long long Nanoseconds(const timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

}  // namespace

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

namespace {

// Whether the open file is still the one `expected` describes.
bool StillAsStated(int fd, const FileState& expected) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == expected.size &&
         static_cast<unsigned long long>(st.st_ino) == static_cast<unsigned long long>(expected.inode) &&
         Nanoseconds(st.st_mtim) == expected.mtimeNs && Nanoseconds(st.st_ctim) == expected.ctimeNs;
}

}  // namespace

std::string HashFile(const std::string& path, const FileState* expected) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  // A file replaced or written between its stat and its hash, or while it
  // is read, would pair one state with another content: no hash then.
  if (expected != nullptr && !StillAsStated(fd, *expected)) {
    close(fd);
    return {};
  }
  std::string hash = ContentHashOf(fd);
  if (!hash.empty() && expected != nullptr && !StillAsStated(fd, *expected)) hash.clear();
  close(fd);
  return hash;
}

bool ContentHolds(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  // Read in blocks, each searched with the end of the one before, so that
  // a text across two blocks is found.
  std::string window;
  std::vector<char> block(1 << 20);
  bool holds = false;
  for (;;) {
    const ssize_t got = read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      holds = holds || got < 0;
      break;
    }
    window.append(block.data(), static_cast<size_t>(got));
    if (window.find(text) != std::string::npos) {
      holds = true;
      break;
    }
    if (window.size() >= text.size()) window.erase(0, window.size() - text.size() + 1);
  }
  close(fd);
  return holds;
}

bool ReadFileState(const std::string& path, bool withHash, FileState& state) {
  state = FileState{};
  state.path = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    state.kind = kAbsent;
    // Only a file that is not there is absent; any other failure tells nothing.
    return errno == ENOENT || errno == ENOTDIR;
  }
  if (!S_ISREG(st.st_mode)) {
    state.kind = kOther;
    return true;
  }
  state.kind = kRegular;
  state.size = st.st_size;
  state.mtimeNs = Nanoseconds(st.st_mtim);
  state.ctimeNs = Nanoseconds(st.st_ctim);
  state.inode = st.st_ino;
  if (withHash) state.hash = HashFile(path, &state);
  return !withHash || !state.hash.empty();
}

std::string StatesText(const std::vector<FileState>& states) {
  // Written out directly, as Json::dump would write it: paths and hashes
  // are hex, so nothing needs escaping (a record can name a hundred files,
  // and a tree of JSON values for each would cost more than its hash).
  std::string text = "[";
  for (const FileState& state : states) {
    if (text.size() > 1) text += ',';
    text += "[\"" + HexBytes(state.path) + "\"," + std::to_string(state.kind) + ',' + std::to_string(state.size) + ',' +
            std::to_string(state.mtimeNs) + ',' + std::to_string(state.ctimeNs) + ',' + std::to_string(state.inode) +
            ",\"" + state.hash + "\",\"" + HexBytes(state.resolved) + "\"]";
  }
  return text + "]";
}

bool ParseStates(const std::string& text, std::vector<FileState>& states) {
  const Json list = Json::parse(text, nullptr, false);
  if (!list.is_array()) return false;
  try {
    for (const Json& item : list) {
      FileState state;
      if (!BytesFromHex(item.at(0).get<std::string>(), state.path)) return false;
      state.kind = item.at(1).get<int>();
      state.size = item.at(2).get<long long>();
      state.mtimeNs = item.at(3).get<long long>();
      state.ctimeNs = item.at(4).get<long long>();
      state.inode = item.at(5).get<unsigned long long>();
      state.hash = item.at(6).get<std::string>();
      if (item.size() > 7 && !BytesFromHex(item.at(7).get<std::string>(), state.resolved)) return false;
      states.push_back(std::move(state));
    }
  } catch (const Json::exception&) {
    return false;
  }
  return true;
}
