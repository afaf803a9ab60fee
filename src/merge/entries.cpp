// The merge's sort entries written as bytes and read back.
#include "merge/entries.h"

#include <cstring>

namespace {

// An entry as the sort holds it: the key's size and bytes, then an order
// byte (a listed key 1, an ok record 2, any other 3), the file and the line
// each complemented and big-endian (the later first), the shard, and the
// record's text. Past the key, the bytes compare as the entries do.
constexpr size_t kKeySize = sizeof(uint32_t);
constexpr size_t kOrderBytes = 1 + sizeof(uint32_t) + sizeof(uint64_t);
constexpr size_t kHeadBytes = kOrderBytes + sizeof(uint32_t);

void PutBigEndian(std::string& to, uint64_t value, size_t bytes) {
  for (size_t i = bytes; i-- > 0;) to.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
uint64_t BigEndian(std::string_view from, size_t at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(from[at + i]);
  return value;
}

std::string_view KeyOf(std::string_view held) {
  uint32_t size = 0;
  std::memcpy(&size, held.data(), sizeof size);
  return held.substr(kKeySize, size);
}

}  // namespace

void Encode(const Entry& entry, std::string& to) {
  to.clear();
  const uint32_t size = static_cast<uint32_t>(entry.key.size());
  to.append(reinterpret_cast<const char*>(&size), sizeof size);
  to.append(entry.key);
  to.push_back(static_cast<char>(entry.listed ? 1 : entry.ok ? 2 : 3));
  PutBigEndian(to, ~entry.file, sizeof(uint32_t));
  PutBigEndian(to, ~entry.line, sizeof(uint64_t));
  PutBigEndian(to, entry.shard, sizeof(uint32_t));
  to.append(entry.record);
}

bool Decode(std::string_view held, Entry& entry) {
  if (held.size() < kKeySize) return false;
  uint32_t size = 0;
  std::memcpy(&size, held.data(), sizeof size);
  if (held.size() - kKeySize < size || held.size() - kKeySize - size < kHeadBytes) return false;
  entry.key = held.substr(kKeySize, size);
  const size_t at = kKeySize + size;
  entry.listed = held[at] == 1;
  entry.ok = held[at] == 2;
  entry.file = static_cast<uint32_t>(~BigEndian(held, at + 1, sizeof(uint32_t)));
  entry.line = ~BigEndian(held, at + 1 + sizeof(uint32_t), sizeof(uint64_t));
  entry.shard = static_cast<uint32_t>(BigEndian(held, at + kOrderBytes, sizeof(uint32_t)));
  entry.record = held.substr(at + kHeadBytes);
  return true;
}

// The rest past the order bytes only so that entries that differ never
// compare equal.
bool EntryBefore(std::string_view a, std::string_view b) {
  const std::string_view keyA = KeyOf(a), keyB = KeyOf(b);
  if (const int order = keyA.compare(keyB); order != 0) return order < 0;
  return a.substr(kKeySize + keyA.size()) < b.substr(kKeySize + keyB.size());
}

std::string_view Encode(const KeyedIn& in, char (&to)[kKeyedBytes]) {
  std::memcpy(to, &in.keyed.path, sizeof in.keyed.path);
  std::memcpy(to + 8, &in.keyed.key, sizeof in.keyed.key);
  to[16] = static_cast<char>((in.keyed.pathAbsolute ? 1 : 0) | (in.keyed.keyBelowRoot ? 2 : 0));
  std::memcpy(to + 17, &in.file, sizeof in.file);
  return {to, sizeof to};
}

bool Decode(std::string_view held, KeyedIn& in) {
  if (held.size() != kKeyedBytes) return false;
  std::memcpy(&in.keyed.path, held.data(), sizeof in.keyed.path);
  std::memcpy(&in.keyed.key, held.data() + 8, sizeof in.keyed.key);
  in.keyed.pathAbsolute = (held[16] & 1) != 0;
  in.keyed.keyBelowRoot = (held[16] & 2) != 0;
  std::memcpy(&in.file, held.data() + 17, sizeof in.file);
  return true;
}

bool KeyedBefore(std::string_view x, std::string_view y) {
  KeyedIn a, b;
  Decode(x, a);
  Decode(y, b);
  if (a.keyed.path != b.keyed.path) return a.keyed.path < b.keyed.path;
  if (a.keyed.key != b.keyed.key) return a.keyed.key < b.keyed.key;
  if (a.file != b.file) return a.file < b.file;
  return x < y;
}
