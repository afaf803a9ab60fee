// Pixels to PNG through libpng, into a temporary file renamed into place.
#include <png.h>
#include <zlib.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "import.h"
#include "preview/preview.h"
#include "paths.h"

namespace {

// libpng reports errors by longjmp; the message is kept for the caller.
void OnPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  *error = message;
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Encodes into `file`; false with `error` set.
bool Encode(const Picture& picture, FILE* file, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // Pictures are mostly background and flat shades: fast settings lose
  // little size here (see the README).
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < picture.height; ++y)
    png_write_row(png, &picture.rgb[static_cast<size_t>(y) * picture.width * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes `picture` to `path` (through a temporary file in its folder, so a
// reader never sees half a picture); false with the reason in `error`.
bool WritePng(const Picture& picture, const std::string& path, std::string& error) {
  TemporaryFile temporary;
  if (!CreateTemporaryBeside(path, temporary)) {
    error = std::strerror(errno);
    return false;
  }
  const bool encoded = Encode(picture, temporary.file, error);
  const int written = PutInPlace(temporary, path, encoded ? 0 : EIO);  // Encode says why it did not
  if (encoded && written != 0) error = std::strerror(written);
  return written == 0;
}

}  // namespace

bool MakePreview(const aiScene& scene, unsigned size, const std::string& path, PreviewNote& note,
                 std::string& error) {
  return WritePng(RenderPreview(scene, size, note), path, error);
}

