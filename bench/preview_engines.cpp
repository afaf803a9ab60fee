// Draws one model's preview with the tool's own rasteriser and with Mesa's
// software OpenGL (OSMesa), the same triangles from the same view at four
// samples a pixel, and prints the time of each (median of RUNS) and whether
// two drawings by the same engine give the same pixels.
// Usage: preview_engines MODEL [SIZE] [RUNS]
#include <GL/gl.h>
#include <GL/osmesa.h>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "import.h"
#include "preview/preview.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The world-space triangles of the referenced meshes (root transforms
// applied through the tree), as the tool's own engine sees them.
void Collect(const aiScene& scene, const aiNode& node, const aiMatrix4x4& parent, std::vector<float>& out) {
  const aiMatrix4x4 transform = parent * node.mTransformation;
  for (unsigned i = 0; i < node.mNumMeshes; ++i) {
    const aiMesh& mesh = *scene.mMeshes[node.mMeshes[i]];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      if (mesh.mFaces[f].mNumIndices != 3) continue;
      for (unsigned k = 0; k < 3; ++k) {
        const aiVector3D p = transform * mesh.mVertices[mesh.mFaces[f].mIndices[k]];
        out.insert(out.end(), {p.x, p.y, p.z});
      }
    }
  }
  for (unsigned c = 0; c < node.mNumChildren; ++c) Collect(scene, *node.mChildren[c], transform, out);
}

// OSMesa: a context on a buffer twice the size (four samples a pixel, as
// the tool's engine), the fixed view, a head light, then the pixels read.
std::vector<unsigned char> DrawWithOsMesa(const std::vector<float>& triangles, unsigned size) {
  const unsigned side = 2 * size;
  std::vector<unsigned char> buffer(static_cast<size_t>(side) * side * 4);
  OSMesaContext context = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
  OSMesaMakeCurrent(context, buffer.data(), GL_UNSIGNED_BYTE, static_cast<GLsizei>(side), static_cast<GLsizei>(side));
  float low[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, high[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
  for (size_t i = 0; i < triangles.size(); ++i) {
    low[i % 3] = std::min(low[i % 3], triangles[i]);
    high[i % 3] = std::max(high[i % 3], triangles[i]);
  }
  float radius = 0;
  for (int a = 0; a < 3; ++a) radius += (high[a] - low[a]) * (high[a] - low[a]) / 4;
  radius = std::sqrt(radius) / 0.9f;
  glClearColor(0.94f, 0.94f, 0.94f, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glMatrixMode(GL_PROJECTION);
  glOrtho(-radius, radius, -radius, radius, -radius, radius);
  glMatrixMode(GL_MODELVIEW);
  glRotatef(30, 1, 0, 0);
  glRotatef(-45, 0, 1, 0);
  glTranslatef(-(low[0] + high[0]) / 2, -(low[1] + high[1]) / 2, -(low[2] + high[2]) / 2);
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, triangles.data());
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(triangles.size() / 3));
  glFinish();
  OSMesaDestroyContext(context);
  return buffer;
}

template <typename Draw>
double Median(int runs, Draw draw) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    draw();
    times.push_back(Milliseconds(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: preview_engines MODEL [SIZE] [RUNS]\n", stderr);
    return 2;
  }
  const unsigned size = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 256;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(argv[1], kImportFlags);
  if (scene == nullptr || scene->mRootNode == nullptr) {
    std::fprintf(stderr, "cannot import %s\n", argv[1]);
    return 1;
  }
  PreviewNote note;
  const double own = Median(runs, [&] { RenderPreview(*scene, size, note); });
  const bool ownSame = RenderPreview(*scene, size, note).rgb == RenderPreview(*scene, size, note).rgb;
  std::vector<float> triangles;
  const double collect = Median(runs, [&] {
    triangles.clear();
    Collect(*scene, *scene->mRootNode, aiMatrix4x4(), triangles);
  });
  const double mesa = Median(runs, [&] { DrawWithOsMesa(triangles, size); });
  const bool mesaSame = DrawWithOsMesa(triangles, size) == DrawWithOsMesa(triangles, size);
  std::printf("%s, %zu triangles, %u px: own rasteriser %.2f ms (same pixels twice: %s); "
              "OSMesa %.2f ms + %.2f ms gathering the triangles, without the downsampling (same pixels twice: %s)\n",
              argv[1], triangles.size() / 9, size, own, ownSame ? "yes" : "no", mesa, collect, mesaSame ? "yes" : "no");
  return 0;
}
