// What an image file is, from its header alone: never decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// An image's format ("png", "jpeg", "bmp", "tga", "gif", "psd", "hdr",
// "dds", "ktx2"), its pixels, the channels the file stores, and the memory
// a GPU gives it. For DDS and KTX2 that is its format's bits or block
// size, level by level down the mip chain the header gives (a third more
// than the first level when it gives none), times faces and layers; for
// the others, whose format a renderer chooses, width x height x 4 bytes
// (16 for HDR's floats) and a third more for the mips.
struct ImageFacts {
  std::string format;
  int width = 0, height = 0, channels = 0;
  unsigned long long gpuBytes = 0;
};

// The estimate above for `width` x `height` pixels of `bitsPerPixel`.
unsigned long long GpuBytes(int width, int height, unsigned bitsPerPixel);

// From `bytes`, an image file or its first bytes (kImageHeaderBytes are
// enough for every header but a JPEG's or PNG's after long metadata);
// false, with `why`, when they are no image of a known format or its
// header is cut short or says nothing sound. `name` decides for TGA,
// which has no mark of its own.
bool ReadImageFacts(std::string_view bytes, const std::string& name, ImageFacts& facts, std::string& why);
// Pixels across past which an image's size is no data.
constexpr unsigned kMostPixelsAcross = 1u << 20;

// The first bytes of an image that are read for its facts at once.
constexpr size_t kImageHeaderBytes = 64 << 10;
// The same of a file, reading its first kImageHeaderBytes and, for a JPEG
// or PNG, a few bytes of each segment or chunk after them, a bounded
// number of them.
bool ReadImageFileFacts(const std::string& path, ImageFacts& facts, std::string& why);
