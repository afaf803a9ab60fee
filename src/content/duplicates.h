// Copies in a collection: files whose records say they hold the same
// bytes, the same set of files, or the same shape.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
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

// Two or more copies of one kind and hash; `copies` index the list the
// groups were made of, in path order. Its waste is the bytes of all its
// copies but the smallest: the model's bytes for "bytes", the set's
// (every file found) for the others.
struct DuplicateGroup {
  size_t kind;
  DuplicateCopy::Hash hash;
  std::vector<size_t> copies;
  unsigned long long wasted = 0;
};
// Every group, the most bytes wasted first.
std::vector<DuplicateGroup> DuplicateGroups(const std::vector<DuplicateCopy>& copies);
// The hash as the record gives it: 32 hex digits.
std::string DuplicateHashText(const DuplicateCopy::Hash& hash);
// The bytes a copy counts in a group of `kind`.
long long DuplicateBytes(const DuplicateCopy& copy, size_t kind);

// --duplicates: reads the record files `options.mergeInputs` (one record a
// file by its key and path, an ok over any other, else the later) and
// writes every group, the one that wastes the most bytes first: NDJSON,
// one group a line, or text with --format text; in bounded memory, what
// outgrows it spilled in SpillFolder(). A file that is not records, or a
// spill that fails, refuses the whole run with one line; nothing is
// written then. The exit status.
int RunDuplicates(const Options& options, FILE* out, FILE* err);
