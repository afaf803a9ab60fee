// Image headers: which format a file is, stb_image's header reader for
// BMP, TGA and HDR, and the bytes the other readers walk.
#include "content/image.h"

#include <stb/stb_image.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "content/image_bytes.h"

namespace {

// The size is compared first, so bytes shorter than the mark are never read past their end.
bool StartsWith(std::string_view bytes, const char* mark, size_t size) {
  return bytes.size() >= size && std::memcmp(bytes.data(), mark, size) == 0;
}

// The formats with a reader of their own, by their marks.
bool ReadByMark(const ImageBytes& bytes, ImageFacts& facts, std::string& why, bool& known) {
  // Tells two failures apart: false with `known` set means the mark matched but the reader refused
  // the header, and ReadImage then stops with that reader's `why` instead of trying stb.
  known = true;
  const std::string_view head = bytes.head;
  if (StartsWith(head, "DDS ", 4)) return ReadDds(head, facts, why);
  if (StartsWith(head, "\xabKTX 20\xbb\r\n\x1a\n", 12)) return ReadKtx2(head, facts, why);
  if (StartsWith(head, "\x89PNG\r\n\x1a\n", 8)) return ReadPng(bytes, facts, why);
  if (StartsWith(head, "\xff\xd8", 2)) return ReadJpeg(bytes, facts, why);
  if (StartsWith(head, "GIF8", 4)) return ReadGif(bytes, facts, why);
  if (StartsWith(head, "8BPS", 4)) return ReadPsd(bytes, facts, why);
  known = false;
  return false;
}

// Marks come before the name, so a BMP called "x.tga" is still "bmp"; null when neither decides.
const char* StbFormat(std::string_view bytes, const std::string& name) {
  if (StartsWith(bytes, "BM", 2)) return "bmp";
  if (StartsWith(bytes, "#?RADIANCE", 10) || StartsWith(bytes, "#?RGBE", 6)) return "hdr";
  // No dot gives an empty extension. A dot in a folder does no harm: "v1.2/wood" gives "2/wood",
  // which matches nothing.
  std::string extension = name.substr(name.find_last_of('.') == std::string::npos ? name.size() : name.find_last_of('.') + 1);
  // Through unsigned char, since tolower is undefined for negative values other than EOF.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "tga" ? "tga" : nullptr;
}

bool ReadByStb(std::string_view bytes, const char* format, ImageFacts& facts, std::string& why) {
  facts.format = format;
  // stb takes the length as an int, so a longer buffer is cut to INT_MAX, not wrapped to a
  // negative number.
  const int size = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), size, &facts.width, &facts.height,
                            &facts.channels) == 0)
    return Unreadable(format, stbi_failure_reason(), why);
  // A BMP stored top-down gives its height negative; stb passes it on.
  const long long height = facts.format == "bmp" ? std::llabs(facts.height) : facts.height;
  // Must come before GpuBytes: it stores the positive height in the facts, so a BMP's -256 is
  // counted as 256.
  if (!SoundPixels(facts.width, height, facts, why)) return false;
  facts.gpuBytes = GpuBytes(facts.width, facts.height, facts.format == "hdr" ? 128 : 32);
  return true;
}

// The facts are cleared first, so nothing of an earlier image remains; after a failure they may
// still hold the format.
bool ReadImage(const ImageBytes& bytes, const std::string& name, ImageFacts& facts, std::string& why) {
  facts = ImageFacts{};
  bool known = false;
  const bool read = ReadByMark(bytes, facts, why, known);
  if (known) return read;
  const char* format = StbFormat(bytes.head, name);
  if (format == nullptr) {
    why = "it is no image of a format read here";
    return false;
  }
  return ReadByStb(bytes.head, format, facts, why);
}

}  // namespace

std::string BytesAt(const ImageBytes& bytes, uint64_t at, size_t size) {
  // Written as a subtraction because `at + size` could wrap; the first test keeps the subtraction
  // from wrapping too. A range that crosses the head's end is read whole from the file: 10 bytes
  // at 65,530 of a 65,536-byte head come from there.
  if (at < bytes.head.size() && size <= bytes.head.size() - at) return std::string(bytes.head.substr(at, size));
  if (bytes.file == nullptr) return at < bytes.head.size() ? std::string(bytes.head.substr(at)) : std::string();
  std::string read(size, '\0');
  // The seek is from the file's start, so calls may come in any order. Offsets past INT64_MAX
  // would turn negative as off_t.
  if (at > static_cast<uint64_t>(INT64_MAX) || fseeko(bytes.file, static_cast<off_t>(at), SEEK_SET) != 0) return {};
  // Cut to what was really read, so a caller must check the length before taking numbers from it.
  read.resize(std::fread(read.data(), 1, size, bytes.file));
  return read;
}

// The casts keep a byte of 0x80 or more from being sign-extended where char is signed. Bytes 12 34
// (hex) give 0x1234 here and 0x3412 in Le16.
uint32_t Be16(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
}

uint32_t Be32(std::string_view bytes, size_t at) { return Be16(bytes, at) << 16 | Be16(bytes, at + 2); }

uint32_t Le16(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1]) << 8 | static_cast<unsigned char>(bytes[at]));
}

uint32_t Le32(std::string_view bytes, size_t at) { return Le16(bytes, at + 2) << 16 | Le16(bytes, at); }

// Returns false so that a reader can refuse a header and give the reason in one return statement.
bool Unreadable(const char* format, const std::string& reason, std::string& why) {
  why = std::string("its ") + format + " header cannot be read: " + reason;
  return false;
}

// Takes long long so that unsigned 32-bit header fields arrive unchanged and are tested before
// they are narrowed to int. On failure the facts' pixels are left as they were.
bool SoundPixels(long long width, long long height, ImageFacts& facts, std::string& why) {
  if (width < 1 || height < 1 || width > kMostPixelsAcross || height > kMostPixelsAcross) {
    why = "its header gives " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return false;
  }
  facts.width = static_cast<int>(width);
  facts.height = static_cast<int>(height);
  return true;
}

// Width x height x bits a pixel / 8, and a third more for the mip chain.
unsigned long long GpuBytes(int width, int height, unsigned bitsPerPixel) {
  // Widened before multiplying, as the product can pass an int: at 2^20 pixels each way and 128
  // bits, it is 2^47 bytes.
  const unsigned long long level = static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) *
                                   bitsPerPixel / 8;
  // 256 x 256 at 32 bits is 262,144 bytes, and 349,525 with the mips.
  return level + level / 3;
}

bool ReadImageFacts(std::string_view bytes, const std::string& name, ImageFacts& facts, std::string& why) {
  // With no file, BytesAt gives nothing past the end of `bytes`.
  return ReadImage(ImageBytes{bytes, nullptr}, name, facts, why);
}

bool ReadImageFileFacts(const std::string& path, ImageFacts& facts, std::string& why) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  std::string head(kImageHeaderBytes, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file));
  // A short read alone is no failure, as small files end early; only the stream's error flag tells
  // the two apart.
  if (std::ferror(file) != 0) {
    // Taken before fclose, which may change errno.
    why = std::strerror(errno);
    std::fclose(file);
    return false;
  }
  // `head` is only viewed and the file only borrowed, so both must last until ReadImage returns.
  // The path serves as the name, for TGA's extension.
  const bool read = ReadImage(ImageBytes{head, file}, path, facts, why);
  std::fclose(file);
  return read;
}
