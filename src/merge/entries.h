// The merge's sort entries: a record (or a key the list expects) with what
// decides its place, and a record's path and key as hashes; each as bytes
// that compare as the entries do, and read back from a spill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record/record.h"

// One record, or a key the list expects, and what decides its place: its
// file's key (the path's bytes in a record that has none), a listed key
// before the records of it, then which of a file's records is kept.
struct Entry {
  std::string_view key;
  bool listed = false;  // a key of --expect: no record
  bool ok = false;
  uint32_t file = 0;
  uint64_t line = 0;
  uint32_t shard = 0;  // of --expect-shards N: the record's shard, 1 to N; 0: none, or of another count
  std::string_view record;
};
// Encodes `entry` into `to` (emptied first).
void Encode(const Entry& entry, std::string& to);
// False when the sort's spill handed back bytes that are not an entry;
// `entry` views `held`.
bool Decode(std::string_view held, Entry& entry);
// Key order; for one file, the record kept first: an ok over any other,
// else the later file named, else the later line.
bool EntryBefore(std::string_view a, std::string_view b);

// A record's path and key (hashed), and the file it was read from, as the
// sort holds them: 21 bytes, in the order that brings one path's records
// together.
struct KeyedIn {
  KeyedPath keyed;
  uint32_t file = 0;
};
constexpr size_t kKeyedBytes = 2 * sizeof(uint64_t) + 1 + sizeof(uint32_t);
std::string_view Encode(const KeyedIn& in, char (&to)[kKeyedBytes]);
// False when the bytes are not such an entry.
bool Decode(std::string_view held, KeyedIn& in);
bool KeyedBefore(std::string_view x, std::string_view y);
