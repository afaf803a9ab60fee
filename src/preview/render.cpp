// Scene to pixels: a depth-buffer rasteriser for previews. Everything is
// computed in the same order every time, so a scene gives the same pixels.
#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>

#include "preview/preview.h"

namespace {

constexpr unsigned kSamples = 2;  // per axis: four samples a pixel
constexpr double kExtreme = 1e15;  // beyond this, float positions no longer place pixels
constexpr float kBackground = 240.0f / 255.0f;  // a neutral light grey
// No drawn colour is lighter than this luminance (of 255): a white
// material stands 64 levels below the background.
constexpr double kLightest = 176;
constexpr float kAmbient = 0.3f;
constexpr double kHeadShare = 0.5;  // of the light that is not ambient: the rest falls from the sky
// No material is drawn darker than this luminance (of 255) before shading:
// a black model shows its shape, not a silhouette.
constexpr double kDarkest = 96;
constexpr float kDefaultGrey = 0.7f;
constexpr double kFill = 0.45;  // of the picture's side, for the scene's bounding sphere's radius
// Half the width of a line and of a point, in samples: 2 and 3 pixels.
constexpr int kLineRadius = kSamples, kPointRadius = 3;
constexpr double kLineBias = 1e-3;  // lines and points sit this much of the radius in front
// The samples a picture may test, as layers of the whole canvas: far more
// than any ordinary scene needs, and a bound on the time a scene of huge
// overlapping faces can take (a few tenths of a second at the default size).
constexpr unsigned kLayers = 128;

struct Vec {
  double x, y, z;
};

Vec Sub(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double Dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Cross(const Vec& a, const Vec& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

struct Colour {
  float r, g, b;
};

// `colour` made dark enough to show on the background: a colour lighter
// than kLightest is scaled down to it, hue kept; others are kept as they are.
uint32_t Visible(uint32_t colour) {
  const double r = colour & 0xff, g = (colour >> 8) & 0xff, b = (colour >> 16) & 0xff;
  const double luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  if (luminance <= kLightest) return colour;
  const double scale = kLightest / luminance;
  return static_cast<uint32_t>(r * scale + 0.5) | static_cast<uint32_t>(g * scale + 0.5) << 8 |
         static_cast<uint32_t>(b * scale + 0.5) << 16;
}

// `colour` made light enough to show its shading: a colour darker than
// kDarkest has the difference added to each channel (so the luminance is
// kDarkest, a grey for black); others are kept as they are.
uint32_t Shadable(uint32_t colour) {
  const double r = colour & 0xff, g = (colour >> 8) & 0xff, b = (colour >> 16) & 0xff;
  const double luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  if (luminance >= kDarkest) return colour;
  const double lift = kDarkest - luminance;
  const auto channel = [lift](double c) { return static_cast<uint32_t>(std::min(255.0, c + lift) + 0.5); };
  return channel(r) | channel(g) << 8 | channel(b) << 16;
}

uint8_t Byte(float value) { return static_cast<uint8_t>(std::clamp(value, 0.0f, 1.0f) * 255 + 0.5f); }
uint32_t Pack(const Colour& c) {
  return static_cast<uint32_t>(Byte(c.r)) | static_cast<uint32_t>(Byte(c.g)) << 8 | static_cast<uint32_t>(Byte(c.b)) << 16;
}

// One mesh as drawn: the node's transform to world space and its colour.
struct Instance {
  const aiMesh* mesh;
  aiMatrix4x4 transform;
  uint32_t colour;  // 0x00bbggrr
};

// The eye's direction (towards the viewer), the screen's right and up, and
// the scene's up: all in world space.
struct View {
  Vec eye, right, up, sky;
};

// The scene's up axis as the file declares it ("UpAxis" 0, 1 or 2 for x, y,
// z, and "UpAxisSign"); +y when it declares none.
Vec SceneUp(const aiScene& scene) {
  int32_t axis = 1, sign = 1;
  if (scene.mMetaData == nullptr || !scene.mMetaData->Get("UpAxis", axis) || axis < 0 || axis > 2) return {0, 1, 0};
  if (!scene.mMetaData->Get("UpAxisSign", sign)) sign = 1;
  const double s = sign < 0 ? -1 : 1;
  return {axis == 0 ? s : 0, axis == 1 ? s : 0, axis == 2 ? s : 0};
}

// The fixed view (azimuth 45 degrees, elevation 30) in the frame whose up is
// `sky`: for +y, x to the right and z towards the viewer; another up axis
// takes the frame turned onto it (z up: x right, -y towards the viewer).
View FixedView(const Vec& sky) {
  // The frame's x: the world's x, unless the sky lies along it; then -y (for
  // +x) or +y (for -x), so that x, sky and the third axis stay right-handed.
  const Vec x = sky.x != 0 ? Vec{0, -sky.x, 0} : Vec{1, 0, 0};
  const Vec z = Cross(x, sky);
  const double azimuth = M_PI / 4, elevation = M_PI / 6;
  const double ex = std::sin(azimuth) * std::cos(elevation), ey = std::sin(elevation),
               ez = std::cos(azimuth) * std::cos(elevation);
  const Vec eye{ex * x.x + ey * sky.x + ez * z.x, ex * x.y + ey * sky.y + ez * z.y, ex * x.z + ey * sky.z + ez * z.z};
  const double rx = std::cos(azimuth), rz = -std::sin(azimuth);
  const Vec right{rx * x.x + rz * z.x, rx * x.y + rz * z.y, rx * x.z + rz * z.z};
  return {eye, right, Cross(eye, right), sky};
}

bool ReadColour(const aiMaterial& material, const char* key, unsigned type, unsigned index, Colour& colour) {
  aiColor4D value;
  if (aiGetMaterialColor(&material, key, type, index, &value) != AI_SUCCESS) return false;
  if (!std::isfinite(value.r) || !std::isfinite(value.g) || !std::isfinite(value.b)) return false;
  colour = {std::clamp(value.r, 0.0f, 1.0f), std::clamp(value.g, 0.0f, 1.0f), std::clamp(value.b, 0.0f, 1.0f)};
  return true;
}

Colour MeshColour(const aiScene& scene, const aiMesh& mesh) {
  Colour colour{kDefaultGrey, kDefaultGrey, kDefaultGrey};
  if (scene.mMaterials == nullptr || mesh.mMaterialIndex >= scene.mNumMaterials ||
      scene.mMaterials[mesh.mMaterialIndex] == nullptr)
    return colour;
  const aiMaterial& material = *scene.mMaterials[mesh.mMaterialIndex];
  if (!ReadColour(material, AI_MATKEY_COLOR_DIFFUSE, colour)) ReadColour(material, AI_MATKEY_BASE_COLOR, colour);
  return colour;
}

// The referenced meshes, once for each node that refers to them, with the
// node transforms applied. Depth-first with an explicit stack: scenes can
// be deeper than the call stack.
std::vector<Instance> Instances(const aiScene& scene) {
  std::vector<Instance> instances;
  if (scene.mRootNode == nullptr) return instances;
  std::vector<std::pair<const aiNode*, aiMatrix4x4>> stack{{scene.mRootNode, scene.mRootNode->mTransformation}};
  while (!stack.empty()) {
    const auto [node, transform] = stack.back();
    stack.pop_back();
    for (unsigned i = 0; i < node->mNumMeshes && node->mMeshes != nullptr; ++i) {
      const unsigned index = node->mMeshes[i];
      if (scene.mMeshes == nullptr || index >= scene.mNumMeshes || scene.mMeshes[index] == nullptr) continue;
      const aiMesh& mesh = *scene.mMeshes[index];
      if (mesh.mVertices == nullptr) continue;
      instances.push_back({&mesh, transform, Pack(MeshColour(scene, mesh))});
    }
    for (unsigned c = node->mNumChildren; c-- > 0;) {
      if (node->mChildren != nullptr && node->mChildren[c] != nullptr)
        stack.emplace_back(node->mChildren[c], transform * node->mChildren[c]->mTransformation);
    }
  }
  return instances;
}

// The supersampled canvas: colour and depth (towards the viewer is larger),
// and the samples it may still test.
struct Canvas {
  int side;
  std::vector<uint32_t> colour;
  std::vector<float> depth;
  size_t budget;
  bool spent = false;  // a face was left out for want of budget: no more are drawn
  bool drawn = false;  // some sample shows the scene
};

// Takes `samples` from the budget; false, and nothing taken, when it has
// not that many left.
bool Spend(Canvas& canvas, size_t samples) {
  if (canvas.spent || samples > canvas.budget) {
    canvas.spent = true;
    return false;
  }
  canvas.budget -= samples;
  return true;
}

// A screen position in supersampled pixels, and its depth.
struct Point {
  float x, y, z;
};

// World to canvas: the same scale on all three axes, so that a face's
// normal there tells how much it faces the viewer.
struct Projection {
  View view;
  Vec centre;
  double scale;  // supersampled pixels a unit
  double half;   // the canvas's centre
  Vec sky;       // the scene's up, as a direction on the canvas
  Point operator()(const aiVector3D& world) const {
    const Vec d = Sub({world.x, world.y, world.z}, centre);
    return {static_cast<float>(half + Dot(d, view.right) * scale), static_cast<float>(half - Dot(d, view.up) * scale),
            static_cast<float>(Dot(d, view.eye) * scale)};
  }
};

void Plot(Canvas& canvas, int x, int y, float z, uint32_t colour) {
  if (x < 0 || y < 0 || x >= canvas.side || y >= canvas.side) return;
  const size_t at = static_cast<size_t>(y) * static_cast<size_t>(canvas.side) + static_cast<size_t>(x);
  if (z <= canvas.depth[at]) return;
  canvas.depth[at] = z;
  canvas.colour[at] = colour;
  canvas.drawn = true;
}

// Edge function: twice the signed area of (a, b, p).
float Edge(const Point& a, const Point& b, float x, float y) { return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x); }

// A head light, a light from the sky and an ambient term: how much the face
// turns to the viewer and to the scene's up, from its normal on the canvas
// (whose depth axis points at the viewer); `sky` is the scene's up there.
uint32_t Shade(uint32_t colour, const Point& a, const Point& b, const Point& c, const Vec& sky) {
  const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
  const double head = length > 0 ? std::fabs(nz) / length : 0.0;
  const double above = length > 0 ? std::fabs(nx * sky.x + ny * sky.y + nz * sky.z) / length : 0.0;
  const double light = kAmbient + (1 - kAmbient) * (kHeadShare * head + (1 - kHeadShare) * above);
  uint32_t shaded = 0;
  for (int shift = 0; shift < 24; shift += 8)
    shaded |= static_cast<uint32_t>(((colour >> shift) & 0xff) * light + 0.5) << shift;
  return Visible(shaded);
}

// Fills the samples whose centres the triangle covers; the shade is
// worked out only when it covers one (a large mesh's triangles mostly
// fall between sample centres).
void FillTriangle(Canvas& canvas, const Point& a, const Point& b, const Point& c, uint32_t colour, const Vec& sky) {
  const float area = Edge(a, b, c.x, c.y);
  if (area == 0 || !std::isfinite(area)) return;
  // Sample centres lie at n + 0.5.
  const int x0 = std::max(0, static_cast<int>(std::ceil(std::min({a.x, b.x, c.x}) - 0.5f)));
  const int x1 = std::min(canvas.side - 1, static_cast<int>(std::floor(std::max({a.x, b.x, c.x}) - 0.5f)));
  const int y0 = std::max(0, static_cast<int>(std::ceil(std::min({a.y, b.y, c.y}) - 0.5f)));
  const int y1 = std::min(canvas.side - 1, static_cast<int>(std::floor(std::max({a.y, b.y, c.y}) - 0.5f)));
  if (x0 > x1 || y0 > y1) return;
  if (!Spend(canvas, static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(y1 - y0 + 1))) return;
  const uint32_t shaded = Shade(colour, a, b, c, sky);
  const float inverse = 1 / area;
  for (int y = y0; y <= y1; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    for (int x = x0; x <= x1; ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      const float w0 = Edge(b, c, px, py) * inverse, w1 = Edge(c, a, px, py) * inverse, w2 = Edge(a, b, px, py) * inverse;
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      Plot(canvas, x, y, w0 * a.z + w1 * b.z + w2 * c.z, shaded);
    }
  }
}

void DrawDot(Canvas& canvas, const Point& p, int radius, float bias, uint32_t colour) {
  if (!Spend(canvas, 4 * static_cast<size_t>(radius) * static_cast<size_t>(radius))) return;
  const int cx = static_cast<int>(std::floor(p.x)), cy = static_cast<int>(std::floor(p.y));
  for (int y = cy - radius; y < cy + radius; ++y)
    for (int x = cx - radius; x < cx + radius; ++x) Plot(canvas, x, y, p.z + bias, colour);
}

void DrawLine(Canvas& canvas, const Point& a, const Point& b, float bias, uint32_t colour) {
  const float length = std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y));
  const int steps = std::isfinite(length) ? std::min(static_cast<int>(std::ceil(length)), 1 << 16) : 0;
  for (int i = 0; i <= steps; ++i) {
    const float t = steps == 0 ? 0 : static_cast<float>(i) / static_cast<float>(steps);
    DrawDot(canvas, {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t}, kLineRadius, bias, colour);
  }
}

void DrawInstance(Canvas& canvas, const Instance& instance, const Projection& project, float bias,
                  std::vector<Point>& screen) {
  const aiMesh& mesh = *instance.mesh;
  const uint32_t ink = Visible(instance.colour);  // lines and points, unshaded
  const uint32_t shadable = Shadable(instance.colour);
  screen.clear();
  for (unsigned v = 0; v < mesh.mNumVertices; ++v) screen.push_back(project(instance.transform * mesh.mVertices[v]));
  for (unsigned f = 0; f < mesh.mNumFaces && mesh.mFaces != nullptr && !canvas.spent; ++f) {
    const aiFace& face = mesh.mFaces[f];
    if (face.mIndices == nullptr || face.mNumIndices == 0) continue;
    bool valid = true;
    for (unsigned i = 0; i < face.mNumIndices; ++i) valid = valid && face.mIndices[i] < mesh.mNumVertices;
    if (!valid) continue;
    const unsigned* index = face.mIndices;
    if (face.mNumIndices == 1) {
      DrawDot(canvas, screen[index[0]], kPointRadius, bias, ink);
    } else if (face.mNumIndices == 2) {
      DrawLine(canvas, screen[index[0]], screen[index[1]], bias, ink);
    } else {
      for (unsigned i = 1; i + 1 < face.mNumIndices; ++i) {  // a fan, for polygons left as they are
        FillTriangle(canvas, screen[index[0]], screen[index[i]], screen[index[i + 1]], shadable, project.sky);
      }
    }
  }
  // A mesh without faces is a point cloud.
  if (mesh.mNumFaces == 0)
    for (const Point& p : screen) DrawDot(canvas, p, kPointRadius, bias, ink);
}

Picture Plain(unsigned size) { return {size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 3, Byte(kBackground))}; }

Picture Downsample(const Canvas& canvas, unsigned size) {
  Picture picture{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 3)};
  constexpr unsigned kCount = kSamples * kSamples;
  for (unsigned y = 0; y < size; ++y) {
    for (unsigned x = 0; x < size; ++x) {
      unsigned sum[3] = {0, 0, 0};
      for (unsigned sy = 0; sy < kSamples; ++sy) {
        const uint32_t* row = &canvas.colour[(y * kSamples + sy) * static_cast<size_t>(canvas.side) + x * kSamples];
        for (unsigned sx = 0; sx < kSamples; ++sx)
          for (unsigned c = 0; c < 3; ++c) sum[c] += (row[sx] >> (8 * c)) & 0xff;
      }
      uint8_t* out = &picture.rgb[(static_cast<size_t>(y) * size + x) * 3];
      for (unsigned c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sum[c] + kCount / 2) / kCount);
    }
  }
  return picture;
}

// The box around every vertex in world space, and how many there are;
// false at a coordinate that is not finite.
bool WorldBox(const std::vector<Instance>& instances, Vec& low, Vec& high, size_t& vertices) {
  low = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  high = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  vertices = 0;
  for (const Instance& instance : instances) {
    const aiMesh& mesh = *instance.mesh;
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
      const aiVector3D p = instance.transform * mesh.mVertices[v];
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
      low = {std::min<double>(low.x, p.x), std::min<double>(low.y, p.y), std::min<double>(low.z, p.z)};
      high = {std::max<double>(high.x, p.x), std::max<double>(high.y, p.y), std::max<double>(high.z, p.z)};
    }
    vertices += mesh.mNumVertices;
  }
  return true;
}

}  // namespace

Picture RenderPreview(const aiScene& scene, unsigned size, PreviewNote& note) {
  note = {};
  const std::vector<Instance> instances = Instances(scene);
  Vec low, high;
  size_t vertices = 0;
  if (!WorldBox(instances, low, high, vertices)) {
    note = {"PREVIEW_NON_FINITE", "the scene has a coordinate that is not finite: the preview shows nothing"};
    return Plain(size);
  }
  if (vertices == 0) {
    note = {"PREVIEW_EMPTY", "the scene has nothing to draw: the preview shows nothing"};
    return Plain(size);
  }
  const double largest = std::max({std::fabs(low.x), std::fabs(low.y), std::fabs(low.z), std::fabs(high.x),
                                   std::fabs(high.y), std::fabs(high.z)});
  if (largest > kExtreme) {
    note = {"PREVIEW_EXTREME_SIZE", "the scene reaches past 1e15 units: the preview shows nothing"};
    return Plain(size);
  }
  const Vec centre{(low.x + high.x) / 2, (low.y + high.y) / 2, (low.z + high.z) / 2};
  const Vec half = Sub(high, centre);
  const double radius = std::sqrt(Dot(half, half));
  const int side = static_cast<int>(size * kSamples);
  const View view = FixedView(SceneUp(scene));
  const Vec sky{Dot(view.sky, view.right), -Dot(view.sky, view.up), Dot(view.sky, view.eye)};
  const Projection project{view, centre, radius > 0 ? kFill * side / radius : 1.0, side / 2.0, sky};
  const size_t samples = static_cast<size_t>(side) * static_cast<size_t>(side);
  Canvas canvas{side, std::vector<uint32_t>(samples, Pack({kBackground, kBackground, kBackground})),
                std::vector<float>(samples, -HUGE_VALF), samples * kLayers};
  // Lines and points sit a little in front, so that they show on a face they lie on.
  const float bias = static_cast<float>(radius * project.scale * kLineBias);
  std::vector<Point> screen;
  for (const Instance& instance : instances) DrawInstance(canvas, instance, project, bias, screen);
  if (!canvas.drawn)
    note = {"PREVIEW_EMPTY", "no face of the scene covers a pixel (they have no area): the preview shows nothing"};
  else if (canvas.spent)
    note = {"PREVIEW_INCOMPLETE", "the scene's faces cover the picture more than " + std::to_string(kLayers) +
                                      " times over: the preview shows those drawn before that"};
  return Downsample(canvas, size);
}
