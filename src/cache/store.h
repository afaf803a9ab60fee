// The cache file's rows, for the cache's own rooms: kept (cache.cpp) and
// stored (store.cpp) apart.
#pragma once

#include <cstdio>
#include <string>

#include "cache/cache.h"

// Records are kept compressed (zstd, its fastest level): they repeat names,
// keys and messages, and the bytes SQLite need not write cost more than the
// compression does. Each context is made once a run: making one costs more
// than a small record's compression. Empty when compression fails.
std::string Compressed(CacheStore& cache, const std::string& text);
// False when `bytes` are not one whole compressed frame of a sane size.
bool Decompress(CacheStore& cache, const std::string& bytes, std::string& text);
// Stops using the cache for the rest of the run, with one line.
void Break(CacheStore& cache, const char* doing, FILE* err);
// Writes the pending rows in one transaction.
void Flush(CacheStore& cache, FILE* err);
// The stored row of `path` under this run's options, whole (its checksum
// holds): status, limits, file states and compressed record; false when
// there is none (a failure to read breaks the cache).
bool FindRow(CacheStore& cache, const std::string& path, PendingRecord& row, FILE* err);
// Adds a row to write; the pending rows are written once enough wait, or
// enough time has passed since the last write.
void AddRow(CacheStore& cache, PendingRecord row, FILE* err);
