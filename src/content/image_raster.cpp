// The headers of PNG, JPEG, GIF and PSD, read from their own fields: the
// size as the file states it, whatever it is, and the channels it stores.
// A transparency key (PNG's tRNS chunk, the first GIF frame's transparent
// index) counts as an alpha channel, as a loader makes one of it.
#include <algorithm>
#include <cstdint>

#include "content/image_bytes.h"

namespace {

// A GPU's bits a pixel for an 8-bit image whatever its channels: three are
// padded to four, and fewer are usually expanded.
constexpr unsigned kRasterBits = 32;

bool Done(ImageFacts& facts, uint32_t width, uint32_t height, std::string& why) {
  if (!SoundPixels(width, height, facts, why)) return false;
  facts.gpuBytes = GpuBytes(facts.width, facts.height, kRasterBits);
  return true;
}

// Whether a tRNS chunk comes before the PNG's first IDAT, walking chunks
// by their lengths from `at`; a file cut short among them has none.
bool PngHasTransparency(const ImageBytes& bytes, uint64_t at) {
  for (unsigned chunk = 0; chunk < kMostImageSegments; ++chunk) {
    const std::string head = BytesAt(bytes, at, 8);
    if (head.size() < 8 || Be32(head, 0) > 0x7fffffffu) return false;
    const std::string_view type = std::string_view(head).substr(4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    at += 12 + static_cast<uint64_t>(Be32(head, 0));
  }
  return false;
}

// Channels of each PNG colour type: grey, -, RGB, palette, grey and alpha, -, RGBA.
constexpr int kPngChannels[] = {1, 0, 3, 3, 2, 0, 4};

// Frame headers: SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
bool IsJpegFrame(unsigned code) { return code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc; }

// A frame header at `at`: precision, height, width, components.
bool ReadJpegFrame(const ImageBytes& bytes, uint64_t at, ImageFacts& facts, std::string& why) {
  const std::string frame = BytesAt(bytes, at, 6);
  if (frame.size() < 6) return Unreadable("jpeg", "it is cut short in its frame header", why);
  const unsigned components = static_cast<unsigned char>(frame[5]);
  if (components < 1 || components > 4)
    return Unreadable("jpeg", "its frame header gives " + std::to_string(components) + " components", why);
  facts.channels = static_cast<int>(components);  // 3 for YCbCr, 4 for CMYK or YCCK
  return Done(facts, Be16(frame, 3), Be16(frame, 1), why);
}

// Past the GIF's sub-blocks from `at` to their empty one; 0 when cut short
// or past `budget` blocks.
uint64_t SkipGifSubBlocks(const ImageBytes& bytes, uint64_t at, unsigned& budget) {
  for (; budget > 0; --budget) {
    const std::string size = BytesAt(bytes, at, 1);
    if (size.empty()) return 0;
    at += 1 + static_cast<unsigned char>(size[0]);
    if (size[0] == 0) return at;
  }
  return 0;
}

// Whether a graphic control extension before the GIF's first image sets
// the transparent index, walking its extensions from `at`.
bool GifHasTransparency(const ImageBytes& bytes, uint64_t at) {
  unsigned budget = kMostImageSegments;
  while (at != 0 && budget > 0) {
    const std::string block = BytesAt(bytes, at, 4);
    if (block.size() < 2 || block[0] != '\x21') return false;  // the first image, the trailer, or the end
    if (block[1] == '\xf9') return block.size() == 4 && (block[3] & 1) != 0;
    at = SkipGifSubBlocks(bytes, at + 2, budget);
  }
  return false;
}

}  // namespace

bool ReadPng(const ImageBytes& bytes, ImageFacts& facts, std::string& why) {
  facts.format = "png";
  // The signature, then IHDR: its length 13, its type, width, height, bit
  // depth and colour type.
  const std::string ihdr = BytesAt(bytes, 8, 18);
  if (ihdr.size() < 18) return Unreadable("png", "it is cut short before its IHDR chunk's end", why);
  if (Be32(ihdr, 0) != 13 || std::string_view(ihdr).substr(4, 4) != "IHDR")
    return Unreadable("png", "its first chunk is no IHDR of 13 bytes", why);
  const uint32_t width = Be32(ihdr, 8), height = Be32(ihdr, 12);
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
    return Unreadable("png", "its IHDR gives " + std::to_string(width) + " x " + std::to_string(height) + " pixels", why);
  const unsigned colourType = static_cast<unsigned char>(ihdr[17]);
  if (colourType >= sizeof kPngChannels / sizeof kPngChannels[0] || kPngChannels[colourType] == 0)
    return Unreadable("png", "its IHDR gives colour type " + std::to_string(colourType), why);
  facts.channels = kPngChannels[colourType];
  if ((colourType == 0 || colourType == 2 || colourType == 3) && PngHasTransparency(bytes, 33))
    facts.channels = colourType == 0 ? 2 : 4;
  return Done(facts, width, height, why);
}

bool ReadJpeg(const ImageBytes& bytes, ImageFacts& facts, std::string& why) {
  facts.format = "jpeg";
  uint64_t at = 2;  // past the start of image
  for (unsigned segment = 0; segment < kMostImageSegments; ++segment) {
    const std::string marker = BytesAt(bytes, at, 4);
    if (marker.size() < 2 || marker[0] != '\xff')
      return Unreadable("jpeg", "it has no marker at byte " + std::to_string(at), why);
    const unsigned code = static_cast<unsigned char>(marker[1]);
    if (code == 0xff || code == 0x01 || (code >= 0xd0 && code <= 0xd8)) {  // fill, or a marker alone
      at += code == 0xff ? 1 : 2;
      continue;
    }
    if (code == 0xd9 || code == 0xda) return Unreadable("jpeg", "it has no frame header before its scan", why);
    if (marker.size() < 4 || Be16(marker, 2) < 2)
      return Unreadable("jpeg", "it is cut short or lies in the segment at byte " + std::to_string(at), why);
    if (IsJpegFrame(code)) return ReadJpegFrame(bytes, at + 4, facts, why);
    at += 2 + static_cast<uint64_t>(Be16(marker, 2));
  }
  return Unreadable("jpeg", "it has no frame header in its first " + std::to_string(kMostImageSegments) + " segments", why);
}

bool ReadGif(const ImageBytes& bytes, ImageFacts& facts, std::string& why) {
  facts.format = "gif";
  // "GIF87a" or "GIF89a", the screen's width and height, and the flags
  // that say whether a global colour table of 2^(n+1) entries follows.
  const std::string screen = BytesAt(bytes, 0, 13);
  if (screen.size() < 13) return Unreadable("gif", "it is cut short in its screen descriptor", why);
  if (screen.compare(0, 6, "GIF87a") != 0 && screen.compare(0, 6, "GIF89a") != 0)
    return Unreadable("gif", "its version is neither 87a nor 89a", why);
  const unsigned flags = static_cast<unsigned char>(screen[10]);
  const uint64_t table = (flags & 0x80) != 0 ? 3u << ((flags & 7) + 1) : 0;
  facts.channels = GifHasTransparency(bytes, 13 + table) ? 4 : 3;
  return Done(facts, Le16(screen, 6), Le16(screen, 8), why);
}

bool ReadPsd(const ImageBytes& bytes, ImageFacts& facts, std::string& why) {
  facts.format = "psd";
  // "8BPS", version 1 (2 for the large document format), six reserved
  // bytes, channels, height, width, depth, colour mode.
  const std::string header = BytesAt(bytes, 0, 26);
  if (header.size() < 26) return Unreadable("psd", "it is cut short in its header", why);
  const uint32_t version = Be16(header, 4), channels = Be16(header, 12), depth = Be16(header, 22);
  if (version != 1 && version != 2) return Unreadable("psd", "its version is " + std::to_string(version), why);
  if (channels < 1 || channels > 56) return Unreadable("psd", "it gives " + std::to_string(channels) + " channels", why);
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32)
    return Unreadable("psd", "it gives " + std::to_string(depth) + " bits a channel", why);
  // Grey 1, RGB 3, CMYK 4, and any alpha channels after them: at most 4 count.
  facts.channels = static_cast<int>(std::min(channels, 4u));
  return Done(facts, Be32(header, 18), Be32(header, 14), why);
}
