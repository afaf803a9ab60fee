// Paths and the files behind them: names, folders, links, and files made
// whole before they take a name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// 64-bit FNV-1a of the path's bytes: the same on every machine (shards,
// picture names).
uint64_t PathHash(std::string_view path);

// Whether `path` names a folder, through links.
bool IsFolder(const std::string& path);

// The canonical form of `path` (links followed), or empty when it does not
// resolve.
std::string CanonicalPath(const std::string& path);

// Whether `path` resolves to a file below `folder`, a canonical path: the
// test --confine puts every file the library and the record open to.
bool InsideFolder(const std::string& path, const std::string& folder);

// Whether `a` and `b` name one file: the same device and inode where both
// exist, else the same text.
bool SameFile(const std::string& a, const std::string& b);

// Whether the tool may write its own kind of file at `path`: nothing is
// there, an empty file, or a regular file that begins with `signature` (a
// picture or page it wrote before) - never a model, records or a log.
bool MayReplace(const std::string& path, const std::string& signature);

// A new temporary file in `path`'s folder, named `path`.tmp-XXXXXX, made
// by this call alone (never a file or link that was there), with the
// permissions a new `path` would get; renamed onto `path` when whole. Null
// with errno set when it cannot be made; `temporary` gets its name.
FILE* CreateTemporaryBeside(const std::string& path, std::string& temporary);
// Closes `file`, made by CreateTemporaryBeside as `temporary`, and renames
// it onto `path` when `error` (the first error in writing it) is 0 and it
// flushes, closes and renames without one; else removes it. The first
// error of all: 0 when the file is in place.
int PutInPlace(FILE* file, const std::string& temporary, const std::string& path, int error);

// The file name of the preview of the input `path` in a previews folder:
// the 64-bit FNV-1a hash of the path's bytes in 16 hex digits, ".png".
std::string PreviewFileName(uint64_t pathHash);

// The file name's extension in lower case, as the tool tells a file's
// format by it; empty when it has none.
std::string ExtensionOf(const std::string& path);
