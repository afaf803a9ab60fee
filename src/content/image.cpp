// Image headers: stb_image's header reader for the common formats, and the
// few fixed fields of DDS and KTX2, which it does not read.
#include "content/image.h"

#include <stb/stb_image.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

bool StartsWith(const std::string& bytes, const char* mark, size_t size) {
  return bytes.size() >= size && std::memcmp(bytes.data(), mark, size) == 0;
}

bool Sound(ImageFacts& facts, std::string& why) {
  if (facts.width > 0 && facts.height > 0 && static_cast<unsigned>(facts.width) <= kMostPixelsAcross &&
      static_cast<unsigned>(facts.height) <= kMostPixelsAcross) return true;
  why = "its header gives " + std::to_string(facts.width) + " x " + std::to_string(facts.height) + " pixels";
  return false;
}

bool ReadDds(const std::string& bytes, ImageFacts& facts, std::string& why) {
  // "DDS ", then a 124-byte header: height at 12, width at 16, the pixel
  // format's flags at 80, its four-character code at 84 and its bits a
  // pixel at 88.
  if (bytes.size() < 128 || Le32(bytes, 4) != 124) {
    why = "its DDS header is cut short or not 124 bytes";
    return false;
  }
  facts.format = "dds";
  facts.height = static_cast<int>(Le32(bytes, 12));
  facts.width = static_cast<int>(Le32(bytes, 16));
  const uint32_t flags = Le32(bytes, 80);
  const std::string code = bytes.substr(84, 4);
  unsigned bits = Le32(bytes, 88);
  if ((flags & 0x4) != 0) {  // a four-character code: block-compressed, or DX10's own header
    bits = code == "DXT1" || code == "ATI1" || code == "BC4U" ? 4 : 8;
    facts.channels = code == "DXT1" ? 3 : code == "ATI1" || code == "BC4U" ? 1 : code == "ATI2" || code == "BC5U" ? 2 : 4;
  } else {
    facts.channels = (flags & 0x40) != 0 ? ((flags & 0x1) != 0 ? 4 : 3) : (flags & 0x1) != 0 ? 2 : 1;
  }
  if (bits == 0 || bits > 128) {
    why = "its DDS header gives " + std::to_string(bits) + " bits a pixel";
    return false;
  }
  if (!Sound(facts, why)) return false;
  facts.gpuBytes = GpuBytes(facts.width, facts.height, bits);
  return true;
}

bool ReadKtx2(const std::string& bytes, ImageFacts& facts, std::string& why) {
  // The 12-byte mark, then the Vulkan format at 12, width at 20, height at
  // 24, and the supercompression scheme at 44.
  if (bytes.size() < 48) {
    why = "its KTX2 header is cut short";
    return false;
  }
  facts.format = "ktx2";
  const uint32_t vkFormat = Le32(bytes, 12);
  facts.width = static_cast<int>(Le32(bytes, 20));
  facts.height = static_cast<int>(Le32(bytes, 24));
  if (facts.height == 0) facts.height = 1;  // a one-dimensional texture
  // Unknown (0, as Basis Universal writes) is transcoded on load, here
  // taken as BC7; the block-compressed BCn formats (131 to 146) are 4 bits
  // (BC1, BC4) or 8; anything else as four 8-bit channels.
  unsigned bits = 32;
  if (vkFormat == 0) {
    bits = 8;
  } else if (vkFormat >= 131 && vkFormat <= 146) {
    bits = vkFormat <= 134 || vkFormat == 139 || vkFormat == 140 ? 4 : 8;  // BC1 and BC4: 4 bits
  }
  facts.channels = 4;
  if (!Sound(facts, why)) return false;
  facts.gpuBytes = GpuBytes(facts.width, facts.height, bits);
  return true;
}

const char* StbFormat(const std::string& bytes, const std::string& name) {
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) return "png";
  if (StartsWith(bytes, "\xff\xd8\xff", 3)) return "jpeg";
  if (StartsWith(bytes, "BM", 2)) return "bmp";
  if (StartsWith(bytes, "GIF8", 4)) return "gif";
  if (StartsWith(bytes, "8BPS", 4)) return "psd";
  if (StartsWith(bytes, "#?RADIANCE", 10) || StartsWith(bytes, "#?RGBE", 6)) return "hdr";
  std::string extension = name.substr(name.find_last_of('.') == std::string::npos ? name.size() : name.find_last_of('.') + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "tga" ? "tga" : nullptr;
}

}  // namespace

// Width x height x bits a pixel / 8, and a third more for the mip chain.
unsigned long long GpuBytes(int width, int height, unsigned bitsPerPixel) {
  const unsigned long long level = static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) *
                                   bitsPerPixel / 8;
  return level + level / 3;
}

bool ReadImageFacts(const std::string& bytes, const std::string& name, ImageFacts& facts, std::string& why) {
  facts = ImageFacts{};
  if (StartsWith(bytes, "DDS ", 4)) return ReadDds(bytes, facts, why);
  if (StartsWith(bytes, "\xabKTX 20\xbb\r\n\x1a\n", 12)) return ReadKtx2(bytes, facts, why);
  const char* format = StbFormat(bytes, name);
  if (format == nullptr) {
    why = "it is no image of a format read here";
    return false;
  }
  facts.format = format;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                            &facts.width, &facts.height, &facts.channels) == 0) {
    why = std::string("its ") + format + " header cannot be read: " + stbi_failure_reason();
    return false;
  }
  if (!Sound(facts, why)) return false;
  facts.gpuBytes = GpuBytes(facts.width, facts.height, facts.format == "hdr" ? 128 : 32);
  return true;
}

bool ReadImageFileFacts(const std::string& path, ImageFacts& facts, std::string& why) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  std::string bytes(kImageHeaderBytes, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  std::fclose(file);
  return ReadImageFacts(bytes, path, facts, why);
}
