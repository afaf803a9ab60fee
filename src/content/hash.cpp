// Content hashes: XXH3-128, read in chunks so that a file of any size
// costs 64 KiB.
#include "content/hash.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <memory>

namespace {

// The canonical form fixes the byte order, so the text is the same on little- and big-endian
// machines. Each byte gives two digits, high half first: 0xa3 gives 'a' (0xa3 >> 4 is 10), then
// '3' (0xa3 & 15).
std::string Hex(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * sizeof canonical.digest, '0');
  for (size_t i = 0; i < sizeof canonical.digest; ++i) {
    hex[2 * i] = kDigits[canonical.digest[i] >> 4];
    hex[2 * i + 1] = kDigits[canonical.digest[i] & 15];
  }
  return hex;
}

using HashState = std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)>;

// Null when the state cannot be allocated or reset; both callers then return an empty string. The
// deleter frees the state on every way out.
HashState StartHash() {
  HashState state(XXH3_createState(), XXH3_freeState);
  if (state != nullptr && XXH3_128bits_reset(state.get()) != XXH_OK) state.reset();
  return state;
}

}  // namespace

std::string ContentHash(const void* data, size_t size) { return Hex(XXH3_128bits(data, size)); }

// The parts' bounds leave no trace in the hash: {"ab", "c"} gives the same as {"a", "bc"}.
std::string ContentHash(std::initializer_list<std::string_view> parts) {
  const HashState state = StartHash();
  if (state == nullptr) return {};
  for (const std::string_view part : parts) XXH3_128bits_update(state.get(), part.data(), part.size());
  return Hex(XXH3_128bits_digest(state.get()));
}

// The descriptor stays the caller's: it is not closed here, and its position has moved.
std::string ContentHashOf(int fd) {
  const HashState state = StartHash();
  if (state == nullptr) return {};
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // A signal came before any byte was read, so nothing is lost by reading again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    XXH3_128bits_update(state.get(), chunk, static_cast<size_t>(got));
  }
  return Hex(XXH3_128bits_digest(state.get()));
}

std::string FileContentHash(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string hash = ContentHashOf(fd);
  close(fd);
  return hash;
}

std::string SetHash(const std::string& modelHash, const std::vector<SetFile>& others) {
  std::vector<std::string> lines;
  lines.reserve(others.size());
  // The length tells where a name ends even if it holds spaces or line ends: the name "a b" gives
  // its hash, then " 3 a b".
  for (const SetFile& file : others)
    lines.push_back(file.hash + " " + std::to_string(file.name.size()) + " " + file.name + "\n");
  // Sorting takes the order of `others` out of the hash; equal lines are kept, so a duplicate
  // counts.
  std::sort(lines.begin(), lines.end());
  std::string text = modelHash + "\n";
  for (const std::string& line : lines) text += line;
  return ContentHash(text.data(), text.size());
}
