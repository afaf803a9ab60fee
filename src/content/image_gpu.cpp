// DDS and KTX2 headers: their formats' bits or blocks, and the memory of
// their mip chains, faces and layers as the header gives them.
#include <algorithm>
#include <cstdint>

#include "content/image_bytes.h"

namespace {

// A GPU format: `bits` for a block of `width` x `height` pixels, and the
// channels it stores.
struct Format {
  unsigned bits, width, height, channels;
};

// 24-bit and 48-bit formats are padded to 32 and 64 bits, as GPUs keep them.
constexpr Format kBc1{64, 4, 4, 3}, kBc1a{64, 4, 4, 4}, kBc2{128, 4, 4, 4}, kBc3{128, 4, 4, 4}, kBc4{64, 4, 4, 1},
    kBc5{128, 4, 4, 2}, kBc6h{128, 4, 4, 3}, kBc7{128, 4, 4, 4};
constexpr Format kR8{8, 1, 1, 1}, kRg8{16, 1, 1, 2}, kRgb8{32, 1, 1, 3}, kRgba8{32, 1, 1, 4}, kR16{16, 1, 1, 1},
    kRg16{32, 1, 1, 2}, kRgb16{64, 1, 1, 3}, kRgba16{64, 1, 1, 4}, kR32{32, 1, 1, 1}, kRg32{64, 1, 1, 2},
    kRgb32{96, 1, 1, 3}, kRgba32{128, 1, 1, 4}, k16Rgb{16, 1, 1, 3}, k16Rgba{16, 1, 1, 4}, k32Rgb{32, 1, 1, 3};

struct FormatRange {
  uint32_t first, last;
  Format format;
};

// DXGI_FORMAT numbers of a DDS's DX10 header.
constexpr FormatRange kDxgiFormats[] = {
    {1, 4, kRgba32},  {5, 8, kRgb32},   {9, 14, kRgba16}, {15, 18, kRg32},  {19, 22, kRg32},  // R32G8X24, D32S8
    {23, 25, kRgba8}, {26, 26, k32Rgb}, {27, 32, kRgba8}, {33, 38, kRg16},  {39, 43, kR32},
    {44, 47, kRg16},  // R24G8, D24S8: 32 bits, two channels
    {48, 52, kRg8},   {53, 59, kR16},   {60, 65, kR8},    {66, 66, {1, 1, 1, 1}},  // R1
    {67, 67, k32Rgb},  // R9G9B9E5
    {68, 69, {32, 2, 1, 3}},  // R8G8_B8G8, G8R8_G8B8: two pixels in 32 bits
    {70, 72, kBc1},   {73, 75, kBc2},   {76, 78, kBc3},   {79, 81, kBc4},   {82, 84, kBc5},
    {85, 85, k16Rgb}, {86, 86, k16Rgba}, {87, 87, kRgba8}, {88, 88, kRgb8}, {89, 91, kRgba8},
    {92, 93, kRgb8},  {94, 96, kBc6h},  {97, 99, kBc7},   {115, 115, k16Rgba},  // B4G4R4A4
};

// VkFormat numbers of a KTX2 header; 0, a format to transcode to on load
// (Basis Universal), is taken as BC7.
constexpr FormatRange kVkFormats[] = {
    {0, 0, kBc7},       {1, 1, {8, 1, 1, 2}}, {2, 3, k16Rgba},  {4, 5, k16Rgb},   {6, 8, k16Rgba},
    {9, 15, kR8},       {16, 22, kRg8},       {23, 36, kRgb8},  {37, 57, kRgba8}, {58, 69, kRgba8},  // A2R10G10B10
    {70, 76, kR16},     {77, 83, kRg16},      {84, 90, kRgb16}, {91, 97, kRgba16}, {98, 100, kR32},
    {101, 103, kRg32},  {104, 106, kRgb32},   {107, 109, kRgba32}, {110, 112, {64, 1, 1, 1}},
    {113, 115, {128, 1, 1, 2}}, {116, 118, {192, 1, 1, 3}}, {119, 121, {256, 1, 1, 4}},
    {122, 123, k32Rgb},  // B10G11R11, E5B9G9R9
    {124, 124, kR16},   {125, 126, kR32},     {127, 127, kR8},  {128, 128, kRg16}, {129, 129, kRg16},  // depth, stencil
    {130, 130, kRg32},  {131, 132, kBc1},     {133, 134, kBc1a}, {135, 136, kBc2},  {137, 138, kBc3},
    {139, 140, kBc4},   {141, 142, kBc5},     {143, 144, kBc6h}, {145, 146, kBc7},
    {147, 148, {64, 4, 4, 3}}, {149, 150, {64, 4, 4, 4}}, {151, 152, {128, 4, 4, 4}},  // ETC2 RGB, RGB A1, RGBA
    {153, 154, {64, 4, 4, 1}}, {155, 156, {128, 4, 4, 2}},                            // EAC R11, R11G11
};

// ASTC's block sizes, in the order of their VkFormat numbers.
constexpr unsigned kAstcBlocks[][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                       {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
constexpr uint32_t kAstcUnorm = 157, kAstcFloat = 1000066000;

bool FindFormat(const FormatRange* ranges, size_t count, uint32_t number, Format& format) {
  for (size_t i = 0; i < count; ++i)
    if (number >= ranges[i].first && number <= ranges[i].last) {
      format = ranges[i].format;
      return true;
    }
  return false;
}

bool VkFormat(uint32_t number, Format& format) {
  constexpr size_t kAstcCount = sizeof kAstcBlocks / sizeof kAstcBlocks[0];
  size_t astc = kAstcCount;
  if (number >= kAstcUnorm && number < kAstcUnorm + 2 * kAstcCount) astc = (number - kAstcUnorm) / 2;  // UNORM, SRGB
  if (number >= kAstcFloat && number < kAstcFloat + kAstcCount) astc = number - kAstcFloat;
  if (astc < kAstcCount) {
    format = {128, kAstcBlocks[astc][0], kAstcBlocks[astc][1], 4};
    return true;
  }
  return FindFormat(kVkFormats, sizeof kVkFormats / sizeof kVkFormats[0], number, format);
}

// What a header says of a texture's extent: its pixels, its mip levels (0
// when it gives none), faces and array layers.
struct Extent {
  uint32_t width, height, depth, levels, faces, layers;
};

bool Multiply(unsigned long long& value, unsigned long long by) { return !__builtin_mul_overflow(value, by, &value); }

// Bytes of the first level, or of every level the extent gives.
bool ChainBytes(const Extent& extent, const Format& format, unsigned long long& total) {
  total = 0;
  for (uint32_t level = 0; level < std::max(extent.levels, 1u); ++level) {
    const auto shrunk = [level](uint32_t size) { return std::max(size >> level, 1u); };
    unsigned long long bits = (shrunk(extent.width) + format.width - 1) / format.width;
    if (!Multiply(bits, (shrunk(extent.height) + format.height - 1) / format.height) ||
        !Multiply(bits, shrunk(extent.depth)) || !Multiply(bits, format.bits) ||
        __builtin_add_overflow(total, (bits + 7) / 8, &total))
      return false;
  }
  if (extent.levels == 0 && __builtin_add_overflow(total, total / 3, &total)) return false;
  return Multiply(total, extent.faces) && Multiply(total, extent.layers);
}

// Levels in a full chain down to one pixel.
uint32_t FullChain(const Extent& extent) {
  uint32_t largest = std::max({extent.width, extent.height, extent.depth}), levels = 1;
  for (; largest > 1; largest >>= 1) ++levels;
  return levels;
}

bool Finish(const char* format, const Extent& extent, const Format& texel, ImageFacts& facts, std::string& why) {
  facts.channels = static_cast<int>(texel.channels);
  if (!SoundPixels(extent.width, extent.height, facts, why)) return false;
  if (extent.depth > kMostPixelsAcross) return Unreadable(format, "it gives " + std::to_string(extent.depth) + " slices", why);
  if (extent.levels > FullChain(extent))
    return Unreadable(format, "it gives " + std::to_string(extent.levels) + " mip levels, more than its pixels have", why);
  if (extent.layers == 0 || extent.faces == 0 || extent.faces > 6)
    return Unreadable(format, "it gives " + std::to_string(extent.faces) + " faces and " +
                                  std::to_string(extent.layers) + " layers", why);
  if (!ChainBytes(extent, texel, facts.gpuBytes)) return Unreadable(format, "its bytes are past counting", why);
  return true;
}

// Legacy four-character codes, and the D3DFMT numbers some writers put there.
bool DdsFourCc(uint32_t code, Format& format) {
  const struct {
    uint32_t code;
    Format format;
  } codes[] = {
      {0x31545844, kBc1}, {0x32545844, kBc2}, {0x33545844, kBc2}, {0x34545844, kBc3}, {0x35545844, kBc3},  // DXT1-5
      {0x31495441, kBc4}, {0x55344342, kBc4}, {0x53344342, kBc4},   // ATI1, BC4U, BC4S
      {0x32495441, kBc5}, {0x55354342, kBc5}, {0x53354342, kBc5},   // ATI2, BC5U, BC5S
      {36, kRgba16},      {110, kRgba16},     {111, kR16},  {112, kRg16}, {113, kRgba16},  // A16B16G16R16, Q16W16V16U16, R16F, G16R16F, A16B16G16R16F
      {114, kR32},        {115, kRg32},       {116, kRgba32},  // R32F, G32R32F, A32B32G32R32F
  };
  for (const auto& known : codes)
    if (known.code == code) {
      format = known.format;
      return true;
    }
  return false;
}

// The pixel format at 76: a four-character code (DX10's own header after
// the first at 128), or bits a pixel and flags for RGB, alpha, luminance.
bool DdsFormat(std::string_view bytes, Format& format, std::string& why) {
  const uint32_t flags = Le32(bytes, 80), code = Le32(bytes, 84);
  if ((flags & 0x4) == 0) {
    const uint32_t bits = Le32(bytes, 88);
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64 && bits != 128)
      return Unreadable("DDS", "it gives " + std::to_string(bits) + " bits a pixel", why);
    const unsigned channels = (flags & 0x40) != 0 ? ((flags & 0x1) != 0 ? 4 : 3) : (flags & 0x1) != 0 ? 2 : 1;
    format = {bits == 24 ? 32 : bits, 1, 1, channels};
    return true;
  }
  if (code == 0x30315844) {  // DX10
    if (bytes.size() < 148) return Unreadable("DDS", "it is cut short in its DX10 header", why);
    if (FindFormat(kDxgiFormats, sizeof kDxgiFormats / sizeof kDxgiFormats[0], Le32(bytes, 128), format)) return true;
    return Unreadable("DDS", "its DXGI format " + std::to_string(Le32(bytes, 128)) + " is not one read here", why);
  }
  if (DdsFourCc(code, format)) return true;
  std::string text(bytes.substr(84, 4));
  for (char c : text)
    if (c < ' ' || c > '~') text = std::to_string(code);
  return Unreadable("DDS", "its four-character code '" + text + "' is not one read here", why);
}

// Levels when the flags say the count is there; faces of a cube map (the
// legacy header's face bits, DX10's cube flag); DX10's array layers.
Extent DdsExtent(std::string_view bytes) {
  const uint32_t flags = Le32(bytes, 8), caps2 = Le32(bytes, 112);
  const bool dx10 = (Le32(bytes, 80) & 0x4) != 0 && Le32(bytes, 84) == 0x30315844;
  const bool volume = (caps2 & 0x200000) != 0 || (dx10 && Le32(bytes, 132) == 4);
  Extent extent{Le32(bytes, 16), Le32(bytes, 12), volume ? std::max(Le32(bytes, 24), 1u) : 1,
                (flags & 0x20000) != 0 ? Le32(bytes, 28) : 0, 1, 1};
  if (dx10) {
    extent.faces = (Le32(bytes, 136) & 0x4) != 0 ? 6 : 1;
    extent.layers = Le32(bytes, 140);
  } else if ((caps2 & 0x200) != 0) {
    extent.faces = static_cast<uint32_t>(__builtin_popcount(caps2 & 0xfc00));
    if (extent.faces == 0) extent.faces = 6;
  }
  return extent;
}

}  // namespace

bool ReadDds(std::string_view bytes, ImageFacts& facts, std::string& why) {
  // "DDS ", then a 124-byte header: flags at 8, height at 12, width at 16,
  // depth at 24, mip levels at 28, the pixel format at 76, caps2 at 112.
  facts.format = "dds";
  if (bytes.size() < 128 || Le32(bytes, 4) != 124) {
    why = "its DDS header is cut short or not 124 bytes";
    return false;
  }
  Format format{};
  if (!DdsFormat(bytes, format, why)) return false;
  return Finish("DDS", DdsExtent(bytes), format, facts, why);
}

bool ReadKtx2(std::string_view bytes, ImageFacts& facts, std::string& why) {
  // The 12-byte mark, then the VkFormat at 12, width at 20, height at 24,
  // depth at 28, layers at 32, faces at 36, levels at 40.
  facts.format = "ktx2";
  if (bytes.size() < 48) {
    why = "its KTX2 header is cut short";
    return false;
  }
  Format format{};
  if (!VkFormat(Le32(bytes, 12), format))
    return Unreadable("KTX2", "its VkFormat " + std::to_string(Le32(bytes, 12)) + " is not one read here", why);
  // Height and depth 0 for a one- or two-dimensional texture, layers 0 for
  // no array, levels 0 for a chain the loader makes.
  const Extent extent{Le32(bytes, 20), std::max(Le32(bytes, 24), 1u), std::max(Le32(bytes, 28), 1u),
                      Le32(bytes, 40), Le32(bytes, 36), std::max(Le32(bytes, 32), 1u)};
  if (extent.faces != 1 && extent.faces != 6)
    return Unreadable("KTX2", "it gives " + std::to_string(extent.faces) + " faces", why);
  return Finish("KTX2", extent, format, facts, why);
}
