// The batch cache: records kept with the state of every file their import
// read, served again while none of those files has changed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/store.h"

// The stored record of `path`, keyed `key`, when the files its import read
// are all as they were, as one line with "cached": true and this lookup's
// seconds; false on a miss (anything else than a sure match is one). When
// the lookup breaks the cache, hit or miss, `why` has the line that says
// so, for the caller to print; else it is left as it is.
bool ServeFromCache(CacheStore& cache, const std::string& path, const std::string& key, std::string& line,
                    std::string& status, std::string& why);
// Offers the cache a record that a worker made of `path`, keyed `key`,
// whose import began at `startedNs` (wall clock). Cheap: the run calls
// KeepOffered once its workers have their next files, so that they do not
// wait for it.
void OfferToCache(CacheStore& cache, const std::string& path, const std::string& key, const std::string& status,
                  std::string line, int64_t startedNs);
// Keeps each offered record whose status is one the cache keeps, whose
// picture (if asked for) was written and none of whose files changed since
// its import began. Written in batches. False, with the line in `why`,
// when the writing breaks the cache.
bool KeepOffered(CacheStore& cache, std::string& why);
// --cache FILE --cache-merge SOURCE...: folds the caches of other nodes
// (`sources`) into `file` (made when missing), in one transaction: a file's record is
// added where FILE has none, kept where both say the same of its files
// (their content, wherever each collection began), and dropped where they
// do not. A source that is not a cache of this tool and version refuses
// the merge with one line, and nothing is changed. The exit status.
int MergeCaches(const std::string& file, const std::vector<std::string>& sources, FILE* out, FILE* err);
// Keeps what was offered, writes what is pending and closes the cache;
// false, with the line in `why`, when that breaks the cache.
bool CloseCache(CacheStore& cache, std::string& why);
