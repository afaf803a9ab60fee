// Writes an N x N vertex grid (2 (N-1)^2 triangles, normals and UVs) as OBJ,
// binary PLY and binary glTF (and binary STL on request), for timing the
// tool on large meshes and on collections of them.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The grid is computed once into flat arrays, and each format asked for is written from them in
// turn. Vertex i takes three floats from 3 * i in positions and normals and two from 2 * i in uvs;
// triangles holds zero-based vertex numbers, three to a triangle. Each writer opens its file with
// Create and finishes with Close, and either ends the process with status 1 on failure, so later
// formats are then not written. The binary writers copy numbers as they lie in memory, which gives
// the little-endian files these formats need only on a little-endian machine.
struct Grid {
  unsigned n;
  std::vector<float> positions, normals, uvs;
  std::vector<uint32_t> triangles;
};

// Needs n of at least 2, because n - 1 is a divisor; main refuses less. Vertices go row by row, so
// column x of row y is number y * n + x, which the triangles rely on.
Grid MakeGrid(unsigned n) {
  Grid grid{n, {}, {}, {}, {}};
  for (unsigned y = 0; y < n; ++y) {
    for (unsigned x = 0; x < n; ++x) {
      const float u = float(x) / float(n - 1), v = float(y) / float(n - 1);
      const float height = 0.25f * std::sin(u * 12.0f) * std::cos(v * 9.0f);
      grid.positions.insert(grid.positions.end(), {u * 100.0f - 50.0f, height, v * 100.0f - 50.0f});
      // The factor 0.03 is the height's steepest slope along x, 0.25 * 12 / 100. The normal leaves
      // out the other direction's wave, so it approximates the surface.
      const float nx = -std::cos(u * 12.0f) * 0.03f, nz = std::sin(v * 9.0f) * 0.02f;
      // The y part is 1 before scaling, so the length is at least 1 and the division cannot fail.
      const float length = std::sqrt(nx * nx + 1.0f + nz * nz);
      grid.normals.insert(grid.normals.end(), {nx / length, 1.0f / length, nz / length});
      grid.uvs.insert(grid.uvs.end(), {u, v});
    }
  }
  for (unsigned y = 0; y + 1 < n; ++y) {
    for (unsigned x = 0; x + 1 < n; ++x) {
      const uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      // With n = 3, the cell at x = 1, y = 0 gives 1 4 2 and 2 4 5. This order winds both
      // triangles to face +y, the side the normals point to.
      grid.triangles.insert(grid.triangles.end(), {a, c, b, b, c, d});
    }
  }
  return grid;
}

// Never returns null, so the writers use the result unchecked.
FILE* Create(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return file;
}

void Close(FILE* file, const std::string& path) {
  // The writers ignore the results of their writes; the stream's error flag remembers an earlier
  // failure. Closing flushes what is still buffered, so it can fail too, as on a full disk.
  if (std::ferror(file) || std::fclose(file) != 0) {
    std::fprintf(stderr, "%s: write failed\n", path.c_str());
    std::exit(1);
  }
}

void WriteObj(const Grid& grid, const std::string& path) {
  FILE* f = Create(path);
  const size_t count = grid.positions.size() / 3;
  for (size_t i = 0; i < count; ++i)
    std::fprintf(f, "v %.6f %.6f %.6f\n", grid.positions[3 * i], grid.positions[3 * i + 1],
                 grid.positions[3 * i + 2]);
  for (size_t i = 0; i < count; ++i)
    std::fprintf(f, "vn %.6f %.6f %.6f\n", grid.normals[3 * i], grid.normals[3 * i + 1],
                 grid.normals[3 * i + 2]);
  for (size_t i = 0; i < count; ++i)
    std::fprintf(f, "vt %.6f %.6f\n", grid.uvs[2 * i], grid.uvs[2 * i + 1]);
  std::fputs("o grid\n", f);
  for (size_t t = 0; t < grid.triangles.size(); t += 3) {
    // OBJ counts from 1. Positions, normals and texture coordinates are listed in the same vertex
    // order, so one number serves for all three: 0 3 1 becomes 1/1/1 4/4/4 2/2/2.
    const uint32_t a = grid.triangles[t] + 1, b = grid.triangles[t + 1] + 1, c = grid.triangles[t + 2] + 1;
    std::fprintf(f, "f %u/%u/%u %u/%u/%u %u/%u/%u\n", a, a, a, b, b, b, c, c, c);
  }
  Close(f, path);
}

void WritePly(const Grid& grid, const std::string& path) {
  FILE* f = Create(path);
  const size_t count = grid.positions.size() / 3;
  // The properties declared here must keep the order and types of the writes below: eight floats,
  // 32 bytes, for each vertex.
  std::fprintf(f,
               "ply\nformat binary_little_endian 1.0\nelement vertex %zu\n"
               "property float x\nproperty float y\nproperty float z\n"
               "property float nx\nproperty float ny\nproperty float nz\n"
               "property float s\nproperty float t\n"
               "element face %zu\nproperty list uchar uint vertex_indices\nend_header\n",
               count, grid.triangles.size() / 3);
  for (size_t i = 0; i < count; ++i) {
    std::fwrite(&grid.positions[3 * i], sizeof(float), 3, f);
    std::fwrite(&grid.normals[3 * i], sizeof(float), 3, f);
    std::fwrite(&grid.uvs[2 * i], sizeof(float), 2, f);
  }
  for (size_t t = 0; t < grid.triangles.size(); t += 3) {
    // The list's length comes before its indices as one byte, so a face takes 13 bytes.
    const unsigned char three = 3;
    std::fwrite(&three, 1, 1, f);
    std::fwrite(&grid.triangles[t], sizeof(uint32_t), 3, f);
  }
  Close(f, path);
}

void WriteGlb(const Grid& grid, const std::string& path) {
  const size_t count = grid.positions.size() / 3;
  std::vector<char> bin;
  auto append = [&bin](const void* data, size_t size) {
    bin.insert(bin.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
  };
  append(grid.positions.data(), grid.positions.size() * 4);
  append(grid.normals.data(), grid.normals.size() * 4);
  append(grid.uvs.data(), grid.uvs.size() * 4);
  append(grid.triangles.data(), grid.triangles.size() * 4);
  // Byte offsets of the four blocks, in the order they were appended: 12 bytes a vertex for
  // positions, 12 for normals, 8 for texture coordinates. With n = 2 there are 4 vertices, so the
  // blocks start at 0, 48, 96 and 128.
  const size_t p = 0, nrm = count * 12, uv = count * 24, idx = count * 32;
  // The sizes fill the text's 13 placeholders by position, so a new view or accessor needs its
  // arguments put in at the same place. The position bounds are literals and must be changed along
  // with the extent in MakeGrid.
  char json[2048];
  std::snprintf(json, sizeof json,
                R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)"
                R"("nodes":[{"name":"grid","mesh":0}],)"
                R"("meshes":[{"name":"grid","primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3}]}],)"
                R"("buffers":[{"byteLength":%zu}],)"
                R"("bufferViews":[{"buffer":0,"byteOffset":%zu,"byteLength":%zu},{"buffer":0,"byteOffset":%zu,"byteLength":%zu},)"
                R"({"buffer":0,"byteOffset":%zu,"byteLength":%zu},{"buffer":0,"byteOffset":%zu,"byteLength":%zu}],)"
                R"("accessors":[{"bufferView":0,"componentType":5126,"count":%zu,"type":"VEC3","min":[-50,-1,-50],"max":[50,1,50]},)"
                R"({"bufferView":1,"componentType":5126,"count":%zu,"type":"VEC3"},)"
                R"({"bufferView":2,"componentType":5126,"count":%zu,"type":"VEC2"},)"
                R"({"bufferView":3,"componentType":5125,"count":%zu,"type":"SCALAR"}]})",
                bin.size(), p, count * 12, nrm, count * 12, uv, count * 8, idx,
                grid.triangles.size() * 4, count, count, count, grid.triangles.size());
  // Chunks must end on a multiple of four bytes. Spaces are harmless after JSON: 1021 characters
  // grow to 1024.
  std::string chunk = json;
  while (chunk.size() % 4) chunk += ' ';
  while (bin.size() % 4) bin.push_back(0);
  // Counts the 12-byte file header and an 8-byte head before each chunk, so it must follow the
  // padding. The lengths are 32-bit fields, which limits the file to under 4 GiB.
  const uint32_t total = uint32_t(12 + 8 + chunk.size() + 8 + bin.size());
  const uint32_t header[3] = {0x46546C67u, 2, total};
  const uint32_t jsonHead[2] = {uint32_t(chunk.size()), 0x4E4F534Au};
  const uint32_t binHead[2] = {uint32_t(bin.size()), 0x004E4942u};
  FILE* f = Create(path);
  std::fwrite(header, 4, 3, f);
  std::fwrite(jsonHead, 4, 2, f);
  std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fwrite(binHead, 4, 2, f);
  std::fwrite(bin.data(), 1, bin.size(), f);
  Close(f, path);
}

// Binary STL: a header, the triangle count, then per triangle its normal,
// three corners and an unused attribute word.
void WriteStl(const Grid& grid, const std::string& path) {
  FILE* f = Create(path);
  // The rest of the array is zero, and all 80 bytes are written so that the count starts at byte
  // 80.
  char header[80] = "model-inspect benchmark grid";
  const uint32_t count = uint32_t(grid.triangles.size() / 3);
  std::fwrite(header, 1, sizeof header, f);
  std::fwrite(&count, 4, 1, f);
  // Every facet gets this one normal instead of its own.
  const float up[3] = {0, 1, 0};
  const uint16_t attribute = 0;
  // t steps through corners, not triangles: the first of three is preceded by the normal and the
  // last followed by the attribute. That makes 12 + 36 + 2 = 50 bytes a triangle, so n = 2 gives
  // 84 + 100 = 184 bytes.
  for (size_t t = 0; t < grid.triangles.size(); ++t) {
    if (t % 3 == 0) std::fwrite(up, 4, 3, f);
    std::fwrite(&grid.positions[3 * size_t(grid.triangles[t])], 4, 3, f);
    if (t % 3 == 2) std::fwrite(&attribute, 2, 1, f);
  }
  Close(f, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: make_grid N OUTPUT-PREFIX [FORMATS]   (writes PREFIX.obj, .ply, .glb;\n"
                 "       FORMATS: a comma-separated choice of obj, ply, glb, stl)\n");
    return 2;
  }
  const unsigned n = unsigned(std::strtoul(argv[1], nullptr, 10));
  // Text that does not start with a number parses as 0 and stops here too.
  if (n < 2) return 2;
  const Grid grid = MakeGrid(n);
  const std::string prefix = argv[2];
  // Commas at both ends let each search match a whole name, first and last included: "ply,stl"
  // becomes ",ply,stl,". A name with a space beside it or an unknown one matches nothing and is
  // passed over.
  const std::string formats = std::string(",") + (argc == 4 ? argv[3] : "obj,ply,glb") + ",";
  if (formats.find(",obj,") != std::string::npos) WriteObj(grid, prefix + ".obj");
  if (formats.find(",ply,") != std::string::npos) WritePly(grid, prefix + ".ply");
  if (formats.find(",glb,") != std::string::npos) WriteGlb(grid, prefix + ".glb");
  if (formats.find(",stl,") != std::string::npos) WriteStl(grid, prefix + ".stl");
  return 0;
}
