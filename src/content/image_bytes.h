// What the image header readers share: an image's bytes, held in memory
// or further in its file, read a few at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "content/image.h"

// The first bytes of an image, and the open file they are the start of,
// if any, for the readers that walk a file's segments past them.
struct ImageBytes {
  std::string_view head;
  FILE* file = nullptr;
};

// Segments, chunks or blocks a reader walks at most before it gives up.
constexpr unsigned kMostImageSegments = 4096;

// Up to `size` bytes at `at`: from the head, or read from the file when
// past it; fewer at the end of the bytes or on a failed read.
std::string BytesAt(const ImageBytes& bytes, uint64_t at, size_t size);

// Numbers at `at` of `bytes`, which the caller has checked are long enough.
uint32_t Be16(std::string_view bytes, size_t at);
uint32_t Be32(std::string_view bytes, size_t at);
uint32_t Le16(std::string_view bytes, size_t at);
uint32_t Le32(std::string_view bytes, size_t at);

// False, with `why` set to "its <format> header cannot be read: <reason>".
bool Unreadable(const char* format, const std::string& reason, std::string& why);

// Whether `width` and `height` are within 1 and kMostPixelsAcross, and
// then they are the facts' pixels; false with why otherwise.
bool SoundPixels(long long width, long long height, ImageFacts& facts, std::string& why);

// The header readers of each format, from the first bytes on; each sets
// every fact or says why not.
bool ReadPng(const ImageBytes& bytes, ImageFacts& facts, std::string& why);
bool ReadJpeg(const ImageBytes& bytes, ImageFacts& facts, std::string& why);
bool ReadGif(const ImageBytes& bytes, ImageFacts& facts, std::string& why);
bool ReadPsd(const ImageBytes& bytes, ImageFacts& facts, std::string& why);
bool ReadDds(std::string_view bytes, ImageFacts& facts, std::string& why);
bool ReadKtx2(std::string_view bytes, ImageFacts& facts, std::string& why);
