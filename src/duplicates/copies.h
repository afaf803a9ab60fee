// A file as its record tells its copies: the hashes of its bytes, its set
// of files and its shape, and the bytes each kind of copy counts; for
// --duplicates and the page's duplicate groups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "record/record.h"

// The kinds of sameness, in the order a tie in waste lists them: the
// model's bytes (content.model_hash), its set of files (set_hash), its
// shape (geometry).
constexpr const char* kDuplicateKinds[] = {"bytes", "files", "geometry"};
constexpr size_t kDuplicateKindCount = 3;

// One file as its record tells it (about 150 bytes).
struct DuplicateCopy {
  using Hash = std::array<uint8_t, 16>;
  std::string path;  // its exact bytes
  long long modelBytes = 0;
  long long setBytes = 0;  // every file found
  std::array<Hash, kDuplicateKindCount> hashes{};
  std::array<bool, kDuplicateKindCount> has{};
};
DuplicateCopy DuplicateCopyOf(const Json& record);
// The hash as the record gives it: 32 hex digits.
std::string DuplicateHashText(const DuplicateCopy::Hash& hash);
