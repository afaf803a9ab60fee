// Buffered writer for the log listing and exact number formatting for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

// Collects output in a fixed buffer and hands it to `file` in large blocks;
// with a null `file` it drops everything (a run without a listing).
// The buffer is never grown: a listing of any size streams through it.
// After a failed write, further output is dropped; the reason of that first
// failure is kept in `error`, since errno is long overwritten by the time the
// owner of `file` reports it.
struct LogWriter {
  static constexpr size_t kCapacity = 1 << 20;
  // Room that one vertex line can take at most, so a line is formatted
  // straight into the buffer without bounds checks.
  static constexpr size_t kLineRoom = 1024;

  FILE* file;
  size_t used = 0;
  int error = 0;  // errno of the first failed write; 0 while none failed
  std::unique_ptr<char[]> storage{new char[kCapacity]};
  char* const data = storage.get();

  explicit LogWriter(FILE* f) : file(f) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
};

// Writes out what the buffer holds.
void FlushLog(LogWriter& writer);

// The number formatters store whole words: besides the text, they may
// overwrite up to this many bytes after the end they return.
constexpr size_t kFormatSlack = 8;

// printf("%.2f") of `value` widened to double, byte for byte: sign of
// negative zero and of small negatives, ties to even, nan/-nan/inf/-inf.
// Writes at most 48 bytes at `out`; returns the end of the text.
char* FormatFixed2(char* out, float value);

// Decimal digits of `value`; at most 20 of them. Returns the end.
char* FormatUnsigned(char* out, uint64_t value);

// printf-style text into the buffer, for the rare lines that are not part of
// the per-vertex listing.
void WriteFormat(LogWriter& writer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Makes sure `room` bytes are free and returns where to write them.
inline char* ReserveLog(LogWriter& writer, size_t room) {
  if (LogWriter::kCapacity - writer.used < room) FlushLog(writer);
  return writer.data + writer.used;
}

inline void CommitLog(LogWriter& writer, char* end) {
  writer.used = static_cast<size_t>(end - writer.data);
}

inline char* CopyText(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

template <size_t N>
inline char* CopyText(char* out, const char (&literal)[N]) {
  return CopyText(out, literal, N - 1);
}
