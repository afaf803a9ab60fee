// The state of a file a cached record depends on: what stat says of it and
// a hash of its content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the cache knows of one file a record depends on.
struct FileState {
  std::string path;       // its exact bytes
  int kind = 0;           // kAbsent, kRegular or kOther
  long long size = -1;    // regular files
  long long mtimeNs = -1; // -1: the times cannot be trusted, the content decides
  long long ctimeNs = -1;
  unsigned long long inode = 0;
  std::string hash;       // XXH3-128 of a regular file's content, 32 hex digits
  std::string resolved;   // under --confine: where the path leads (links followed); empty: not asked
};

constexpr int kAbsent = 0;
constexpr int kRegular = 1;
constexpr int kOther = 2;  // a folder or a device: there, with no content to compare

// The file's state now; false when it cannot be read (then it is no match
// for anything stored). `hash` is left empty unless `withHash`.
bool ReadFileState(const std::string& path, bool withHash, FileState& state);
// XXH3-128 of the file's content as 32 hex digits; empty when it cannot be read.
// With `expected`, empty too unless the open file is the one it describes
// (inode, size, times) before and after the read.
std::string HashFile(const std::string& path, const FileState* expected = nullptr);
// Whether the content of the file at `path` holds `text`; true too when it
// cannot be read all through, as what it holds is not known then.
bool ContentHolds(const std::string& path, const std::string& text);
// The wall clock in nanoseconds, as file times are kept.
int64_t NowNs();

// The states as a cache row stores them: one JSON array a file.
std::string StatesText(const std::vector<FileState>& states);
// Appends the states `text` stores to `states`; false when it is not such
// a text.
bool ParseStates(const std::string& text, std::vector<FileState>& states);
