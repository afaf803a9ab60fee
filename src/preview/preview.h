// Previews: a picture of an imported scene, drawn by a small depth-buffer
// rasteriser of the tool's own (scene to pixels), then written as PNG
// through libpng (pixels to PNG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct aiScene;


// Opaque RGB pixels, row by row from the top.
struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint8_t> rgb;
};

// Why a picture shows nothing of the scene: a warning code and its text;
// empty when it shows the scene.
struct PreviewNote {
  std::string code;
  std::string message;
};

// png.cpp
// The bytes every PNG file begins with.
constexpr const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// render.cpp
// Every referenced mesh in world space, fitted to the world bounding box,
// seen from the fixed view (azimuth 45 degrees, elevation 30 degrees,
// orthographic, stood on the up axis the scene's metadata declares, else
// y up), depth-tested, lit by an ambient term and, in equal shares, a head
// light and a light from the sky, in its material's diffuse or base colour
// (no darker than luminance 96 before shading, so black shows its shape, and
// no lighter than 64 levels below the background, so white shows), lines 2 pixels wide and
// points 3, 4x supersampled, on a neutral background. A scene with nothing
// to draw, nothing that covers a pixel, a non-finite coordinate or an
// extreme size gives the plain background and a note. Drawing stops, with a note, once the faces
// have tested 128 times the canvas's samples: a picture's time is bounded
// by its size, not by the scene. Same scene, same bytes.
Picture RenderPreview(const aiScene& scene, unsigned size, PreviewNote& note);

// png.cpp
// RenderPreview then WritePng: false, with the reason in `error`, when the
// file cannot be written; `note` as RenderPreview gives it.
bool MakePreview(const aiScene& scene, unsigned size, const std::string& path, PreviewNote& note,
                 std::string& error);

