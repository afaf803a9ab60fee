// Paths and the files behind them: names, folders, links, and files made
// whole before they take a name.
#pragma once

#include <sys/types.h>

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
// exist, else the same place to be made (the same name in the same folder).
bool SameFile(const std::string& a, const std::string& b);

// Whether the tool may write its own kind of file at `path`: nothing is
// there, an empty file, or a regular file that begins with `signature` (a
// picture or page it wrote before) - never a model, records or a log.
bool MayReplace(const std::string& path, const std::string& signature);

// A temporary file beside the file it is to become, made by
// CreateTemporaryBeside. PutInPlace renames it onto its path or removes
// it; one that leaves scope before (an exception such as std::bad_alloc
// on its way to main) is closed and removed then, so that none is left.
struct TemporaryFile {
  FILE* file = nullptr;
  std::string name;  // empty once put in place or removed
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
};

// Removes every temporary file CreateTemporaryBeside made that is not yet
// in place or removed, and cuts back the file CutBackAtUncaughtEnd names:
// for the end on an exception nothing caught, where no destructor runs.
// Allocates nothing.
void UndoUnfinishedOutputs();
// The descriptor `fd` of a file being written in place (standard output
// to a file) is cut back to `size` bytes by UndoUnfinishedOutputs; -1: none.
void CutBackAtUncaughtEnd(int fd, off_t size);

// Makes `temporary` a new file in `path`'s folder, named `path`.tmp-XXXXXX,
// made by this call alone (never a file or link that was there), with the
// permissions a new `path` would get. False with errno set when it cannot
// be made.
bool CreateTemporaryBeside(const std::string& path, TemporaryFile& temporary);
// Closes `temporary` and renames it onto `path` when `error` (the first
// error in writing it) is 0 and it flushes, closes and renames without
// one; else removes it. The first error of all: 0 when the file is in
// place.
int PutInPlace(TemporaryFile& temporary, const std::string& path, int error);

// The folder for spills (a run's data too big to hold): $TMPDIR when it is
// set and not empty, else /tmp.
std::string SpillFolder();
// A new file for a spill in SpillFolder(), open for reading and writing,
// with no name (gone when it is closed, however the run ends). nullptr
// with errno set when none can be made there.
FILE* OpenSpill();

// `text` (a name from a model, a path, a list) as it may be shown on a
// terminal: control characters (C0, DEL and C1) and bytes that are not
// UTF-8 as \xHH (C1 as \u0080 to \u009f), a backslash as \\, so that no
// name moves the cursor, sets a title or hides what follows it.
std::string TerminalText(const std::string& text);
// "1 file", "2 files": a count and its noun, `one` or `many` as the count
// says, for the console's messages.
std::string CountText(unsigned long long count, const char* one, const char* many);

// The file name of the preview of the input `path` in a previews folder:
// the 64-bit FNV-1a hash of the path's bytes in 16 hex digits, ".png".
std::string PreviewFileName(uint64_t pathHash);

// The file name's extension in lower case, as the tool tells a file's
// format by it; empty when it has none.
std::string ExtensionOf(const std::string& path);
