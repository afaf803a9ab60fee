// What an image file is, from its header alone: never decoded.
#pragma once

#include <cstddef>
#include <string>

// An image's format ("png", "jpeg", "bmp", "tga", "gif", "psd", "hdr",
// "dds", "ktx2"), its pixels and channels, and an estimate of the memory
// a GPU gives it with its whole mip chain: width x height x bytes a pixel
// x 4/3, where a pixel takes 4 bytes uncompressed (three channels are
// padded to four), 16 for HDR's floats, and a block-compressed DDS or KTX2
// its format's bits (BC1 4 bits, other BCn 8; a supercompressed KTX2 as BC7,
// 8 bits).
struct ImageFacts {
  std::string format;
  int width = 0, height = 0, channels = 0;
  unsigned long long gpuBytes = 0;
};

// The estimate above for `width` x `height` pixels of `bitsPerPixel`.
unsigned long long GpuBytes(int width, int height, unsigned bitsPerPixel);

// From `bytes`, the first bytes of an image file (64 KiB are enough for
// every header read here); false, with `why`, when they are no image of a
// known format or its header is cut short or says nothing sound. `name`
// decides for TGA, which has no mark of its own.
bool ReadImageFacts(const std::string& bytes, const std::string& name, ImageFacts& facts, std::string& why);
// Pixels across past which an image's size is no data.
constexpr unsigned kMostPixelsAcross = 1u << 20;

// The first bytes of an image that are read for its facts.
constexpr size_t kImageHeaderBytes = 64 << 10;
// The same of a file, reading its first kImageHeaderBytes.
bool ReadImageFileFacts(const std::string& path, ImageFacts& facts, std::string& why);
