// Buffered log output and exact two-decimal formatting of floats.
#include "report/log_writer.h"

// The exact rounding below relies on IEEE arithmetic in round-to-nearest;
// -ffast-math lets the compiler fold it away and print wrong numbers.
#if defined(__FAST_MATH__)
#error "log_writer.cpp must not be built with -ffast-math: its rounding would be wrong"
#endif

#include <cerrno>
#include <cmath>
#include <cstdarg>

namespace {

// Numbers below 10000 are looked up whole rather than taken apart digit by
// digit: the listing is mostly such numbers (normals, texture coordinates,
// coordinates below 100, the low half of every index).

struct NumberTable {
  uint64_t entry[10000];
};

// Each entry holds the four digits of its index, zero-padded, in its low
// bytes (first digit first in memory) and the count of leading zeros above.
constexpr NumberTable MakeDigitTable() {
  NumberTable table{};
  for (uint32_t v = 0; v < 10000; ++v) {
    const uint64_t zeros = v < 10 ? 3 : v < 100 ? 2 : v < 1000 ? 1 : 0;
    table.entry[v] = zeros << 32 | uint64_t{'0' + v / 1000} | uint64_t{'0' + v / 100 % 10} << 8 |
                     uint64_t{'0' + v / 10 % 10} << 16 | uint64_t{'0' + v % 10} << 24;
  }
  return table;
}

// Each entry holds "%.2f" of its index / 100 ("0.00" to "99.99") in its low
// bytes and the length of that text in the top byte.
constexpr NumberTable MakeHundredthsTable() {
  NumberTable table{};
  for (uint32_t h = 0; h < 10000; ++h) {
    const uint32_t whole = h / 100;
    const uint32_t digits[] = {whole / 10, whole % 10, 0, h / 10 % 10, h % 10};
    const unsigned first = whole < 10 ? 1 : 0;
    uint64_t text = 0;
    unsigned length = 0;
    for (unsigned i = first; i < 5; ++i, ++length) {
      const uint64_t c = i == 2 ? '.' : '0' + digits[i];
      text |= c << (8 * length);
    }
    table.entry[h] = text | uint64_t{length} << 56;
  }
  return table;
}

constexpr NumberTable kDigits = MakeDigitTable();
constexpr NumberTable kHundredths = MakeHundredthsTable();

constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334"
    "3536373839404142434445464748495051525354555657585960616263646566676869"
    "707172737475767778798081828384858687888990919293949596979899";

// `value` below 10000, without leading zeros; stores four bytes.
char* WriteShort(char* out, uint32_t value) {
  const uint64_t entry = kDigits.entry[value];
  const unsigned zeros = static_cast<unsigned>(entry >> 32);
  const uint32_t text = static_cast<uint32_t>(entry) >> (8 * zeros);
  std::memcpy(out, &text, sizeof text);
  return out + 4 - zeros;
}

// `value` below 10000 as exactly four digits.
char* WriteFourDigits(char* out, uint32_t value) {
  const uint32_t text = static_cast<uint32_t>(kDigits.entry[value]);
  std::memcpy(out, &text, sizeof text);
  return out + 4;
}

// |value| * 100 rounded to the nearest integer, ties to even, as the C
// library rounds an exact binary tie such as 0.125. The product of a float's
// 24-bit mantissa and 100 is exact in a double; adding and taking away 2^52
// then rounds it in the default rounding mode, which is ties to even (this
// file must not be built with -ffast-math, which would fold the two away).
uint32_t RoundHundredths(float value) {
  const double scaled = std::fabs(static_cast<double>(value)) * 100.0;  // below 2^31
  return static_cast<uint32_t>((scaled + 0x1p52) - 0x1p52);
}

}  // namespace

char* FormatUnsigned(char* out, uint64_t value) {
  if (value < 10000) return WriteShort(out, static_cast<uint32_t>(value));
  if (value < 100000000) {
    const uint32_t high = static_cast<uint32_t>(value) / 10000;
    out = WriteShort(out, high);
    return WriteFourDigits(out, static_cast<uint32_t>(value) - high * 10000);
  }
  // Eight low digits at a time until the rest is short.
  const uint64_t high = value / 100000000;
  out = FormatUnsigned(out, high);
  const uint32_t low = static_cast<uint32_t>(value - high * 100000000);
  out = WriteFourDigits(out, low / 10000);
  return WriteFourDigits(out, low % 10000);
}

char* FormatFixed2(char* out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t biased = (bits >> 23) & 0xff;
  const uint32_t fraction = bits & 0x7fffff;
  const int exponent = biased == 0 ? -149 : static_cast<int>(biased) - 150;
  // Integers of 2^63 and more need wider arithmetic than they are worth.
  if (biased != 0xff && exponent > 39)
    return out + std::snprintf(out, 48, "%.2f", static_cast<double>(value));

  *out = '-';
  out += bits >> 31;
  if (biased == 0xff) return CopyText(out, fraction ? "nan" : "inf", 3);

  if (exponent >= 0) {
    const uint64_t mantissa = fraction | 0x800000u;
    out = FormatUnsigned(out, mantissa << exponent);
    return CopyText(out, ".00");
  }
  const uint32_t hundredths = RoundHundredths(value);  // value is below 2^23
  if (hundredths < 10000) {
    const uint64_t entry = kHundredths.entry[hundredths];
    std::memcpy(out, &entry, sizeof entry);
    return out + (entry >> 56);
  }
  const uint32_t whole = hundredths / 100;
  out = FormatUnsigned(out, whole);
  *out = '.';
  std::memcpy(out + 1, kDigitPairs + 2 * (hundredths - 100 * whole), 2);
  return out + 3;
}

namespace {

// Keeps the reason of the first failure; a stream can fail without setting
// errno (a short fwrite on a stream already in error), which counts as EIO.
void NoteWriteFailure(LogWriter& writer, int reason) {
  if (writer.error == 0) writer.error = reason != 0 ? reason : EIO;
}

}  // namespace

void FlushLog(LogWriter& writer) {
  // glibc's fwrite can report a whole count for a write that failed, so the
  // stream's error flag is asked as well.
  if (writer.file != nullptr && writer.error == 0 && writer.used != 0) {
    errno = 0;
    if (std::fwrite(writer.data, 1, writer.used, writer.file) != writer.used ||
        std::ferror(writer.file) != 0)
      NoteWriteFailure(writer, errno);
  }
  writer.used = 0;
}

void WriteFormat(LogWriter& writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const size_t room = LogWriter::kCapacity - writer.used;
  const int length = std::vsnprintf(writer.data + writer.used, room, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < room) {
    writer.used += static_cast<size_t>(length);
  } else if (length >= 0) {
    // Did not fit behind what is buffered: write that out first, then the
    // text straight to the file (it may be longer than the whole buffer).
    FlushLog(writer);
    errno = 0;
    if (writer.file != nullptr && writer.error == 0 &&
        (std::vfprintf(writer.file, format, again) < 0 || std::ferror(writer.file) != 0))
      NoteWriteFailure(writer, errno);
  }
  va_end(again);
}
