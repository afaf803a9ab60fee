// Buffered log output and exact two-decimal formatting of floats.
#include "log_writer.h"

#include <cmath>
#include <cstdarg>

namespace {

constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334"
    "3536373839404142434445464748495051525354555657585960616263646566676869"
    "707172737475767778798081828384858687888990919293949596979899";

char* WriteTwoDigits(char* out, uint32_t value) {
  std::memcpy(out, kDigitPairs + 2 * value, 2);
  return out + 2;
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

unsigned CountDigits(uint32_t value) {
  if (value < 100) return value < 10 ? 1 : 2;
  if (value < 10000) return value < 1000 ? 3 : 4;
  if (value < 1000000) return value < 100000 ? 5 : 6;
  if (value < 100000000) return value < 10000000 ? 7 : 8;
  return value < 1000000000 ? 9 : 10;
}

char* FormatUnsigned32(char* out, uint32_t value) {
  char* const end = out + CountDigits(value);
  char* p = end;
  while (value >= 100) {
    p -= 2;
    WriteTwoDigits(p, value % 100);
    value /= 100;
  }
  if (value >= 10)
    WriteTwoDigits(p - 2, value);
  else
    p[-1] = static_cast<char>('0' + value);
  return end;
}

}  // namespace

// Digits are written from the end backwards, two at a time, straight into
// place: this is the hot path of the log listing.
char* FormatUnsigned(char* out, uint64_t value) {
  if (value <= UINT32_MAX) return FormatUnsigned32(out, static_cast<uint32_t>(value));
  // Eight low digits at a time until the rest fits 32 bits.
  const uint64_t high = value / 100000000;
  out = FormatUnsigned(out, high);
  uint32_t low = static_cast<uint32_t>(value - high * 100000000);
  for (char* p = out + 8; p != out; low /= 100) {
    p -= 2;
    WriteTwoDigits(p, low % 100);
  }
  return out + 8;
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

  const uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000u);
  if (exponent >= 0) {
    out = FormatUnsigned(out, mantissa << exponent);
    return CopyText(out, ".00");
  }
  const uint32_t hundredths = RoundHundredths(value);  // value is below 2^23
  const uint32_t whole = hundredths / 100;
  if (whole < 100) {
    // One or two digits without a branch: a one-digit number starts one byte
    // into its pair, and the byte after it is overwritten by the point.
    const unsigned oneDigit = whole < 10;
    std::memcpy(out, kDigitPairs + 2 * whole + oneDigit, 2);
    out += 2 - oneDigit;
  } else {
    out = FormatUnsigned32(out, whole);
  }
  *out++ = '.';
  return WriteTwoDigits(out, hundredths % 100);
}

void FlushLog(LogWriter& writer) {
  // glibc's fwrite can report a whole count for a write that failed, so the
  // stream's error flag is asked as well.
  if (!writer.failed && writer.used != 0 &&
      (std::fwrite(writer.data, 1, writer.used, writer.file) != writer.used ||
       std::ferror(writer.file) != 0))
    writer.failed = true;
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
    if (!writer.failed &&
        (std::vfprintf(writer.file, format, again) < 0 || std::ferror(writer.file) != 0))
      writer.failed = true;
  }
  va_end(again);
}
